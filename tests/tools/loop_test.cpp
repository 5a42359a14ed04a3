// updctl loop: the interval, the state file across restarts, the log, and
// a clean stop on a signal.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <sstream>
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
    ASSERT_EQ(times.size(), 2u) << read_file(state);
    EXPECT_GE(times["last_check_time"], before);
    EXPECT_GE(times["last_run_time"], times["last_check_time"]);

    // A restart within the interval makes no check.
    const auto second = run_updctl(args);
    EXPECT_EQ(second.status, 1) << second.describe();
    EXPECT_NE(second.out.find("no check due"), std::string::npos) << second.out;
    EXPECT_EQ(count_lines_with(nginx.access_log(), "/app/versions.dat"), 1) << nginx.access_log();

    // A state whose last check is long past makes the check due again.
    write_file(state, "last_check_time 1000\nlast_run_time 1000\n");
    const auto third = run_updctl(args);
    EXPECT_EQ(third.status, 1) << third.describe();
    EXPECT_NE(third.out.find("already up to date"), std::string::npos) << third.out;
    EXPECT_EQ(count_lines_with(nginx.access_log(), "/app/versions.dat"), 2) << nginx.access_log();
    times = read_state(state);
    EXPECT_GE(times["last_check_time"], before);
    EXPECT_EQ(times["last_run_time"], 1000u) << "an up-to-date check is no completed pass";
}

TEST_F(LoopTest, FailureIsLoggedWithItsReason)
{
    const int port = updtest::free_port();
    auto args = loop_args("http://127.0.0.1:" + std::to_string(port) + "/app/", "60");
    args.push_back("--once");
    const auto r = run_updctl(args);
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_NE(r.out.find("update failed: cannot connect to the server (update result 10)"), std::string::npos) << r.out;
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
    write_file(state, "last_check_time soon\n");
    auto args = loop_args(nginx.url("/app/"), "3600");
    args.push_back("--once");
    const auto r = run_updctl(args);
    EXPECT_EQ(r.status, 0) << r.describe();
    EXPECT_NE(r.out.find("warning: " + state + ": cannot read the line"), std::string::npos) << r.out;
    EXPECT_EQ(read_state(state).size(), 2u) << read_file(state);
}

}  // namespace
