// The TLS sessions of open connections, by socket descriptor: the byte
// transport (transport.h) and the readiness waits (socket_wait.h) ask here
// whether a socket speaks TLS.  Internal.
#ifndef UPD_DOWNLOAD_TLS_LINK_H
#define UPD_DOWNLOAD_TLS_LINK_H

typedef struct ssl_st SSL;

namespace upd {

// Records that socket speaks TLS through ssl, which the table then owns.
void attach_tls(int socket, SSL *ssl);

// The TLS session of socket, or null for a plain one.
SSL *tls_of(int socket);

// Ends the TLS session of socket, if it has one: one attempt at the close
// alert without waiting, then the session is freed and forgotten.  The
// socket itself stays open.
void detach_tls(int socket);

}  // namespace upd

#endif
