// Redirects (UPD_TAG_FOLLOW_REDIRECTS): the Location of a redirect response
// kept for the transfer, and the URL of the next hop resolved from it.
#ifndef UPD_DOWNLOAD_REDIRECT_H
#define UPD_DOWNLOAD_REDIRECT_H

#include <string>

#include "download/dl_code.h"

class CDownloadManager;

namespace upd {

struct ResponseHeader;

// The longest Location, and the longest URL, that a redirect may lead to.
const int kMaxRedirectUrl = 2048;

// The statuses that are followed: 301, 302, 303, 307 and 308.
bool is_redirect(int status);

// For a redirect status, keeps the Location field of the header block (the
// one the header was parsed from) in transfer_state(manager).location;
// clears it for any other response.
void note_location(CDownloadManager *manager, const char *block, const ResponseHeader &header);

// The URL that location (a Location value, absolute or relative) names when
// it is read against from_url (RFC 3986, section 5; the fragment dropped).
// kOk and *to_url, or kRedirectRefused: another scheme than http and https,
// https to http, user info, a byte below 0x21 or 0x7f, a Location or a
// result over kMaxRedirectUrl bytes, or a result that is no usable URL.
DlCode resolve_redirect(const char *from_url, const char *location, std::string *to_url);

}  // namespace upd

#endif
