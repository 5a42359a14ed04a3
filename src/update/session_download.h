// One download of the update engine, through the session's proxy if it has one.
#ifndef UPD_UPDATE_SESSION_DOWNLOAD_H
#define UPD_UPDATE_SESSION_DOWNLOAD_H

#include <stdint.h>

#include "upd/update.h"

namespace upd {

// httpgetfile of url into target, with the session's proxy and its
// credentials when a proxy is set (missing credentials count as empty), and
// the session's low-speed limit.  max_size bounds the target (0: no bound).
// With keep-alive on, the session's idle connections serve the transfer.
// A null session, callback or context is allowed.  Answers the download
// code.
int session_download(const UpdSession *session, const char *url, const char *target, DownloadCallBack callback,
                     void *context, uint64_t max_size);

}  // namespace upd

#endif
