// Redirects (UPD_TAG_FOLLOW_REDIRECTS): the Location of a redirect response
// kept for the transfer, and the URL of the next hop resolved from it.
#ifndef UPD_DOWNLOAD_REDIRECT_H
#define UPD_DOWNLOAD_REDIRECT_H

#include <string>

#include "download/dl_code.h"

class CDownloadManager;

namespace upd {

struct ResponseHeader;

// The statuses that are followed: 301, 302, 303, 307 and 308.
bool is_redirect(int status);

// For a redirect status, keeps the Location field of the header block (the
// one the header was parsed from) in transfer_state(manager).location;
// clears it for any other response.
void note_location(CDownloadManager *manager, const char *block, const ResponseHeader &header);

// The URL that location (a Location value, absolute or relative) names when
// it is read against from_url.  kOk and *to_url, or kRedirectRefused.
DlCode resolve_redirect(const char *from_url, const char *location, std::string *to_url);

}  // namespace upd

#endif
