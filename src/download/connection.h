// The one connection of a transfer, as the exchange's steps share it.
#ifndef UPD_DOWNLOAD_CONNECTION_H
#define UPD_DOWNLOAD_CONNECTION_H

class CDownloadManager;

namespace upd {

// Closes the transfer's socket, if one is open, and marks it closed.
void close_connection(CDownloadManager *manager);

}  // namespace upd

#endif
