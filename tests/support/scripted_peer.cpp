// A scripted TCP peer for exchanges no real server produces on demand.
#include "support/servers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace updtest {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever". A deadline passed 3 ms ago
// gives -3, returned as 0, so the caller polls once without blocking.
int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// ---- PeerConnection ----

PeerConnection::PeerConnection(int fd, ScriptedPeer *owner) : fd_(fd), owner_(owner) {}

// Runs when the script returns or throws. close() does nothing if the script has already closed or
// reset the connection.
PeerConnection::~PeerConnection()
{
    close();
}

// Waits until fd_ is readable; false on timeout or when the peer is being stopped.
static bool wait_readable(int fd, int wake_fd, int timeout_ms)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
        int n = poll(fds, 2, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // Checked before the socket, so a stop wins even when request data is waiting.
        if (fds[1].revents) return false;
        return true;
    }
}

// Looks in pending_ before touching the socket, so a request that arrived together with the
// previous one is returned without waiting. Only the blank line ends a request: bytes of a body
// would stay in pending_ and begin the next result.
std::string PeerConnection::read_request(int timeout_ms)
{
    if (fd_ < 0) return "";
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string request = pending_.substr(0, end + 4);
            pending_.erase(0, end + 4);
            owner_->record(request);
            return request;
        }
        // The deadline is fixed at entry and shared by all rounds, so a client trickling bytes
        // cannot extend the wait.
        if (!wait_readable(fd_, owner_->wake_pipe_[0], remaining_ms(deadline))) return "";
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // Bytes of an unfinished request stay in pending_ and are not recorded.
        if (n <= 0) return "";
        pending_.append(buf, static_cast<size_t>(n));
    }
}

bool PeerConnection::send(const std::string &bytes)
{
    if (fd_ < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        // The :: picks the socket call over this method. MSG_NOSIGNAL turns a write to a closed
        // peer into an error return rather than a SIGPIPE that could end the test process.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void PeerConnection::send_slowly(const std::string &bytes, int delay_ms_per_byte)
{
    for (char c : bytes) {
        if (owner_->stopping() || !send(std::string(1, c))) return;
        // The wake pipe ends the wait early when the peer is being stopped.
        pollfd p = {owner_->wake_pipe_[0], POLLIN, 0};
        poll(&p, 1, delay_ms_per_byte);
    }
}

void PeerConnection::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the descriptor as gone, so a later close() cannot hit an unrelated descriptor that
        // was given the same number.
        fd_ = -1;
    }
}

void PeerConnection::reset()
{
    if (fd_ < 0) return;
    // A zero linger time makes the close send RST instead of FIN.
    struct linger abort_close;
    abort_close.l_onoff = 1;
    abort_close.l_linger = 0;
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    close();
}

bool PeerConnection::wait_closed(int timeout_ms)
{
    if (fd_ < 0) return true;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (!wait_readable(fd_, owner_->wake_pipe_[0], remaining_ms(deadline))) return false;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return true;
        // A client that resets the connection counts as closed too.
        if (n < 0) return errno == ECONNRESET || errno == EPIPE;
        pending_.append(buf, static_cast<size_t>(n));  // data sent before closing stays readable
    }
}

// ---- ScriptedPeer ----

ScriptedPeer::ScriptedPeer(std::function<void(PeerConnection &)> script) : script_(std::move(script))
{
    if (pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bound = false;
    // free_port() releases its probe socket before returning, so another process can take the port
    // before this bind; a fresh port is then tried.
    for (int attempt = 0; attempt < 20 && !bound; ++attempt) {
        port_ = free_port();
        sa.sin_port = htons(static_cast<uint16_t>(port_));
        bound = bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    }
    if (!bound || listen(listen_fd_, 64) != 0) {
        // Saved first, since the close calls below may overwrite errno.
        std::string err = strerror(errno);
        ::close(listen_fd_);
        ::close(wake_pipe_[0]);
        ::close(wake_pipe_[1]);
        throw std::runtime_error("scripted peer cannot listen: " + err);
    }
    // Started last, because accept_loop() uses the listening socket and the wake pipe at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

void ScriptedPeer::accept_loop()
{
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents) return;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        connections_.fetch_add(1);
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.emplace_back([this, fd] {
            // Lives on this thread's stack, so the socket is closed however the script ends.
            PeerConnection connection(fd, this);
            try {
                script_(connection);
            } catch (...) {
                // A failing script ends its connection only; the test sees the missing exchange.
            }
        });
    }
}

// The order matters: the flag and the wake byte come first, then the acceptor is joined so that no
// new thread can be added, then the scripts. The pipe closes last because scripts poll it.
ScriptedPeer::~ScriptedPeer()
{
    stop_.store(true);
    char byte = 1;
    // Nobody reads this byte, so the pipe stays readable and wakes the acceptor and all the
    // waiting scripts.
    if (write(wake_pipe_[1], &byte, 1) < 0) {
    }
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Joining happens outside the lock, since a script inside record() needs mutex_ to finish.
        threads.swap(threads_);
    }
    for (std::thread &t : threads) t.join();
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

int ScriptedPeer::port() const
{
    return port_;
}

std::string ScriptedPeer::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> ScriptedPeer::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int ScriptedPeer::connections() const
{
    return connections_.load();
}

void ScriptedPeer::record(const std::string &request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
}

}  // namespace updtest
