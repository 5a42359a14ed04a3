// The TLS handshake of a transfer's connection (https:// URLs).
#ifndef UPD_DOWNLOAD_TLS_HANDSHAKE_H
#define UPD_DOWNLOAD_TLS_HANDSHAKE_H

#include "download/dl_code.h"

class CDownloadManager;

namespace upd {

// Runs the client handshake on the manager's connected socket for the peer
// that transfer_state(manager) names (tls_host), with the CA of this
// thread's transfer (transfer_limits().ca_path; empty: the system's store).
// The socket stays non-blocking from then on.  Waits at most a second at a
// time and calls progress between the waits; the whole handshake must end
// within the idle limit.  kOk with the TLS session attached to the socket
// (tls_link.h); else kTlsCa, kTlsUntrusted or kTlsName (verify_result set
// in the state), kTlsHandshake or kCancelled, and nothing attached.
DlCode start_tls(CDownloadManager *manager);

}  // namespace upd

#endif
