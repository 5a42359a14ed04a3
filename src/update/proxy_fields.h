// The session's proxy settings, set by the proxy string and released with
// the session or before they are set again.
#ifndef UPD_UPDATE_PROXY_FIELDS_H
#define UPD_UPDATE_PROXY_FIELDS_H

#include "upd/update.h"

namespace upd {

// Releases proxy_host, proxy_user, proxy_password and proxy_domain and
// leaves them null.
void release_proxy_fields(UpdSession *session);

}  // namespace upd

#endif
