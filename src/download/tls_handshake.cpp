// start_tls: not yet built.
#include "download/tls_handshake.h"

namespace upd {

DlCode start_tls(CDownloadManager *)
{
    return DlCode::kTlsHandshake;
}

}  // namespace upd
