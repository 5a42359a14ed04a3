// The connections a session keeps alive between its downloads (the
// keep-alive option).  Internal.
#ifndef UPD_UPDATE_SESSION_CONNECTIONS_H
#define UPD_UPDATE_SESSION_CONNECTIONS_H

#include <memory>

#include "download/connection_pool.h"
#include "upd/update.h"

namespace upd {

// The session's pool, made on first use; null when it cannot be made.  The
// caller's reference keeps the pool alive across a download even when the
// session's connections are closed meanwhile.  Safe from several threads.
std::shared_ptr<ConnectionPool> session_connection_pool(const UpdSession *session);

// Closes every idle connection the session keeps; at UpdUninit and when
// keep-alive is turned off.  A null session is allowed.
void close_session_connections(const UpdSession *session);

}  // namespace upd

#endif
