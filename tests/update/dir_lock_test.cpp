// The exclusive lock on a local directory: held against other holders in
// this process and in others, never waited for, and gone with its process.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "update/dir_lock.h"

namespace {

using upd::DirLocks;
using upd::UpdCode;

class DirLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/upd_dir_lock_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        other = dir + "/other";
        ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    }
    void TearDown() override
    {
        rmdir(other.c_str());
        rmdir(dir.c_str());
    }
    std::string dir;
    std::string other;
};

TEST_F(DirLock, SecondHolderIsRefusedUntilTheFirstReleases)
{
    DirLocks first;
    ASSERT_EQ(first.hold(dir.c_str()), UpdCode::kOk);
    {
        DirLocks second;
        EXPECT_EQ(second.hold(dir.c_str()), UpdCode::kBusy);
        // The same directory under another name is the same directory.
        EXPECT_EQ(second.hold((dir + "/other/..").c_str()), UpdCode::kBusy);
        // Another directory is free.
        EXPECT_EQ(second.hold(other.c_str()), UpdCode::kOk);
    }
    // One holder may name its directory twice.
    EXPECT_EQ(first.hold((dir + "/").c_str()), UpdCode::kOk);
    first.release();
    DirLocks third;
    EXPECT_EQ(third.hold(dir.c_str()), UpdCode::kOk);
}

TEST_F(DirLock, AnotherProcessHoldsItUntilItDies)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DirLocks held;
        const char answer = held.hold(dir.c_str()) == UpdCode::kOk ? 'y' : 'n';
        if (write(ready[1], &answer, 1) != 1) _exit(1);
        pause();  // killed below, without a chance to release anything
        _exit(0);
    }
    close(ready[1]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    ASSERT_EQ(answer, 'y');

    DirLocks mine;
    EXPECT_EQ(mine.hold(dir.c_str()), UpdCode::kBusy);

    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(mine.hold(dir.c_str()), UpdCode::kOk);
}

TEST_F(DirLock, MissingDirectoryIsNotLockedAndNotRefused)
{
    DirLocks locks;
    EXPECT_EQ(locks.hold((dir + "/missing").c_str()), UpdCode::kOk);
    EXPECT_EQ(locks.hold(nullptr), UpdCode::kOk);
    EXPECT_EQ(locks.hold(""), UpdCode::kOk);
}

}  // namespace
