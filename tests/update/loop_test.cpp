// UpdLoop: when a check is due, and what each outcome does to the two times.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "update_helpers.h"

namespace {

using updtest::Host;
using updtest::PublishedTree;

class Loop : public testing::Test {
protected:
    Loop() : tree(server_root.path()), nginx(server_root.path()) {}

    std::string local(const std::string &name) const { return local_dir.file(name); }
    std::string base() const { return nginx.url("/"); }
    bool index_was_fetched() const { return nginx.access_log().find("/versions.dat") != std::string::npos; }

    // server_root stands before tree and nginx because members are built in declaration order and
    // both take its path.
    updtest::TempDir server_root;
    updtest::TempDir local_dir;
    PublishedTree tree;
    updtest::Nginx nginx;
};

TEST_F(Loop, NotDueDoesNothing)
{
    tree.add("a", "A");
    tree.publish();
    struct Case {
        const char *what;
        uint32_t interval;
        bool from_epoch;  // last check at 0 rather than some seconds ago
        uint32_t age;
    } cases[] = {
        // Not more than the interval; a few seconds of slack keep it so even
        // when the clock moves on during the test.
        {"600 seconds after the last check", 600, false, 600 - 5},
        {"just checked", 600, false, 0},
        {"interval longer than the time since the epoch", 0xfffffff0u, true, 0},
    };
    // All rows share local_dir and one access log, so the two checks after the loop speak for each
    // of them.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Host host(base(), local_dir.path());
        host.s->check_interval = c.interval;
        // For the epoch row the elapsed time is the clock reading itself, which has to stay below
        // 0xfffffff0 seconds for the check not to be due.
        const uint32_t last = c.from_epoch ? 0u : SysGetTimeStamp() - c.age;
        UpdSet(host.s, UPD_OPT_LAST_CHECK_TIME, last);
        // 77 is a marker far from any current clock reading, so a write to the run time shows.
        // UpdLoop answers UPD_OK here too; only the untouched times tell a check that was not due
        // from a finished pass.
        UpdSet(host.s, UPD_OPT_LAST_RUN_TIME, static_cast<uint32_t>(77));
        EXPECT_EQ(UpdLoop(host.s), UPD_OK);
        EXPECT_EQ(host.s->last_check_time, last);
        EXPECT_EQ(host.s->last_run_time, 77u);
    }
    EXPECT_FALSE(updtest::path_exists(local("a")));
    EXPECT_FALSE(index_was_fetched());
}

TEST_F(Loop, DueChecksAndInstalls)
{
    tree.add("a", "A");
    tree.publish();
    struct Case {
        const char *what;
        uint32_t interval;
        int64_t age;  // seconds since the last check; negative is the future
    } cases[] = {
        {"601 seconds after the last check", 600, 601},
        {"a last check in the future", 600, -1000},
        {"a last check far in the future", 600, -2000000000},
        {"interval 0, a second later", 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each row: in a shared one, the second row would find "a" installed
        // and have nothing to do.
        updtest::TempDir dir;
        Host host(base(), dir.path());
        host.s->check_interval = c.interval;
        const uint32_t now = SysGetTimeStamp();
        // Unsigned arithmetic wraps, so a negative age moves the time forward: -1000 casts to 2^32
        // - 1000, and subtracting that from now gives now + 1000.
        UpdSet(host.s, UPD_OPT_LAST_CHECK_TIME, static_cast<uint32_t>(now - static_cast<uint32_t>(c.age)));
        EXPECT_EQ(UpdLoop(host.s), UPD_OK);
        EXPECT_GE(host.s->last_check_time, now);
        EXPECT_GE(host.s->last_run_time, now);
        EXPECT_EQ(updtest::read_file(dir.file("a")), "A");
    }
}

TEST_F(Loop, NothingToDoLeavesTheRunTime)
{
    updtest::write_file(local("a"), "A");
    tree.add("a", "A");
    tree.publish();
    Host host(base(), local_dir.path());
    UpdSet(host.s, UPD_OPT_LAST_RUN_TIME, static_cast<uint32_t>(77));
    const uint32_t before = SysGetTimeStamp();
    EXPECT_EQ(UpdLoop(host.s), UPD_NOTHING_TO_DO);
    EXPECT_GE(host.s->last_check_time, before);
    EXPECT_EQ(host.s->last_run_time, 77u);
    // The request in the log shows that the answer came from a real check.
    EXPECT_TRUE(index_was_fetched());
}

TEST_F(Loop, FailedRunAnswersItsCode)
{
    updtest::write_file(local("a"), "old");
    // The index promises the digest of "new", but the payload unpacks to "not new". The local
    // "old" differs from the promise, so the check lists the file and the failure comes only in
    // the run.
    tree.line("+ " + updtest::md5_hex("new") + " a 3");
    tree.payload("a", updtest::gzip_bytes("not new"));
    tree.publish();
    Host host(base(), local_dir.path());
    host.s->check_interval = 600;
    UpdSet(host.s, UPD_OPT_LAST_RUN_TIME, static_cast<uint32_t>(77));
    const uint32_t before = SysGetTimeStamp();
    EXPECT_EQ(UpdLoop(host.s), UPD_BAD_DIGEST);
    // A failed run still moves the check time; that is what makes the second call, within 600
    // seconds, answer UPD_OK without trying again.
    EXPECT_GE(host.s->last_check_time, before);
    EXPECT_EQ(host.s->last_run_time, 77u);
    EXPECT_EQ(updtest::read_file(local("a")), "old");
    // The next check waits for the interval.
    EXPECT_EQ(UpdLoop(host.s), UPD_OK);
    EXPECT_EQ(updtest::read_file(local("a")), "old");
}

TEST_F(Loop, FailedCheckAnswersItsCode)
{
    // Nothing is expected to listen on a port just found free, so the connection fails.
    Host host(("http://127.0.0.1:" + std::to_string(updtest::free_port()) + "/").c_str(), local_dir.path());
    UpdSet(host.s, UPD_OPT_LAST_RUN_TIME, static_cast<uint32_t>(77));
    const uint32_t before = SysGetTimeStamp();
    EXPECT_EQ(UpdLoop(host.s), UPD_FETCH_CONNECT);
    EXPECT_GE(host.s->last_check_time, before);
    EXPECT_EQ(host.s->last_run_time, 77u);
    // Only what the failed index download left may be there.
    for (const std::string &f : updtest::files_under(local_dir.path())) EXPECT_EQ(f, "versions.dat");
}

TEST_F(Loop, NoLocationsCompletesAPass)
{
    // Set up without Host, which would add a location. A pass over no locations counts as
    // finished, not as nothing to do, so both times move; the session then has to be released by
    // hand.
    UpdSession *s = UpdInit();
    const uint32_t before = SysGetTimeStamp();
    EXPECT_EQ(UpdLoop(s), UPD_OK);
    EXPECT_GE(s->last_check_time, before);
    EXPECT_GE(s->last_run_time, before);
    UpdUninit(s);
}

}  // namespace
