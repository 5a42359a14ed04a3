// Readiness waits with poll and the idle limit of a transfer.
#include "download/socket_wait.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>

#include "download/tls_link.h"

namespace upd {

namespace {

const int kDefaultIdleLimitMs = 60 * 1000;
std::atomic<int> g_idle_limit_ms{kDefaultIdleLimitMs};

int wait_for(int socket, short events, int timeout_ms)
{
    if (socket < 0) return kWaitFailed;
    struct pollfd entry;
    entry.fd = socket;
    entry.events = events;
    entry.revents = 0;
    const int answer = poll(&entry, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (answer < 0) return errno == EINTR ? kWaitTimeout : kWaitFailed;
    if (answer == 0) return kWaitTimeout;
    if (entry.revents & POLLNVAL) return kWaitFailed;
    // POLLHUP and POLLERR make the next receive or send report the state.
    return kWaitReady;
}

// Over TLS the socket's readiness is not the data's: bytes the session
// holds already are ready at once, and bytes on the socket may be no more
// than part of a record (or a message of TLS itself), so the session
// reads what it can first and the socket is waited on only when it needs
// more.
int wait_tls_readable(SSL *ssl, int socket, int timeout_ms)
{
    if (SSL_pending(ssl) > 0) return kWaitReady;
    char probe;
    size_t got = 0;
    ERR_clear_error();
    const int ok = SSL_peek_ex(ssl, &probe, 1, &got);
    const int error = ok == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, ok);
    ERR_clear_error();
    // Data, the close alert or a failure: the next receive reports it.
    if (error == SSL_ERROR_WANT_READ) return wait_for(socket, POLLIN, timeout_ms);
    if (error == SSL_ERROR_WANT_WRITE) return wait_for(socket, POLLOUT, timeout_ms);
    return kWaitReady;
}

}  // namespace

int wait_readable(int socket, int timeout_ms)
{
    if (SSL *ssl = tls_of(socket)) return wait_tls_readable(ssl, socket, timeout_ms);
    return wait_for(socket, POLLIN, timeout_ms);
}

int wait_writable(int socket, int timeout_ms)
{
    return wait_for(socket, POLLOUT, timeout_ms);
}

int64_t monotonic_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int idle_limit_ms()
{
    return g_idle_limit_ms.load(std::memory_order_relaxed);
}

void set_idle_limit_ms(int limit_ms)
{
    g_idle_limit_ms.store(limit_ms > 0 ? limit_ms : kDefaultIdleLimitMs, std::memory_order_relaxed);
}

}  // namespace upd
