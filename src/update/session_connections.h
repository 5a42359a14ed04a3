// The connections a session keeps alive between its downloads (the
// keep-alive option).  Internal.
#ifndef UPD_UPDATE_SESSION_CONNECTIONS_H
#define UPD_UPDATE_SESSION_CONNECTIONS_H

#include "upd/update.h"

namespace upd {

// Closes every idle connection the session keeps; at UpdUninit and when
// keep-alive is turned off.  A null session is allowed.
void close_session_connections(const UpdSession *session);

}  // namespace upd

#endif
