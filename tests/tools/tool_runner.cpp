// fork/exec of updctl with its output captured.
#include "tool_runner.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/servers.h"

namespace tooltest {

namespace {

// updctl honours the environment's proxies and passwords: the machine's own
// must not reach the tool under test.  Cleared once as the test program
// loads; a test that wants one sets it itself.
const bool g_environment_cleared = [] {
    // Every updctl started later inherits the environment as it is left here.
    for (const char *name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "UPDCTL_PASSWORD",
          "UPDCTL_PROXY_PASSWORD", "UPDCTL_CONFIG_DIR", "UPDCTL_STATE_DIR", "JOURNAL_STREAM"})
        unsetenv(name);
    return true;
}();

// Maps a wait status to one number, as a shell does: exit 2 gives 2, death by SIGKILL (9) gives
// 137. An ended process never gives a negative value, which RunningTool relies on to tell "ended"
// from "not yet waited for".
int decode_status(int raw)
{
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// The pointers lead into `storage`, which must stay alive and unchanged until execv. The null
// pointer at the end is what execv needs to find the end of the list.
std::vector<char *> argv_of(std::vector<std::string> &storage)
{
    std::vector<char *> argv;
    for (std::string &s : storage) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    return argv;
}

// Runs in the forked child and never returns. Blocked and ignored signals survive an exec, so both
// are reset here, or the tool could miss a SIGINT or SIGTERM that a test sends. SIGXFSZ is left
// alone because limit_file_size() has set it on purpose.
[[noreturn]] void exec_updctl(std::vector<std::string> storage)
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    std::vector<char *> argv = argv_of(storage);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and the buffered output that the child copied from the test
    // program. 127 is the shell's status for a command that could not be run.
    _exit(127);
}

std::vector<std::string> command_line(const std::vector<std::string> &args)
{
    std::vector<std::string> storage{UPDCTL_PATH};
    storage.insert(storage.end(), args.begin(), args.end());
    return storage;
}

}  // namespace

std::string ToolResult::describe() const
{
    return "exit status " + std::to_string(status) + (timed_out ? " (timed out)" : "") + "\n--- stdout:\n" + out +
           "\n--- stderr:\n" + err;
}

namespace {

// Sets no limit when `max_file_bytes` is 0. Runs in the forked child.
void limit_file_size(unsigned long long max_file_bytes)
{
    if (max_file_bytes == 0) return;
    struct rlimit limit;
    // Lowering the hard limit as well keeps an unprivileged tool from raising the soft one again.
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(max_file_bytes);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    signal(SIGXFSZ, SIG_IGN);  // kept across exec: writes fail instead
}

// Reads both pipes in one poll loop, so the tool cannot block on a full pipe while the parent
// waits for the other. The loop ends when both pipes reach end of file or the deadline passes.
// After a timeout the output read so far is kept, and the status is normally 137.
ToolResult run_captured(const std::vector<std::string> &args, int timeout_seconds, unsigned long long max_file_bytes)
{
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> storage = command_line(args);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        // Standard input is empty, so a tool that asks for input gets end of file instead of
        // waiting on the test's terminal.
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        limit_file_size(max_file_bytes);
        exec_updctl(storage);
    }
    // While the parent holds a write end, read() never reports end of file, and each run would
    // last until its deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);

    ToolResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // Waits at most 200 ms, so the deadline above is looked at even when the tool prints
        // nothing.
        if (poll(fds, 2, 200) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // A hangup may come without POLLIN; it still has to reach read(), whose 0 marks the
            // end of the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll() ignores a negative descriptor, and the cleanup after the loop will not
                // close it a second time.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto &fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    int raw = 0;
    // Reaps the child, also after a kill; a signal that interrupts the wait only starts it again.
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    result.status = decode_status(raw);
    return result;
}

}  // namespace

ToolResult run_updctl(const std::vector<std::string> &args, int timeout_seconds)
{
    return run_captured(args, timeout_seconds, 0);
}

ToolResult run_updctl_with_file_limit(const std::vector<std::string> &args, unsigned long long max_file_bytes,
                                      int timeout_seconds)
{
    return run_captured(args, timeout_seconds, max_file_bytes);
}

// Standard output and error share the one terminal, so both land in `out` and `err` stays empty.
// By default the terminal also turns each "\n" into "\r\n". `columns` must fit an unsigned short.
ToolResult run_updctl_on_terminal(const std::vector<std::string> &args, int columns, int timeout_seconds)
{
    struct winsize size;
    memset(&size, 0, sizeof size);
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    int master = -1;
    std::vector<std::string> storage = command_line(args);
    // forkpty makes the new terminal the child's standard input, output and error, so no dup2 is
    // needed.
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) exec_updctl(storage);

    ToolResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        struct pollfd fd = {master, POLLIN, 0};
        if (poll(&fd, 1, 200) < 0 && errno != EINTR) break;
        if (!(fd.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0)
            result.out.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;  // EIO once the child has closed the terminal
    }
    close(master);
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    result.status = decode_status(raw);
    return result;
}

// Returns right after the fork, with the tool still running. Output goes to files, not pipes,
// because nobody reads it meanwhile and a full pipe would stall the tool.
RunningTool::RunningTool(const std::vector<std::string> &args)
{
    std::vector<std::string> storage = command_line(args);
    const std::string out_path = m_dir.file("out"), err_path = m_dir.file("err");
    m_pid = fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        // Opened in the child, so the files may not exist yet when the constructor returns.
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0) _exit(127);
        dup2(out, 1);
        dup2(err, 2);
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        exec_updctl(storage);
    }
}

RunningTool::~RunningTool()
{
    // A negative m_status means the child has not been reaped. After that its pid may belong to
    // another process and must not be signalled. This runs before m_dir is destroyed, so the child
    // is gone by then.
    if (m_pid > 0 && m_status < 0) {
        kill(m_pid, SIGKILL);
        int raw;
        while (waitpid(m_pid, &raw, 0) < 0 && errno == EINTR) {
        }
    }
}

void RunningTool::signal(int number)
{
    if (m_pid > 0 && m_status < 0) kill(m_pid, number);
}

// Returns false on a timeout and leaves the tool running, so a caller may signal it and wait
// again. Once it has ended, further calls return true at once.
bool RunningTool::wait(int timeout_ms)
{
    if (m_status >= 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int raw = 0;
        const pid_t done = waitpid(m_pid, &raw, WNOHANG);
        if (done == m_pid) {
            m_status = decode_status(raw);
            return true;
        }
        // Checked after waitpid, so a timeout of 0 still asks once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string RunningTool::out() const
{
    // May be called while the tool runs; it then gives what has been written so far.
    return updtest::read_or_empty(m_dir.file("out"));
}

std::string RunningTool::err() const
{
    return updtest::read_or_empty(m_dir.file("err"));
}

}  // namespace tooltest
