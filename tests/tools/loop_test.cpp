// updctl loop: the interval, the state file across restarts, the log, and
// a clean stop on a signal.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <sstream>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include "support/servers.h"
#include "tool_fixture.h"
#include "tree_helpers.h"

using tooltest::count_lines_with;
using tooltest::read_tree;
using tooltest::run_updctl;
using tooltest::wait_for_path;
using tooltest::wait_until;
using updtest::path_exists;
using updtest::read_file;
using updtest::write_file;

namespace {

class LoopTest : public tooltest::ToolTest {
protected:
    std::string state = dir.file("state/loop.state");

    void SetUp() override
    {
        write_file(src + "/a.txt", "alpha\n");
        write_file(src + "/sub/b.txt", "beta\n");
        ASSERT_NO_FATAL_FAILURE(publish(src, "app"));
        tooltest::make_parent_directories(state);
    }

    std::vector<std::string> loop_args(const std::string &remote, const std::string &interval)
    {
        return {"loop", "--remote", remote, "--local", local, "--interval", interval, "--state", state};
    }
};

// The two times of a state file.
std::map<std::string, unsigned long> read_state(const std::string &path)
{
    std::map<std::string, unsigned long> values;
    std::istringstream in(read_file(path));
    std::string key;
    unsigned long value;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (fields >> key >> value) values[key] = value;
    }
    return values;
}

TEST_F(LoopTest, OnceKeepsItsRhythmAcrossRestartsThroughTheStateFile)
{
    updtest::Nginx nginx(www);
    auto args = loop_args(nginx.url("/app/"), "3600");
    args.push_back("--once");

    const unsigned long before = static_cast<unsigned long>(time(nullptr));
    const auto first = run_updctl(args);
    ASSERT_EQ(first.status, 0) << first.describe();
    EXPECT_NE(first.out.find("update installed: 2 fetched, 0 removed"), std::string::npos) << first.out;
    EXPECT_EQ(read_tree(local), read_tree(src));
    auto times = read_state(state);
    EXPECT_EQ(times.size(), 3u) << read_file(state);
    EXPECT_GE(times["last_check_time"], before);
    EXPECT_GE(times["last_run_time"], times["last_check_time"]);
    EXPECT_NE(read_file(state).find(" updated\n"), std::string::npos) << read_file(state);

    // A restart within the interval makes no check: a success, or 1 with
    // --exit-code.
    auto exit_code_args = args;
    exit_code_args.push_back("--exit-code");
    for (const auto &run_args : {args, exit_code_args}) {
        const auto second = run_updctl(run_args);
        EXPECT_EQ(second.status, run_args.size() == args.size() ? 0 : 1) << second.describe();
        EXPECT_NE(second.out.find("no check due"), std::string::npos) << second.out;
    }
    EXPECT_EQ(count_lines_with(nginx.access_log(), "/app/versions.dat"), 1) << nginx.access_log();

    // A state whose last check is long past makes the check due again; an
    // up-to-date copy is a success, or 1 with --exit-code.
    write_file(state, "last_check_time 1000\nlast_run_time 1000\n");
    const auto third = run_updctl(args);
    EXPECT_EQ(third.status, 0) << third.describe();
    EXPECT_NE(third.out.find("already up to date"), std::string::npos) << third.out;
    EXPECT_EQ(count_lines_with(nginx.access_log(), "/app/versions.dat"), 2) << nginx.access_log();
    times = read_state(state);
    EXPECT_GE(times["last_check_time"], before);
    EXPECT_EQ(times["last_run_time"], 1000u) << "an up-to-date check is no completed pass";
    write_file(state, "last_check_time 1000\nlast_run_time 1000\n");
    const auto fourth = run_updctl(exit_code_args);
    EXPECT_EQ(fourth.status, 1) << fourth.describe();
    EXPECT_NE(fourth.out.find("already up to date"), std::string::npos) << fourth.out;
    EXPECT_EQ(count_lines_with(nginx.access_log(), "/app/versions.dat"), 3) << nginx.access_log();
}

TEST_F(LoopTest, FailureIsLoggedWithItsReason)
{
    const int port = updtest::free_port();
    auto args = loop_args("http://127.0.0.1:" + std::to_string(port) + "/app/", "60");
    args.push_back("--once");
    const auto r = run_updctl(args);
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_NE(r.out.find("update failed: cannot connect to the server: Connection refused (update result 10)"),
              std::string::npos)
        << r.out;
    // The failed check is recorded, so a restart waits for the interval.
    EXPECT_EQ(read_state(state)["last_run_time"], 0u) << read_file(state);
    EXPECT_GT(read_state(state)["last_check_time"], 0u) << read_file(state);
}

TEST_F(LoopTest, RunsUntilASignalAndStopsCleanly)
{
    updtest::Nginx nginx(www);
    // Interval 1: a check every two seconds; the calls in between find
    // nothing due, which is where the signal will find the loop.
    tooltest::RunningTool tool(loop_args(nginx.url("/app/"), "1"));
    const bool checked_twice = wait_until([&] { return tool.out().find("already up to date") != std::string::npos; });
    ASSERT_TRUE(checked_twice) << tool.out() << tool.err();
    EXPECT_EQ(read_tree(local), read_tree(src));
    EXPECT_TRUE(path_exists(state));

    tool.signal(SIGTERM);
    ASSERT_TRUE(tool.wait(5000)) << "still running 5 s after SIGTERM\n" << tool.out();
    EXPECT_EQ(tool.status(), 0) << tool.out() << tool.err();
    const std::string log = tool.out();
    EXPECT_NE(log.find("update installed: 2 fetched, 0 removed"), std::string::npos) << log;
    EXPECT_LT(log.find("update installed"), log.find("already up to date")) << log;
    EXPECT_NE(log.find("stopped by SIGTERM"), std::string::npos) << log;
    // Every line is time-stamped.
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) EXPECT_EQ(line.substr(0, 2), "20") << line;
}

// A watching loop that meets another update of its directory says so and
// outlives it: once the other holder is gone, the next due check updates.
TEST_F(LoopTest, BusyDirectoryIsRetriedWhenTheNextCheckIsDue)
{
    updtest::Nginx nginx(www);
    ASSERT_EQ(mkdir(local.c_str(), 0755), 0);
    const int held = open(local.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    tooltest::RunningTool tool(loop_args(nginx.url("/app/"), "1"));
    const bool said = wait_until([&] { return tool.out().find("another update of") != std::string::npos; });
    ASSERT_TRUE(said) << tool.out() << tool.err();
    EXPECT_FALSE(tool.wait(2500)) << "the loop ended on a busy directory\n" << tool.out() << tool.err();
    EXPECT_FALSE(path_exists(local + "/a.txt"));

    close(held);
    const bool updated =
        wait_until([&] { return tool.out().find("update installed: 2 fetched") != std::string::npos; });
    ASSERT_TRUE(updated) << tool.out() << tool.err();
    EXPECT_EQ(read_tree(local), read_tree(src));
    tool.signal(SIGTERM);
    ASSERT_TRUE(tool.wait(5000)) << tool.out();
    EXPECT_EQ(tool.status(), 0) << tool.out() << tool.err();
}

// Inside UpdLoop the check and the run cannot be told apart from outside;
// the first progress report marks the run, where a signal must cancel the
// transfer (nothing installed, nothing staged left) instead of ending the
// process at once.
TEST_F(LoopTest, SignalDuringATransferCancelsItCleanly)
{
    write_file(src + "/big.bin", updtest::random_bytes(4 * 1024 * 1024, 9));
    ASSERT_EQ(run_updctl({"publish", src, www + "/app"}).status, 0);
    updtest::Nginx nginx(www, "limit_rate 64k;");
    tooltest::RunningTool tool(loop_args(nginx.url("/app/"), "3600"));
    const bool receiving = wait_for_path(local + "/big.bin.gzip");
    ASSERT_TRUE(receiving) << tool.out() << tool.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tool.signal(SIGINT);
    ASSERT_TRUE(tool.wait(5000)) << "still running 5 s after SIGINT\n" << tool.out() << tool.err();
    EXPECT_EQ(tool.status(), 0) << tool.out() << tool.err();
    const std::string log = tool.out();
    EXPECT_NE(log.find("cancelled; nothing was installed"), std::string::npos) << log << tool.err();
    EXPECT_NE(log.find("stopped by SIGINT"), std::string::npos) << log;
    for (const auto &entry : read_tree(local)) ADD_FAILURE() << "left in the local directory: " << entry.first;
    auto times = read_state(state);
    EXPECT_GT(times["last_check_time"], 0u) << read_file(state);
    EXPECT_EQ(times["last_run_time"], 0u) << read_file(state);
}

TEST_F(LoopTest, DamagedStateFileIsReportedAndReplaced)
{
    updtest::Nginx nginx(www);
    // A state file is a few lines; one far longer is not read to its end
    // (here its times would make the check not due).
    const std::string now = std::to_string(time(nullptr));
    std::string long_file = "last_check_time " + now + "\nlast_run_time " + now + "\n";
    while (long_file.size() <= 64 * 1024) long_file += "# a comment line that makes the file grow\n";
    const struct {
        std::string content;
        std::string warning;
    } cases[] = {
        // The first check installs, the second finds the tree up to date:
        // both exit 0.
        {"last_check_time soon\n", "warning: " + state + ": cannot read the line"},
        {long_file, "warning: " + state + " is larger than 64 KiB; starting afresh"},
    };
    auto args = loop_args(nginx.url("/app/"), "3600");
    args.push_back("--once");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.warning);
        write_file(state, c.content);
        const auto r = run_updctl(args);
        EXPECT_EQ(r.status, 0) << r.describe();
        EXPECT_NE(r.out.find(c.warning), std::string::npos) << r.out;
        EXPECT_EQ(read_state(state).size(), 3u) << read_file(state);
        EXPECT_LT(read_file(state).size(), 200u) << "the state was not replaced";
    }
}

// The state file must be a regular file: /dev/zero would be read without
// end, a FIFO would block before the first check, and none of them may be
// replaced by the state. They are refused before any check. (/dev/zero is
// named through a link of the test's own: a faulty loop that saved its
// state over the path would replace the link, never the device.)
TEST_F(LoopTest, StateThatIsNoRegularFileIsRefused)
{
    updtest::Nginx nginx(www);
    const std::string fifo = dir.file("state/fifo"), folder = dir.file("state/folder"),
                      link = dir.file("state/link-to-zero");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(symlink("/dev/zero", link.c_str()), 0);
    const struct {
        std::string path;
        mode_t type;  // what stays there
    } cases[] = {{link, S_IFLNK}, {fifo, S_IFIFO}, {folder, S_IFDIR}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = run_updctl(
            {"loop", "--remote", nginx.url("/app/"), "--local", local, "--interval", "0", "--state", c.path, "--once"},
            30);
        EXPECT_FALSE(r.timed_out) << r.describe();
        EXPECT_EQ(r.status, 64) << r.describe();
        EXPECT_NE(r.err.find("--state: " + c.path + " is not a regular file"), std::string::npos) << r.err;
        struct stat info;
        ASSERT_EQ(lstat(c.path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & S_IFMT, c.type);
    }
    EXPECT_EQ(count_lines_with(nginx.access_log(), "/app/versions.dat"), 0) << nginx.access_log();
    EXPECT_FALSE(path_exists(local)) << "a refused loop touched the local directory";
}

}  // namespace
