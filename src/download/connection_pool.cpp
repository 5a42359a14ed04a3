// ConnectionPool, the thread's scope of one, and the use records of the
// transfers that run inside a scope.
#include "download/connection_pool.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <vector>

#include "download/tls_link.h"
#include "upd/platform.h"
#include "upd/update.h"

namespace upd {

static_assert(ConnectionPool::kMaxIdle == UPD_PARALLEL_MAX, "a run's parallel payloads each keep one connection");

namespace {

thread_local ConnectionPool *t_scope = nullptr;
thread_local std::vector<std::pair<const CDownloadManager *, ConnectionUse>> t_uses;

// A TLS connection is idle when a read finds nothing: records the peer
// sent after the response (a session ticket) are taken on the way.
bool tls_idle(SSL *ssl)
{
    char probe;
    size_t got = 0;
    ERR_clear_error();
    const int ok = SSL_peek_ex(ssl, &probe, 1, &got);
    const int error = ok == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, ok);
    ERR_clear_error();
    return ok != 1 && error == SSL_ERROR_WANT_READ;
}

}  // namespace

void close_socket(int socket)
{
    if (socket < 0) return;
    detach_tls(socket);
    x_sock_close_socket(socket);
}

bool connection_is_idle(int socket)
{
    if (socket < 0) return false;
    if (SSL *ssl = tls_of(socket)) return tls_idle(ssl);
    char probe;
    const ssize_t got = recv(socket, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

ConnectionPool::~ConnectionPool()
{
    close_all();
}

int ConnectionPool::take(const std::string &key)
{
    for (;;) {
        int socket = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
                if (it->first == key) {
                    socket = it->second;
                    idle_.erase(std::next(it).base());
                    break;
                }
            }
        }
        if (socket < 0) return -1;
        // Checked outside the lock: the socket is this caller's now.
        if (connection_is_idle(socket)) return socket;
        close_socket(socket);
    }
}

void ConnectionPool::give(const std::string &key, int socket)
{
    int oldest = -1;
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (idle_.size() >= kMaxIdle) {
            oldest = idle_.front().second;
            idle_.pop_front();
        }
        idle_.emplace_back(key, socket);
    } catch (...) {
        // No room for the entry: the connection is not kept.
        close_socket(socket);
    }
    close_socket(oldest);
}

void ConnectionPool::close_all()
{
    std::deque<std::pair<std::string, int>> closing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing.swap(idle_);
    }
    for (const auto &entry : closing) close_socket(entry.second);
}

size_t ConnectionPool::idle() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
}

ScopedConnectionPool::ScopedConnectionPool(ConnectionPool *pool) : previous_(t_scope)
{
    t_scope = pool;
}

ScopedConnectionPool::~ScopedConnectionPool()
{
    t_scope = previous_;
}

ConnectionPool *scoped_connection_pool()
{
    return t_scope;
}

ConnectionUse *connection_use(const CDownloadManager *manager)
{
    for (auto &entry : t_uses)
        if (entry.first == manager) return &entry.second;
    if (t_scope == nullptr) return nullptr;
    try {
        t_uses.emplace_back(manager, ConnectionUse());
    } catch (...) {
        // Without a record the transfer goes as one without a scope.
        return nullptr;
    }
    return &t_uses.back().second;
}

void forget_connection_use(const CDownloadManager *manager)
{
    for (auto it = t_uses.begin(); it != t_uses.end(); ++it) {
        if (it->first == manager) {
            t_uses.erase(it);
            return;
        }
    }
}

}  // namespace upd
