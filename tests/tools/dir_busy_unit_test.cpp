// Who holds a local directory's lock, and --wait.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>

#include "dir_busy.h"
#include "options.h"

namespace {

TEST(LockHolder, FindsTheFlockOfTheDeviceAndInode)
{
    // Device fd:01 (major 253, minor 1), inode 1234567.
    const struct {
        const char *label;
        std::string locks;
        long pid;
    } cases[] = {
        {"the holder", "1: FLOCK  ADVISORY  WRITE 4242 fd:01:1234567 0 EOF\n", 4242},
        {"among others",
         "1: POSIX  ADVISORY  WRITE 11 fd:01:1234567 0 EOF\n"
         "2: FLOCK  ADVISORY  WRITE 12 fd:01:7654321 0 EOF\n"
         "3: FLOCK  ADVISORY  WRITE 13 fd:02:1234567 0 EOF\n"
         "4: FLOCK  ADVISORY  WRITE 14 fe:01:1234567 0 EOF\n"
         "5: FLOCK  ADVISORY  WRITE 15 fd:01:1234567 0 EOF\n",
         15},
        {"a waiter holds nothing", "1: -> FLOCK  ADVISORY  WRITE 21 fd:01:1234567 0 EOF\n", 0},
        {"a read lock of another kind", "1: OFDLCK ADVISORY  READ  -1 fd:01:1234567 0 EOF\n", 0},
        {"a line cut by the bound", "1: FLOCK  ADVISORY  WRITE 31 fd:01:1234567 0 E", 0},
        {"nothing", "", 0},
        {"garbage", "x: y\n\n\n1:\n", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(updctl::lock_holder_in(c.locks, 0xfd, 0x01, 1234567), c.pid) << c.label;
}

class BusyDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/dir_busy_unit.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = std::string(pattern) + "/";
    }
    void TearDown() override { rmdir(dir.c_str()); }
    std::string dir;
};

// The library's lock is an flock of the directory itself: one taken here
// names this process.
TEST_F(BusyDir, TheHolderOfARealLockIsNamed)
{
    EXPECT_EQ(updctl::lock_holder(dir), 0);
    EXPECT_EQ(updctl::busy_message({dir}), "another update of " + dir + " is running");
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(updctl::lock_holder(dir), getpid());
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(updctl::busy_message({dir}), "another update of " + dir + " is running (pid " + pid + ")");
    // The first directory with a holder is the one named.
    EXPECT_EQ(updctl::busy_message({"/nonexistent/", dir}),
              "another update of " + dir + " is running (pid " + pid + ")");
    close(fd);
    EXPECT_EQ(updctl::lock_holder(dir), 0);
}

TEST(WaitOption, WithoutWithAndWithSeconds)
{
    const struct {
        std::vector<std::string> argv;
        bool valid, wait, forever;
        uint32_t seconds;
    } cases[] = {
        {{}, true, false, true, 0},
        {{"--wait"}, true, true, true, 0},
        {{"--wait", "30"}, true, true, false, 30},
        {{"--wait=0"}, true, true, false, 0},
        {{"--wait=7"}, true, true, false, 7},
        {{"--wait=x"}, false, false, false, 0},
        {{"--wait=1.5"}, false, false, false, 0},
        {{"--wait=12345678901"}, false, false, false, 0},
    };
    for (const auto &c : cases) {
        std::vector<std::string> words{"update"};
        words.insert(words.end(), c.argv.begin(), c.argv.end());
        std::vector<char *> argv;
        for (std::string &word : words) argv.push_back(&word[0]);
        updctl::ParsedArgs args;
        std::string error;
        ASSERT_TRUE(
            updctl::parse_args(static_cast<int>(argv.size()), argv.data(), {{"wait", false, false, true}}, args, error))
            << error;
        updctl::WaitOption option;
        EXPECT_EQ(updctl::read_wait_option(args, option, error), c.valid) << testing::PrintToString(c.argv);
        if (!c.valid) {
            EXPECT_NE(error.find("--wait"), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(option.wait, c.wait) << testing::PrintToString(c.argv);
        if (!c.wait) continue;
        EXPECT_EQ(option.forever, c.forever) << testing::PrintToString(c.argv);
        EXPECT_EQ(option.seconds, c.seconds) << testing::PrintToString(c.argv);
    }
}

TEST(WaitOption, TheWaitEndsWithoutWaitAndAtTheLimit)
{
    const double now = updctl::monotonic_seconds();
    updctl::WaitOption none;
    EXPECT_FALSE(updctl::wait_while_busy(none, now));
    updctl::WaitOption limited;
    limited.wait = true;
    limited.forever = false;
    limited.seconds = 5;
    EXPECT_FALSE(updctl::wait_while_busy(limited, now - 6)) << "past the limit";
    EXPECT_TRUE(updctl::wait_while_busy(limited, now)) << "within the limit";
    updctl::WaitOption forever;
    forever.wait = true;
    EXPECT_TRUE(updctl::wait_while_busy(forever, now - 1e6));
}

}  // namespace
