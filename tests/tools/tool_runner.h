// Running the updctl binary as a subprocess.
#ifndef UPD_TESTS_TOOLS_TOOL_RUNNER_H
#define UPD_TESTS_TOOLS_TOOL_RUNNER_H

#include <string>
#include <sys/types.h>
#include <vector>

#include "support/servers.h"

namespace tooltest {

struct ToolResult {
    int status = -1;         // exit status, or 128 + signal number when killed
    bool timed_out = false;  // killed because it ran longer than allowed
    std::string out;
    std::string err;
    std::string describe() const;  // status and both outputs, for failure messages
};

// Runs updctl with `args`, waits for it (at most `timeout_seconds`, then
// SIGKILL) and collects standard output and standard error.
ToolResult run_updctl(const std::vector<std::string> &args, int timeout_seconds = 120);

// run_updctl with no file allowed to grow past `max_file_bytes`
// (RLIMIT_FSIZE, SIGXFSZ ignored): a write past it fails with EFBIG, as on
// a full disk.
ToolResult run_updctl_with_file_limit(const std::vector<std::string> &args, unsigned long long max_file_bytes,
                                      int timeout_seconds = 120);

// Runs updctl with its standard output and error on a pseudo-terminal of
// `columns` columns; answers everything written there.
ToolResult run_updctl_on_terminal(const std::vector<std::string> &args, int columns, int timeout_seconds = 120);

// updctl started in the background; output goes to files.
class RunningTool {
public:
    explicit RunningTool(const std::vector<std::string> &args);
    ~RunningTool();  // SIGKILL and reap when still running
    RunningTool(const RunningTool &) = delete;
    RunningTool &operator=(const RunningTool &) = delete;

    void signal(int number);
    // Waits up to `timeout_ms` for the exit; true once it has exited.
    bool wait(int timeout_ms);
    int status() const { return m_status; }  // as in ToolResult, after wait() answered true
    std::string out() const;
    std::string err() const;

private:
    updtest::TempDir m_dir;  // holds the out and err files
    pid_t m_pid = -1;
    int m_status = -1;
};

}  // namespace tooltest

#endif
