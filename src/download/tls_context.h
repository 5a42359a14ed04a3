// The client TLS settings that https:// transfers share: one context for
// the system's trust store and one per CA file or directory a host names,
// made once and kept while the path stays as it was.  Internal.
#ifndef UPD_DOWNLOAD_TLS_CONTEXT_H
#define UPD_DOWNLOAD_TLS_CONTEXT_H

#include <string>

#include "download/dl_code.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace upd {

// The context that checks peers against ca_path (a PEM file of CA
// certificates, or a directory hashed as by `openssl rehash`; empty: the
// system's store), with TLS 1.2 as the least version and the peer's
// certificate required.  kOk with *context holding a reference of the
// caller's own (SSL_CTX_free it); kTlsCa when the path is missing,
// unreadable or holds no certificate; kTlsHandshake when no context can be
// made at all.
DlCode client_tls_context(const std::string &ca_path, SSL_CTX **context);

}  // namespace upd

#endif
