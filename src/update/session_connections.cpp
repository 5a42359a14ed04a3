// The table of connections kept alive per session.
#include "update/session_connections.h"

#include <map>
#include <mutex>
#include <utility>

namespace upd {

namespace {

std::mutex g_mutex;
std::map<const UpdSession *, std::shared_ptr<ConnectionPool>> g_pools;

}  // namespace

std::shared_ptr<ConnectionPool> session_connection_pool(const UpdSession *session)
{
    if (session == nullptr) return nullptr;
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        std::shared_ptr<ConnectionPool> &pool = g_pools[session];
        if (!pool) pool = std::make_shared<ConnectionPool>();
        return pool;
    } catch (...) {
        // Without a pool the downloads connect anew, as without the option.
        return nullptr;
    }
}

void close_session_connections(const UpdSession *session)
{
    std::shared_ptr<ConnectionPool> pool;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto found = g_pools.find(session);
        if (found == g_pools.end()) return;
        pool = std::move(found->second);
        g_pools.erase(found);
    }
    // A download still under way holds the pool; what it gives back goes
    // when that download lets go of it.
    pool->close_all();
}

}  // namespace upd
