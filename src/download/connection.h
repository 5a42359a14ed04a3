// The one connection of a transfer, as the exchange's steps share it.
#ifndef UPD_DOWNLOAD_CONNECTION_H
#define UPD_DOWNLOAD_CONNECTION_H

#include "download/dl_code.h"

class CDownloadManager;

namespace upd {

// Closes the transfer's socket, if one is open, and marks it closed.
void close_connection(CDownloadManager *manager);

// A step failed with answer on a connection taken from the thread's pool
// before any byte of a response came: the peer closed the kept connection
// meanwhile.  Then (once per transfer) it is closed and the exchange starts
// over on a new connection (true); else false.
bool retry_on_new_connection(CDownloadManager *manager, DlCode answer);

// At the end of a transfer that succeeded: the connection goes to the
// thread's pool when the response left it fit for another request and
// nothing waits on it; else it stays for the manager to close.
void keep_fit_connection(CDownloadManager *manager);

}  // namespace upd

#endif
