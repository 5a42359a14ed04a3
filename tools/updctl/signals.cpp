// Stop requests from SIGINT and SIGTERM.
#include "signals.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <cerrno>
#include <unistd.h>

namespace updctl {

namespace {

volatile sig_atomic_t g_stop_signal = 0;
volatile sig_atomic_t g_immediate = 0;
volatile sig_atomic_t g_immediate_status = 130;

// The cleanup list of the immediate phase, read by the handler.
const char *const *volatile g_cleanup = nullptr;
volatile sig_atomic_t g_cleanup_count = 0;
std::vector<std::string> g_cleanup_paths;
std::vector<const char *> g_cleanup_storage;

void write_stderr(const char *text)
{
    const ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
    (void)ignored;
}

[[noreturn]] void stop_now()
{
    const char *const *list = g_cleanup;
    const int count = g_cleanup_count;
    for (int i = 0; list && i < count; ++i) unlink(list[i]);
    if (g_immediate)
        write_stderr("updctl: stopped before any file was installed\n");
    else
        write_stderr("updctl: stopped at once; staged files (*.gzip, *.updpnd) may remain\n");
    _exit(g_immediate_status);
}

void on_stop_signal(int signal_number)
{
    if (g_stop_signal != 0) stop_now();  // the second request
    g_stop_signal = signal_number;
    if (g_immediate) stop_now();
}

}  // namespace

void install_stop_handlers(int immediate_status)
{
    g_immediate_status = immediate_status;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls inside the library resume; the request is
    // seen at the next progress report (sleeps here poll in short steps).
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A vanished reader of our output must not kill a transfer half-way.
    signal(SIGPIPE, SIG_IGN);
}

bool stop_requested()
{
    return g_stop_signal != 0;
}

int stop_signal()
{
    return g_stop_signal;
}

void enter_immediate_phase(const std::vector<std::string> &cleanup)
{
    g_immediate = 0;
    g_cleanup_count = 0;
    g_cleanup = nullptr;
    g_cleanup_storage.clear();
    g_cleanup_paths = cleanup;
    for (const std::string &path : g_cleanup_paths) g_cleanup_storage.push_back(path.c_str());
    g_cleanup = g_cleanup_storage.data();
    g_cleanup_count = static_cast<sig_atomic_t>(g_cleanup_storage.size());
    g_immediate = 1;
    if (g_stop_signal != 0) stop_now();
}

void leave_immediate_phase()
{
    g_immediate = 0;
    g_cleanup_count = 0;
    g_cleanup = nullptr;
}

void apply_stop_request(int *cancel)
{
    if (g_immediate) leave_immediate_phase();
    if (g_stop_signal != 0 && cancel) *cancel = 1;
}

void sleep_unless_stopped(int milliseconds)
{
    const int step = 50;
    for (int slept = 0; slept < milliseconds && !stop_requested(); slept += step) {
        struct timespec pause = {0, step * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace updctl
