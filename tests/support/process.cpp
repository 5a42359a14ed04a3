// Child processes in their own process group, free ports, readiness probes.
#include "support/servers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace updtest {

void ChildProcess::start(const std::vector<std::string> &argv, const std::string &log_path)
{
    if (argv.empty()) throw std::runtime_error("ChildProcess::start without a program");
    if (pid_ > 0 && !reaped_) stop(SIGKILL, 0);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::string out = log_path.empty() ? "/dev/null" : log_path;
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
        setpgid(0, 0);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            if (fd > 2) close(fd);
        }
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            dup2(devnull, 0);
            if (devnull > 0) close(devnull);
        }
        // Signals blocked or ignored by the test runner must not reach the server.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        execv(args[0], args.data());
        _exit(127);
    }
    setpgid(pid, pid);  // also from the parent, so the group exists before either goes on
    pid_ = pid;
    reaped_ = false;
}

bool ChildProcess::running()
{
    if (pid_ <= 0 || reaped_) return false;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    // WNOWAIT keeps the zombie, so the process group id stays reserved until stop().
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

void ChildProcess::stop(int signal_first, int grace_ms)
{
    if (pid_ <= 0 || reaped_) return;
    if (running()) kill(pid_, signal_first);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The leader is a zombie or still running: its id cannot have been reused, so the
    // whole group (workers, helpers) can be killed safely before it is reaped.
    killpg(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

ChildProcess::~ChildProcess()
{
    stop(SIGKILL, 0);
}

bool port_accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

int free_port()
{
    // Ports below the kernel's ephemeral range, so outgoing connections of other
    // tests do not take a port between this check and the server's bind.
    static std::mutex mutex;
    static std::set<int> handed_out;
    static std::mt19937 rng(static_cast<unsigned>(getpid()) * 7919u ^
                            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::lock_guard<std::mutex> lock(mutex);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int port = 20000 + static_cast<int>(rng() % 12000);
        if (handed_out.count(port)) continue;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        close(fd);
        if (ok && !port_accepts(port)) {
            handed_out.insert(port);
            return port;
        }
    }
    throw std::runtime_error("no free TCP port found on 127.0.0.1");
}

}  // namespace updtest
