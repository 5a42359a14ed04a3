// One update at a time per local directory: update and check name the
// holder of the directory's lock and fail at once, or wait for it with
// --wait.  The lock is the library's (an flock of the directory itself), so
// the test can hold it from its own process, or let a slow update hold it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/servers.h"
#include "tool_fixture.h"
#include "tree_helpers.h"

using tooltest::read_tree;
using tooltest::run_updctl;
using updtest::path_exists;
using updtest::write_file;

namespace {

// Holds the directory's flock as the library does, until released.
class HeldLock {
public:
    explicit HeldLock(const std::string &dir) : m_fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (m_fd < 0 || flock(m_fd, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("cannot lock " + dir);
    }
    ~HeldLock() { release(); }
    void release()
    {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

class BusyTest : public tooltest::ToolTest {
protected:
    void SetUp() override
    {
        write_file(src + "/a.txt", "alpha\n");
        write_file(src + "/sub/b.txt", "beta\n");
        publish(src, "app");
        ASSERT_EQ(mkdir(local.c_str(), 0755), 0);
    }
    std::vector<std::string> args(const char *command, const updtest::Nginx &nginx,
                                  const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> all{command, "--remote", nginx.url("/app/"), "--local", local};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
};

TEST_F(BusyTest, ABusyDirectoryIsRefusedAtOnceWithTheHolder)
{
    updtest::Nginx nginx(www);
    HeldLock lock(local);
    const std::string message = "another update of " + local + "/ is running (pid " + std::to_string(getpid()) + ")";
    for (const char *command : {"update", "check"}) {
        SCOPED_TRACE(command);
        const auto r = run_updctl(args(command, nginx));
        EXPECT_EQ(r.status, 2) << r.describe();
        EXPECT_NE(r.err.find("updctl " + std::string(command) + ": " + message + "\n"), std::string::npos)
            << r.describe();
        EXPECT_EQ(r.out.find("waiting"), std::string::npos) << r.describe();
        EXPECT_TRUE(read_tree(local).empty()) << tooltest::tree_listing(read_tree(local));
    }
    // --json says it as an event too, and ends with a "busy" outcome.
    const auto r = run_updctl(args("update", nginx, {"--json"}));
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_NE(r.out.find("\"event\":\"busy\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"pid\":" + std::to_string(getpid())), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"outcome\":\"busy\""), std::string::npos) << r.out;
}

// --wait SECONDS gives up when the limit passes: the waiting line once,
// then the busy message; it waited at least the limit.
TEST_F(BusyTest, WaitWithALimitGivesUp)
{
    updtest::Nginx nginx(www);
    HeldLock lock(local);
    for (const char *command : {"update", "check"}) {
        for (const std::vector<std::string> &wait : {std::vector<std::string>{"--wait", "1"}, {"--wait=1"}}) {
            SCOPED_TRACE(std::string(command) + " " + testing::PrintToString(wait));
            const auto started = std::chrono::steady_clock::now();
            const auto r = run_updctl(args(command, nginx, wait));
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            EXPECT_EQ(r.status, 2) << r.describe();
            EXPECT_GE(seconds, 1.0) << r.describe();
            const std::string waiting =
                "waiting for another update of " + local + "/ (pid " + std::to_string(getpid()) + ")\n";
            EXPECT_NE(r.out.find(waiting), std::string::npos) << r.describe();
            EXPECT_EQ(r.out.find(waiting), r.out.rfind(waiting)) << "said more than once\n" << r.out;
            EXPECT_NE(r.err.find("another update of " + local + "/ is running (pid "), std::string::npos)
                << r.describe();
            EXPECT_TRUE(read_tree(local).empty()) << tooltest::tree_listing(read_tree(local));
        }
    }
}

// --wait without a limit goes on once the lock is released, and installs.
TEST_F(BusyTest, WaitProceedsWhenTheLockIsReleased)
{
    updtest::Nginx nginx(www);
    HeldLock lock(local);
    tooltest::RunningTool tool(args("update", nginx, {"--wait"}));
    ASSERT_TRUE(tooltest::wait_until([&] {
        return tool.out().find("waiting for another update") != std::string::npos;
    })) << tool.out()
        << tool.err();
    EXPECT_EQ(nginx.access_log().find("/app/versions.dat"), std::string::npos) << "fetched while the lock was held";
    lock.release();
    ASSERT_TRUE(tool.wait(30000)) << tool.out() << tool.err();
    EXPECT_EQ(tool.status(), 0) << tool.out() << tool.err();
    EXPECT_NE(tool.out().find("updated: 2 installed"), std::string::npos) << tool.out();
    EXPECT_EQ(read_tree(local), read_tree(src));
}

// A signal ends the wait: nothing was installed.
TEST_F(BusyTest, ASignalEndsTheWait)
{
    updtest::Nginx nginx(www);
    HeldLock lock(local);
    tooltest::RunningTool tool(args("update", nginx, {"--wait"}));
    ASSERT_TRUE(tooltest::wait_until([&] {
        return tool.out().find("waiting for another update") != std::string::npos;
    })) << tool.out()
        << tool.err();
    tool.signal(SIGTERM);
    ASSERT_TRUE(tool.wait(5000)) << "still waiting 5 s after SIGTERM\n" << tool.out() << tool.err();
    EXPECT_EQ(tool.status(), 130) << tool.out() << tool.err();
    EXPECT_TRUE(read_tree(local).empty()) << tooltest::tree_listing(read_tree(local));
}

// Two real runs: the first holds the directory while a slow server feeds
// it; a second one refused names it, one with --wait goes on after it and
// finds the tree up to date; the first installs correctly.
TEST_F(BusyTest, TwoConcurrentRuns)
{
    write_file(src + "/big.bin", updtest::random_bytes(384 * 1024, 5));
    publish(src, "app");
    updtest::Nginx nginx(www, "limit_rate 128k;");
    tooltest::RunningTool first(args("update", nginx));
    ASSERT_TRUE(tooltest::wait_for_path(local + "/big.bin.gzip")) << first.out() << first.err();

    const auto refused = run_updctl(args("update", nginx));
    EXPECT_EQ(refused.status, 2) << refused.describe();
    EXPECT_NE(refused.err.find("another update of " + local + "/ is running (pid "), std::string::npos)
        << refused.describe();

    const auto waited = run_updctl(args("update", nginx, {"--wait", "120"}));
    ASSERT_TRUE(first.wait(60000)) << first.out() << first.err();
    EXPECT_EQ(first.status(), 0) << first.out() << first.err();
    EXPECT_EQ(waited.status, 0) << waited.describe();
    EXPECT_NE(waited.out.find("waiting for another update of " + local + "/ (pid "), std::string::npos)
        << waited.describe();
    EXPECT_NE(waited.out.find("already up to date"), std::string::npos) << waited.describe();
    EXPECT_EQ(read_tree(local), read_tree(src));
}

}  // namespace
