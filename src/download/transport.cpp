// The byte transport over a plain TCP socket, or over the TLS session
// attached to it (tls_link.h).
#include "download/transport.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "download/tls_link.h"
#include "download/transfer_info.h"

namespace upd {

namespace {

bool would_block(int error)
{
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

enum TlsOutcome { kTlsMoved, kTlsNothingNow, kTlsClosed, kTlsFailed };

// What a TLS read, peek or write answered (ok as it returned).  The close
// alert is a clean close; the connection ending without it, or any other
// error, is a failure, so a cut-off body is never taken for a whole one.
// A failure of the socket beneath is noted with its errno for the step
// that failed.
TlsOutcome tls_outcome(SSL *ssl, int ok, DlCode step)
{
    if (ok == 1) return kTlsMoved;
    const int saved = errno;
    const int error = SSL_get_error(ssl, ok);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return kTlsNothingNow;
    if (error == SSL_ERROR_ZERO_RETURN) return kTlsClosed;
    if (error == SSL_ERROR_SYSCALL) note_errno(step, saved);
    return kTlsFailed;
}

int tls_receive(SSL *ssl, char *buffer, int count, bool *closed, ReceiveMode mode)
{
    size_t got = 0;
    ERR_clear_error();
    const int ok = mode == kReceivePeek ? SSL_peek_ex(ssl, buffer, static_cast<size_t>(count), &got)
                                        : SSL_read_ex(ssl, buffer, static_cast<size_t>(count), &got);
    switch (tls_outcome(ssl, ok, DlCode::kReceive)) {
    case kTlsMoved: return static_cast<int>(got);
    case kTlsNothingNow: return 0;
    case kTlsClosed: *closed = true; return 0;
    case kTlsFailed: break;
    }
    return -1;
}

// The peeked bytes are held by the session already: taking them reads no
// more from the socket.
bool tls_consume(SSL *ssl, char *buffer, int count)
{
    while (count > 0) {
        size_t got = 0;
        ERR_clear_error();
        if (tls_outcome(ssl, SSL_read_ex(ssl, buffer, static_cast<size_t>(count), &got), DlCode::kReceive) != kTlsMoved)
            return false;
        buffer += got;
        count -= static_cast<int>(got);
    }
    return true;
}

bool tls_closed(SSL *ssl)
{
    char probe;
    size_t got = 0;
    ERR_clear_error();
    // A probe, not a step: what it meets is no transfer's failure.
    const TlsOutcome outcome = tls_outcome(ssl, SSL_peek_ex(ssl, &probe, 1, &got), DlCode::kOk);
    return outcome == kTlsClosed || outcome == kTlsFailed;
}

int tls_send(SSL *ssl, const char *data, int count)
{
    size_t sent = 0;
    ERR_clear_error();
    switch (tls_outcome(ssl, SSL_write_ex(ssl, data, static_cast<size_t>(count), &sent), DlCode::kSend)) {
    case kTlsMoved: return static_cast<int>(sent);
    case kTlsNothingNow: return 0;
    case kTlsClosed:
    case kTlsFailed: break;
    }
    return -1;
}

}  // namespace

int receive_some(int socket, char *buffer, int count, bool *closed, ReceiveMode mode)
{
    *closed = false;
    if (SSL *ssl = tls_of(socket)) return tls_receive(ssl, buffer, count, closed, mode);
    const int flags = MSG_DONTWAIT | (mode == kReceivePeek ? MSG_PEEK : 0);
    const ssize_t got = recv(socket, buffer, static_cast<size_t>(count), flags);
    if (got < 0 && would_block(errno)) return 0;
    if (got < 0) {
        note_errno(DlCode::kReceive, errno);
        return -1;
    }
    if (got == 0) *closed = true;
    return static_cast<int>(got);
}

int receive_gathered(int socket, char *buffer, int count, bool *closed, bool *failed)
{
    *closed = false;
    *failed = false;
    SSL *ssl = tls_of(socket);
    int held = 0;
    while (held < count) {
        const int got = receive_some(socket, buffer + held, count - held, closed, kReceiveTake);
        if (got < 0) *failed = true;
        if (got <= 0) break;
        held += got;
        // A plain receive short of count took all there was: asking again
        // would only meet an empty socket.
        if (ssl == nullptr) break;
    }
    return held;
}

void acknowledge_promptly(int socket)
{
    const int on = 1;
    const int saved = errno;
    setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    errno = saved;
}

bool consume_peeked(int socket, char *buffer, int count)
{
    if (SSL *ssl = tls_of(socket)) return tls_consume(ssl, buffer, count);
    while (count > 0) {
        const ssize_t got = recv(socket, buffer, static_cast<size_t>(count), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) note_errno(DlCode::kReceive, errno);
        if (got <= 0) return false;
        buffer += got;
        count -= static_cast<int>(got);
    }
    return true;
}

bool discard_peeked(int socket, int count)
{
    char scratch[512];
    while (count > 0) {
        const int step = count < static_cast<int>(sizeof scratch) ? count : static_cast<int>(sizeof scratch);
        if (!consume_peeked(socket, scratch, step)) return false;
        count -= step;
    }
    return true;
}

bool peer_has_closed(int socket)
{
    if (SSL *ssl = tls_of(socket)) return tls_closed(ssl);
    char probe;
    const ssize_t got = recv(socket, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && !would_block(errno));
}

int send_some(int socket, const char *data, int count)
{
    if (SSL *ssl = tls_of(socket)) return tls_send(ssl, data, count);
    const ssize_t sent = send(socket, data, static_cast<size_t>(count), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && would_block(errno)) return 0;
    if (sent < 0) note_errno(DlCode::kSend, errno);
    if (sent <= 0) return -1;
    return static_cast<int>(sent);
}

}  // namespace upd
