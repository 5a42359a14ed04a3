// Connections kept open between transfers, so that the next request to the
// same peer goes out without a new TCP connection (and TLS handshake).
// A host opts in through a session; httpgetfile alone keeps none.  Internal.
#ifndef UPD_DOWNLOAD_CONNECTION_POOL_H
#define UPD_DOWNLOAD_CONNECTION_POOL_H

#include <stddef.h>

#include <deque>
#include <mutex>
#include <string>
#include <utility>

class CDownloadManager;

namespace upd {

// Idle connections by the key of everything that must match for reuse:
// scheme, peer (the server, or the proxy and for a tunnel the server too),
// the CA that checked a TLS peer and a digest of the credentials used.  A
// connection speaking TLS keeps its session attached (tls_link.h).  Safe
// to share between threads: each take hands a connection to one caller.
class ConnectionPool {
public:
    // The most idle connections held; the oldest is closed for a newer.
    static const size_t kMaxIdle = 32;

    ConnectionPool() = default;
    ~ConnectionPool();  // closes every idle connection
    ConnectionPool(const ConnectionPool &) = delete;
    ConnectionPool &operator=(const ConnectionPool &) = delete;

    // The most recently given connection of key whose peer has not closed
    // it (those that it has are closed on the way), or -1.
    int take(const std::string &key);
    // Holds socket, idle, for key.
    void give(const std::string &key, int socket);
    // Closes every idle connection.
    void close_all();
    size_t idle() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::pair<std::string, int>> idle_;  // oldest first
};

// While it lives, the httpgetfile calls of this thread take matching idle
// connections from pool instead of connecting, and give back those left
// fit for another request.  Scopes nest; the innermost counts.
class ScopedConnectionPool {
public:
    explicit ScopedConnectionPool(ConnectionPool *pool);
    ~ScopedConnectionPool();
    ScopedConnectionPool(const ScopedConnectionPool &) = delete;
    ScopedConnectionPool &operator=(const ScopedConnectionPool &) = delete;

private:
    ConnectionPool *previous_;
};

// The pool of this thread's scope, or null.
ConnectionPool *scoped_connection_pool();

// Closes a socket and the TLS session attached to it.
void close_socket(int socket);

// The socket is open, the peer has not closed it and nothing waits to be
// read on it: it may carry a new request.
bool connection_is_idle(int socket);

// What the transfer that manager runs knows of its connection while a
// scope is active: the steps of the exchange note here where the
// connection came from and what the last response left it fit for.
// Internal to the exchange; a manager without a scope has none.
struct ConnectionUse {
    std::string key;         // the pool's key for this transfer's connection
    bool from_pool = false;  // the open connection was taken from the pool
    bool answered = false;   // a byte of a response arrived on it
    bool retried = false;    // the one retry on a new connection was made
    bool reusable = false;   // the final response left it fit for another request
};

// The use record of manager on this thread, made on the first call while
// a scope is active; null without a scope.
ConnectionUse *connection_use(const CDownloadManager *manager);
// Forgets manager's record; at its destruction.
void forget_connection_use(const CDownloadManager *manager);

}  // namespace upd

#endif
