// The table of TLS sessions: not yet built.
#include "download/tls_link.h"

namespace upd {

void attach_tls(int, SSL *) {}

SSL *tls_of(int)
{
    return nullptr;
}

void detach_tls(int) {}

}  // namespace upd
