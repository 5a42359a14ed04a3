// updctl loop run unattended: the exit statuses of --once, the outcome and
// last error in the state file, the sooner growing retry after a failed
// pass, --wait on a busy directory, --json read by Python's json module,
// failure lines on the journal, and the configuration of an instance.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "support/servers.h"
#include "json_events.h"
#include "tool_fixture.h"
#include "tree_helpers.h"

using tooltest::python_events;
using tooltest::read_tree;
using tooltest::run_updctl;
using updtest::path_exists;
using updtest::read_file;
using updtest::write_file;

namespace {

// The state file as key -> rest of the line.
std::map<std::string, std::string> state_lines(const std::string &path)
{
    std::map<std::string, std::string> lines;
    std::istringstream in(updtest::read_or_empty(path));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t space = line.find(' ');
        lines[line.substr(0, space)] = space == std::string::npos ? std::string() : line.substr(space + 1);
    }
    return lines;
}

unsigned long number_of(const std::string &text)
{
    return std::strtoul(text.c_str(), nullptr, 10);
}

// The whole seconds of "next check in N s" in the first line of `log` at
// or after `from` that has it; -1 when none.
long next_check_in(const std::string &log, size_t from = 0)
{
    const size_t at = log.find("next check in ", from);
    if (at == std::string::npos) return -1;
    return std::strtol(log.c_str() + at + 14, nullptr, 10);
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The events (first word of each line python_events gave) in order.
std::vector<std::string> event_names(const std::string &events)
{
    std::vector<std::string> names;
    for (const std::string &line : lines_of(events)) names.push_back(line.substr(0, line.find(' ')));
    return names;
}

// The first event line named `name`, "" when none.
std::string event_line(const std::string &events, const std::string &name)
{
    for (const std::string &line : lines_of(events))
        if (line.compare(0, name.size() + 1, name + " ") == 0 || line == name) return line;
    return std::string();
}

// Holds the library's lock of a directory (an exclusive flock), as another
// update would.
class DirLock {
public:
    explicit DirLock(const std::string &dir)
    {
        mkdir(dir.c_str(), 0755);
        m_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd >= 0 && flock(m_fd, LOCK_EX) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~DirLock() { release(); }
    bool held() const { return m_fd >= 0; }
    void release()
    {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// Waits up to a minute for `ready`: a retry is due within seconds, but a
// slow machine must not fail the test.
bool wait_a_minute(const std::function<bool()> &ready)
{
    for (int i = 0; i < 6000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

class LoopOpsTest : public tooltest::ToolTest {
protected:
    std::string state = dir.file("state/loop.state");
    std::string local_dir = local + "/";

    void SetUp() override
    {
        write_file(src + "/a.txt", "alpha\n");
        write_file(src + "/sub/b.txt", "beta\n");
        ASSERT_NO_FATAL_FAILURE(publish(src, "app"));
        tooltest::make_parent_directories(state);
    }

    std::vector<std::string> loop_args(const std::string &remote, const std::string &interval,
                                       const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args{"loop",       "--remote", remote,    "--local", local,
                                      "--interval", interval,   "--state", state};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
};

// Each end of loop --once, with and without --exit-code, and what the
// state then keeps: the outcome word, and the last error of a failure.
TEST_F(LoopOpsTest, OnceExitStatusesAndTheOutcomeKept)
{
    updtest::Nginx nginx(www);
    const std::string refused = "http://127.0.0.1:" + std::to_string(updtest::free_port()) + "/app/";
    const std::string due = "last_check_time 1000\nlast_run_time 1000\n";
    const struct {
        const char *label;
        std::string remote;
        std::string state_before;  // "": the state the row before saved, its check just now
        bool busy;                 // the local directory is held by another update
        int status, exit_code_status;
        std::string says;  // for a busy one the busy message
        std::string outcome;
        std::string error;  // the last error kept ("" for none; busy: the busy message)
    } rows[] = {
        {"installs", nginx.url("/app/"), due, false, 0, 0, "update installed: 2 fetched, 0 removed", "updated", ""},
        {"up to date", nginx.url("/app/"), due, false, 0, 1, "already up to date", "up-to-date", ""},
        {"no check due", nginx.url("/app/"), "", false, 0, 1, "no check due", "up-to-date", ""},
        {"server refuses", refused, due, false, 2, 2, "update failed: cannot connect to the server", "failed",
         "update failed: cannot connect to the server"},
        {"index missing", nginx.url("/none/"), due, false, 2, 2, "update failed: ", "failed", "update failed: "},
        {"busy", nginx.url("/app/"), due, true, 2, 2, "", "busy", ""},
    };
    for (const bool exit_code : {false, true}) {
        updtest::TempDir fresh;
        local = fresh.file("local");
        const std::string busy_message =
            "another update of " + local + "/ is running (pid " + std::to_string(getpid()) + ")";
        for (const auto &row : rows) {
            SCOPED_TRACE(std::string(row.label) + (exit_code ? " with --exit-code" : ""));
            if (!row.state_before.empty()) write_file(state, row.state_before);
            std::unique_ptr<DirLock> lock;
            if (row.busy) {
                lock.reset(new DirLock(local));
                ASSERT_TRUE(lock->held());
            }
            auto args = loop_args(row.remote, "3600", {"--once"});
            if (exit_code) args.push_back("--exit-code");
            const auto r = run_updctl(args);
            EXPECT_EQ(r.status, exit_code ? row.exit_code_status : row.status) << r.describe();
            EXPECT_NE(r.out.find(row.busy ? busy_message : row.says), std::string::npos) << r.describe();
            auto kept = state_lines(state);
            EXPECT_NE(kept["last_outcome"].find(" " + row.outcome), std::string::npos) << read_file(state);
            EXPECT_GE(number_of(kept["last_outcome"]), static_cast<unsigned long>(time(nullptr)) - 600);
            const std::string error = row.busy ? busy_message : row.error;
            if (error.empty()) {
                EXPECT_EQ(kept.count("last_error"), 0u) << read_file(state);
            } else {
                EXPECT_NE(kept["last_error"].find(" " + error), std::string::npos) << read_file(state);
            }
            if (row.busy) {
                EXPECT_EQ(kept["last_check_time"], "1000") << "a busy directory is no check";
            }
        }
    }
}

// A failed pass makes the next check come after seconds, not the interval,
// and later ones twice as late; a success ends it, keeping the last error.
// nginx answers 503 while a flag file exists.
TEST_F(LoopOpsTest, AFailedPassIsRetriedSoonAndLaterOnesLater)
{
    const std::string flag = dir.file("down");
    write_file(flag, "");
    updtest::Nginx nginx(www, "location /app/ { if (-f " + flag + ") { return 503; } }");
    tooltest::RunningTool tool(loop_args(nginx.url("/app/"), "3600"));

    const bool failed_twice = wait_a_minute([&] { return count_of(tool.out(), "update failed: ") >= 2; });
    ASSERT_TRUE(failed_twice) << tool.out() << tool.err();
    const std::string log = tool.out();
    const size_t first = log.find("update failed: "), second = log.find("update failed: ", first + 1);
    EXPECT_NE(log.find("503", first), std::string::npos) << log;
    // Between half and all of 5 s, then of 10 s, rounded up.
    const long first_delay = next_check_in(log, first), second_delay = next_check_in(log, second);
    EXPECT_GE(first_delay, 3) << log;
    EXPECT_LE(first_delay, 5) << log;
    EXPECT_GE(second_delay, 5) << log;
    EXPECT_LE(second_delay, 10) << log;
    // The state is saved after the line is logged.
    EXPECT_TRUE(wait_a_minute([&] { return state_lines(state)["failed_passes"] == "2"; })) << read_file(state);
    auto kept = state_lines(state);
    EXPECT_EQ(number_of(kept["retry_time"]), number_of(kept["last_check_time"]) + second_delay) << read_file(state);
    EXPECT_FALSE(path_exists(local + "/a.txt"));

    unlink(flag.c_str());
    const bool installed =
        wait_a_minute([&] { return tool.out().find("update installed: 2 fetched") != std::string::npos; });
    ASSERT_TRUE(installed) << tool.out() << tool.err();
    EXPECT_EQ(read_tree(local), read_tree(src));
    tool.signal(SIGTERM);
    ASSERT_TRUE(tool.wait(5000)) << tool.out();
    EXPECT_EQ(tool.status(), 0) << tool.out() << tool.err();
    EXPECT_EQ(tooltest::count_lines_with(nginx.access_log(), "/app/versions.dat"), 3) << nginx.access_log();
    kept = state_lines(state);
    EXPECT_EQ(kept.count("failed_passes"), 0u) << read_file(state);
    EXPECT_EQ(kept.count("retry_time"), 0u) << read_file(state);
    EXPECT_NE(kept["last_outcome"].find(" updated"), std::string::npos) << read_file(state);
    EXPECT_NE(kept["last_error"].find("update failed: "), std::string::npos) << read_file(state);
}

// loop --once under cron: the sooner retry is kept in the state, so a later
// run checks once the retry time has come, not only after the interval; a
// Retry-After longer than the backoff sets it.
TEST_F(LoopOpsTest, OnceKeepsTheRetryTimeAndHonoursRetryAfter)
{
    updtest::Nginx nginx(www, "location /app/ { add_header Retry-After 7 always; return 503; }");
    const auto args = loop_args(nginx.url("/app/"), "3600", {"--once"});
    const auto first = run_updctl(args);
    EXPECT_EQ(first.status, 2) << first.describe();
    EXPECT_EQ(next_check_in(first.out), 7) << first.out;
    auto kept = state_lines(state);
    EXPECT_EQ(kept["failed_passes"], "1") << read_file(state);
    const unsigned long retry_time = number_of(kept["retry_time"]);
    EXPECT_EQ(retry_time, number_of(kept["last_check_time"]) + 7) << read_file(state);

    // Before the retry time: no check.
    const auto early = run_updctl(args);
    EXPECT_EQ(early.status, 0) << early.describe();
    EXPECT_NE(early.out.find("no check due"), std::string::npos) << early.out;
    EXPECT_NE(early.out.find("after 1 failed pass"), std::string::npos) << early.out;
    EXPECT_EQ(tooltest::count_lines_with(nginx.access_log(), "/app/versions.dat"), 1) << nginx.access_log();

    // The retry time has come (moved back here, the interval still far off).
    std::string moved;
    for (const auto &line : lines_of(read_file(state)))
        moved +=
            (line.compare(0, 11, "retry_time ") == 0 ? "retry_time " + std::to_string(time(nullptr) - 1) : line) + "\n";
    write_file(state, moved);
    const auto again = run_updctl(args);
    EXPECT_EQ(again.status, 2) << again.describe();
    EXPECT_EQ(tooltest::count_lines_with(nginx.access_log(), "/app/versions.dat"), 2) << nginx.access_log();
    kept = state_lines(state);
    EXPECT_EQ(kept["failed_passes"], "2") << read_file(state);
}

// --wait: the loop says once that it waits, with the holder's pid, and
// installs when the other update ends; with a limit that passes it gives
// up with the busy message.
TEST_F(LoopOpsTest, WaitForAnotherUpdateOfTheDirectory)
{
    updtest::Nginx nginx(www);
    const std::string holder = " (pid " + std::to_string(getpid()) + ")";
    {
        DirLock lock(local);
        ASSERT_TRUE(lock.held());
        const auto r = run_updctl(loop_args(nginx.url("/app/"), "0", {"--once", "--wait", "1"}));
        EXPECT_EQ(r.status, 2) << r.describe();
        EXPECT_EQ(count_of(r.out, "waiting for another update of " + local_dir + holder), 1u) << r.out;
        EXPECT_NE(r.out.find("another update of " + local_dir + " is running" + holder), std::string::npos) << r.out;
        EXPECT_FALSE(path_exists(local + "/a.txt"));

        tooltest::RunningTool tool(loop_args(nginx.url("/app/"), "0", {"--once", "--wait"}));
        const bool waiting =
            tooltest::wait_until([&] { return tool.out().find("waiting for another update") != std::string::npos; });
        ASSERT_TRUE(waiting) << tool.out() << tool.err();
        EXPECT_NE(tool.out().find("waiting for another update of " + local_dir + holder), std::string::npos)
            << tool.out();
        EXPECT_FALSE(tool.wait(1500)) << "the wait ended while the directory was held\n" << tool.out();
        lock.release();
        ASSERT_TRUE(tool.wait(60000)) << tool.out() << tool.err();
        EXPECT_EQ(tool.status(), 0) << tool.out() << tool.err();
        EXPECT_EQ(count_of(tool.out(), "waiting for another update"), 1u) << tool.out();
        EXPECT_NE(tool.out().find("update installed: 2 fetched"), std::string::npos) << tool.out();
    }
    EXPECT_EQ(read_tree(local), read_tree(src));

    // A signal ends the wait: interrupted, nothing checked.
    write_file(state, "last_check_time 1000\nlast_run_time 1000\n");
    DirLock lock(local);
    ASSERT_TRUE(lock.held());
    tooltest::RunningTool tool(loop_args(nginx.url("/app/"), "0", {"--once", "--wait", "--json"}));
    const bool waiting = tooltest::wait_until([&] { return tool.out().find("\"busy\"") != std::string::npos; });
    ASSERT_TRUE(waiting) << tool.out() << tool.err();
    tool.signal(SIGTERM);
    ASSERT_TRUE(tool.wait(5000)) << tool.out() << tool.err();
    EXPECT_EQ(tool.status(), 130) << tool.out() << tool.err();
    const std::string events = python_events(dir, tool.out());
    const std::vector<std::string> expected{"check", "busy", "done"};
    EXPECT_EQ(event_names(events), expected) << events;
    EXPECT_NE(event_line(events, "busy").find("pid=" + std::to_string(getpid())), std::string::npos) << events;
    EXPECT_NE(event_line(events, "done").find("outcome=\"cancelled\""), std::string::npos) << events;
    EXPECT_NE(tool.err().find("interrupted by SIGTERM while waiting"), std::string::npos) << tool.err();
    EXPECT_EQ(state_lines(state)["last_check_time"], "1000") << read_file(state);
}

// --json: standard output holds only JSON objects, one per event, which
// Python's json module reads; failures also go to standard error.
TEST_F(LoopOpsTest, JsonEventsParse)
{
    updtest::Nginx nginx(www);
    const auto installed = run_updctl(loop_args(nginx.url("/app/"), "3600", {"--once", "--json"}));
    ASSERT_EQ(installed.status, 0) << installed.describe();
    std::string events = python_events(dir, installed.out);
    EXPECT_EQ(events.find("BAD"), std::string::npos) << events << installed.out;
    const std::vector<std::string> expected{"check", "checked", "fetched", "fetched", "installed", "installed", "done"};
    EXPECT_EQ(event_names(events), expected) << events;
    EXPECT_NE(event_line(events, "check").find("url=\"" + nginx.url("/app/versions.dat") + "\""), std::string::npos)
        << events;
    EXPECT_NE(event_line(events, "checked").find("fetch=2 "), std::string::npos) << events;
    EXPECT_NE(event_line(events, "fetched").find("bytes="), std::string::npos) << events;
    EXPECT_NE(event_line(events, "fetched").find("seconds="), std::string::npos) << events;
    EXPECT_NE(events.find("installed file=\"a.txt\""), std::string::npos) << events;
    EXPECT_NE(events.find("installed file=\"sub/b.txt\""), std::string::npos) << events;
    EXPECT_EQ(event_line(events, "done"), "done fetched=2 outcome=\"updated\" removed=0 replaced=0 status=0") << events;

    // A failure: its event carries both codes; the line goes to stderr too.
    write_file(state, "last_check_time 1000\nlast_run_time 1000\n");
    const std::string refused = "http://127.0.0.1:" + std::to_string(updtest::free_port()) + "/app/";
    const auto failed = run_updctl(loop_args(refused, "3600", {"--once", "--json", "--exit-code"}));
    EXPECT_EQ(failed.status, 2) << failed.describe();
    events = python_events(dir, failed.out);
    EXPECT_EQ(events.find("BAD"), std::string::npos) << events << failed.out;
    const std::vector<std::string> failure_events{"check", "failure", "done"};
    EXPECT_EQ(event_names(events), failure_events) << events;
    const std::string failure = event_line(events, "failure");
    for (const char *field : {"stage=\"check\"", "update_code=10",
                              "download_code=", "download_message=", "update_message=\"cannot connect to the server",
                              "message=\"updctl loop: update failed: "})
        EXPECT_NE(failure.find(field), std::string::npos) << field << "\n" << events;
    EXPECT_NE(event_line(events, "done").find("outcome=\"failed\""), std::string::npos) << events;
    EXPECT_NE(event_line(events, "done").find("status=2"), std::string::npos) << events;
    EXPECT_NE(failed.err.find("updctl loop: update failed: cannot connect to the server"), std::string::npos)
        << failed.err;

    // A watching loop: a pass event per pass, and done when stopped.
    write_file(state, "last_check_time 1000\nlast_run_time 1000\n");
    tooltest::RunningTool tool(loop_args(nginx.url("/app/"), "3600", {"--json"}));
    const bool passed = tooltest::wait_until([&] { return tool.out().find("\"pass\"") != std::string::npos; });
    ASSERT_TRUE(passed) << tool.out() << tool.err();
    tool.signal(SIGTERM);
    ASSERT_TRUE(tool.wait(5000)) << tool.out();
    EXPECT_EQ(tool.status(), 0) << tool.out() << tool.err();
    events = python_events(dir, tool.out());
    EXPECT_EQ(events.find("BAD"), std::string::npos) << events << tool.out();
    const std::vector<std::string> watching{"check", "checked", "pass", "done"};
    EXPECT_EQ(event_names(events), watching) << events;
    EXPECT_EQ(event_line(events, "pass"), "pass next_check=3601 outcome=\"up-to-date\"") << events;
    EXPECT_NE(event_line(events, "done").find("outcome=\"stopped\""), std::string::npos) << events;
}

// Under systemd, with standard output on the journal, a failure line of
// the log carries the error priority and the others the information one.
TEST_F(LoopOpsTest, FailureLinesAreErrorsOnTheJournal)
{
    updtest::Nginx nginx(www);
    const std::string refused = "http://127.0.0.1:" + std::to_string(updtest::free_port()) + "/app/";
    const struct {
        const char *label;
        std::string remote;
        int status;
        std::string line_start;  // after the prefix and the time stamp
        const char *prefix;
    } rows[] = {
        {"installs", nginx.url("/app/"), 0, "update installed: 2 fetched", "<6>"},
        {"fails", refused, 2, "update failed: cannot connect to the server", "<3>"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        unlink(state.c_str());
        const std::string out_path = dir.file(std::string("journal-") + row.label);
        const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(out_fd, 0);
        struct stat info;
        ASSERT_EQ(fstat(out_fd, &info), 0);
        const std::string stream =
            std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" + std::to_string(info.st_ino);
        std::vector<std::string> storage{UPDCTL_PATH};
        for (const auto &arg : loop_args(row.remote, "3600", {"--once"})) storage.push_back(arg);
        std::vector<char *> argv;
        for (auto &arg : storage) argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (dup2(out_fd, 1) < 0 || dup2(out_fd, 2) < 0) _exit(125);
            setenv("JOURNAL_STREAM", stream.c_str(), 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out_fd);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), row.status);
        const std::string journal = read_file(out_path);
        bool found = false;
        for (const std::string &line : lines_of(journal)) {
            EXPECT_EQ(line[0], '<') << line;
            const size_t stamp_end = line.find(' ');
            if (stamp_end != std::string::npos &&
                line.compare(stamp_end + 1, row.line_start.size(), row.line_start) == 0) {
                found = true;
                EXPECT_EQ(line.substr(0, 3), row.prefix) << line;
                EXPECT_EQ(line.substr(3, 2), "20") << line;
            }
        }
        EXPECT_TRUE(found) << journal;
    }
}

// --instance NAME: the configuration from the instance's file, the state
// in the instance's state directory, and 'updctl status' reading it there.
TEST_F(LoopOpsTest, InstanceTakesItsConfigurationAndState)
{
    updtest::Nginx nginx(www);
    const std::string config_dir = dir.file("etc"), state_dir = dir.file("var");
    ASSERT_EQ(mkdir(config_dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(state_dir.c_str(), 0755), 0);
    write_file(config_dir + "/app.conf", "remote = " + nginx.url("/app/") + "\nlocal = " + local +
                                             "\ninterval = 3600\n# one file for update, loop and status\n");
    setenv("UPDCTL_CONFIG_DIR", config_dir.c_str(), 1);
    setenv("UPDCTL_STATE_DIR", state_dir.c_str(), 1);
    const auto r = run_updctl({"loop", "--instance", "app", "--once"});
    const auto status = run_updctl({"status", "--instance", "app"});
    unsetenv("UPDCTL_CONFIG_DIR");
    unsetenv("UPDCTL_STATE_DIR");
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(read_tree(local), read_tree(src));
    EXPECT_NE(state_lines(state_dir + "/app.state")["last_outcome"].find(" updated"), std::string::npos)
        << updtest::read_or_empty(state_dir + "/app.state");
    EXPECT_EQ(status.status, 0) << status.describe();
    EXPECT_NE(status.out.find("last outcome: updated ("), std::string::npos) << status.out;
}

}  // namespace
