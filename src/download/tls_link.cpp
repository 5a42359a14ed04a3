// The table of TLS sessions by socket.  A transfer has one connection and
// few transfers run at once, so a short vector under a mutex serves.
#include "download/tls_link.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace upd {

namespace {

std::mutex g_mutex;
std::vector<std::pair<int, SSL *>> g_sessions;
// The number of entries, read without the lock: every receive, send and
// wait asks here, and a process without TLS connections (every plain
// transfer) need not take the lock for that.  A socket's own entry is made
// and dropped by the thread that uses the socket, so the count that thread
// reads is never behind for it.
std::atomic<size_t> g_count{0};

}  // namespace

void attach_tls(int socket, SSL *ssl)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto &entry : g_sessions) {
        if (entry.first == socket) {
            // A descriptor is reused only after its session was detached;
            // a stale entry would be a leak, not a session to keep.
            SSL_free(entry.second);
            entry.second = ssl;
            return;
        }
    }
    g_sessions.emplace_back(socket, ssl);
    g_count.store(g_sessions.size(), std::memory_order_release);
}

SSL *tls_of(int socket)
{
    if (socket < 0 || g_count.load(std::memory_order_acquire) == 0) return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto &entry : g_sessions)
        if (entry.first == socket) return entry.second;
    return nullptr;
}

void detach_tls(int socket)
{
    SSL *ssl = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto it = g_sessions.begin(); it != g_sessions.end(); ++it) {
            if (it->first == socket) {
                ssl = it->second;
                g_sessions.erase(it);
                g_count.store(g_sessions.size(), std::memory_order_release);
                break;
            }
        }
    }
    if (ssl == nullptr) return;
    // The close alert is sent only on a session in good order (never after
    // a fatal error), and without waiting for the peer's own.
    ERR_clear_error();
    if (SSL_is_init_finished(ssl)) SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
}

}  // namespace upd
