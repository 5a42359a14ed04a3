// Readiness waits with poll and the idle limit of a transfer.
#include "download/socket_wait.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

#include <atomic>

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

}  // namespace

int wait_readable(int socket, int timeout_ms)
{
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
