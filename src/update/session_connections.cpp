// The table of connections kept alive per session.
#include "update/session_connections.h"

void upd::close_session_connections(const UpdSession *)
{
}
