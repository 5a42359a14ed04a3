// What guards a check: the lock on its local directory against another
// check or run at work there, and a list that is either whole or empty when
// memory runs out, with each entry in a single small block.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "update/entries.h"
#include "update_helpers.h"

#if defined(__SANITIZE_ADDRESS__)
// From the address sanitizer's run-time library.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

using updtest::Host;
using updtest::PublishedTree;
using Names = std::vector<std::string>;

class CheckGuard : public testing::Test {
protected:
    CheckGuard() : tree(server_root.path()), nginx(server_root.path()) {}
    ~CheckGuard() override { upd::list_allocate = IN_malloc; }

    std::string local(const std::string &name) const { return local_dir.file(name); }
    std::string base() const { return nginx.url("/"); }
    size_t index_requests() const
    {
        const std::string log = nginx.access_log();
        size_t count = 0;
        for (size_t at = log.find("GET /versions.dat"); at != std::string::npos;
             at = log.find("GET /versions.dat", at + 1)) {
            ++count;
        }
        return count;
    }

    updtest::TempDir server_root;
    updtest::TempDir local_dir;
    PublishedTree tree;
    updtest::Nginx nginx;
};

// A lock on a directory taken through a descriptor of its own, as another
// process or session would hold it.
class ForeignLock {
public:
    explicit ForeignLock(const std::string &dir) : m_handle(open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {}
    ~ForeignLock() { close(m_handle); }
    bool take() { return m_handle >= 0 && flock(m_handle, LOCK_EX | LOCK_NB) == 0; }
    void drop() { flock(m_handle, LOCK_UN); }

private:
    int m_handle;
};

TEST_F(CheckGuard, DirectoryHeldElsewhereTurnsTheCheckAway)
{
    tree.add("a", "A");
    tree.publish();
    Host host(base(), local_dir.path());
    ASSERT_EQ(UpdCheckVer(host.s, host.location()), UPD_OK);
    ASSERT_EQ(host.listed(), Names({"+a"}));
    nginx.wait_access_log("GET /versions.dat");

    tree.clear();
    tree.add("b", "B");
    tree.publish();
    updtest::write_file(local("versions.dat"), "left by the holder");
    ForeignLock lock(local_dir.path());
    ASSERT_TRUE(lock.take());
    EXPECT_EQ(UpdCheckVer(host.s, host.location()), UPD_BUSY);
    EXPECT_EQ(UpdCheck(host.s), UPD_BUSY);
    // Nothing changed: the list, the holder's files, the server not asked.
    EXPECT_EQ(host.listed(), Names({"+a"}));
    EXPECT_EQ(updtest::read_or_empty(local("versions.dat")), "left by the holder");
    EXPECT_EQ(index_requests(), 1u);

    lock.drop();
    EXPECT_EQ(UpdCheckVer(host.s, host.location()), UPD_OK);
    EXPECT_EQ(host.listed(), Names({"+b"}));
    // The check holds the lock only while it works.
    EXPECT_TRUE(lock.take());
}

TEST_F(CheckGuard, SecondCheckWhileTheFirstDownloadsIsBusy)
{
    // The peer holds the first index until the second check has answered,
    // which no real server does on demand.
    const std::string index = "+ " + updtest::md5_hex("A") + " a 1\n";
    std::promise<void> asked;
    std::promise<void> answer;
    std::shared_future<void> go = answer.get_future().share();
    std::atomic<bool> first{true};
    updtest::ScriptedPeer peer([&](updtest::PeerConnection &c) {
        if (c.read_request().empty()) return;
        if (first.exchange(false)) {
            asked.set_value();
            go.wait();
        }
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(index.size()) + "\r\nConnection: close\r\n\r\n" +
               index);
    });
    Host one(peer.url("/"), local_dir.path());
    Host two(peer.url("/"), local_dir.path());
    std::future<int> checked = std::async(std::launch::async, [&] { return UpdCheckVer(one.s, one.location()); });
    if (asked.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
        EXPECT_EQ(UpdCheckVer(two.s, two.location()), UPD_BUSY);
        EXPECT_EQ(two.listed(), Names());
    } else {
        ADD_FAILURE() << "the first check never asked for its index";
    }
    answer.set_value();
    EXPECT_EQ(checked.get(), UPD_OK);
    EXPECT_EQ(one.listed(), Names({"+a"}));
    EXPECT_EQ(peer.connections(), 1);
    // Once the first is done, the second works.
    EXPECT_EQ(UpdCheckVer(two.s, two.location()), UPD_OK);
    EXPECT_EQ(two.listed(), Names({"+a"}));
}

TEST_F(CheckGuard, HolderRemovesTheWorkFilesAKilledRunLeft)
{
    tree.add("a", "A");
    tree.publish();
    updtest::write_file(local(".updwork"), "a.updpnd\nsub/b.gzip\n");
    updtest::write_file(local("a.updpnd"), "staged by a killed run");
    updtest::write_file(local("sub/b.gzip"), "downloaded by a killed run");
    updtest::write_file(local("sub/b"), "installed");
    Host host(base(), local_dir.path());
    EXPECT_EQ(UpdCheckVer(host.s, host.location()), UPD_OK);
    EXPECT_EQ(host.listed(), Names({"+a"}));
    EXPECT_EQ(updtest::files_under(local_dir.path()), Names({"sub/b"}));
}

// Fails every allocation of list blocks from the fail_at-th on.
int g_allocations;
int g_fail_at;
void *failing_allocate(size_t size)
{
    return ++g_allocations >= g_fail_at ? nullptr : IN_malloc(size);
}

TEST_F(CheckGuard, ListThatCannotBeHeldWholeIsEmpty)
{
    for (int i = 0; i < 8; ++i) tree.add("f" + std::to_string(i), "contents " + std::to_string(i));
    tree.publish();
    // The first block is the check's name set, the next ones its entries.
    for (int fail_at : {1, 2, 5, 9}) {
        SCOPED_TRACE(fail_at);
        Host host(base(), local_dir.path());
        upd::list_allocate = IN_malloc;
        ASSERT_EQ(UpdCheckVer(host.s, host.location()), UPD_OK);
        ASSERT_EQ(host.location()->file_count, 8);
        g_allocations = 0;
        g_fail_at = fail_at;
        upd::list_allocate = failing_allocate;
        EXPECT_EQ(UpdCheckVer(host.s, host.location()), UPD_NOTHING_TO_DO);
        EXPECT_EQ(UpdCheck(host.s), UPD_NOTHING_TO_DO);
        upd::list_allocate = IN_malloc;
        EXPECT_EQ(host.location()->files, nullptr);
        EXPECT_EQ(host.location()->file_count, 0);
        EXPECT_FALSE(updtest::path_exists(local("versions.dat")));
    }
}

// Bytes the heap has handed out and not taken back, with its own overhead
// per block where the allocator counts it.
size_t heap_in_use()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

TEST_F(CheckGuard, EachListedEntryIsOneSmallBlock)
{
    // Short names: with a block of its own, each name would cost a whole
    // minimal heap block beside the record.
    const int kLines = 50000;
    std::string index;
    for (int i = 0; i < kLines; ++i) index += "+ d n" + std::to_string(100000 + i) + " 1\n";
    tree.publish_raw(index);
    {
        Host warm(base(), local_dir.path());
        ASSERT_EQ(UpdCheckVer(warm.s, warm.location()), UPD_OK);
    }
    Host host(base(), local_dir.path());
    const size_t before = heap_in_use();
    ASSERT_EQ(UpdCheckVer(host.s, host.location()), UPD_OK);
    const size_t after = heap_in_use();
    ASSERT_EQ(host.location()->file_count, kLines);
    const size_t per_entry = (after - before) / kLines;
    const size_t name_size = strlen("n100000") + 1;
    EXPECT_LE(per_entry, sizeof(VerFileEntry) + name_size + 2 * sizeof(void *));
}

}  // namespace
