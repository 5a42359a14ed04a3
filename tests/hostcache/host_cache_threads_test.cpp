// The host-name cache under look-ups from many threads at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/resolve.h"
#include "fake_resolver.h"
#include "upd/download.h"

using namespace hostcache_test;

namespace {

// Releases all waiting threads at once, so their first look-ups race.
class StartLine {
public:
    // Exactly n threads must arrive: with fewer, those waiting never wake. The count stays at zero
    // afterwards, so each race needs a new object.
    explicit StartLine(int n) : waiting_(n) {}
    void arrive_and_wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ == 0) {
            cv_.notify_all();
        } else {
            // The predicate guards against spurious wake-ups and is tested under the same mutex
            // that protects the count.
            cv_.wait(lock, [this] { return waiting_ == 0; });
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int waiting_;
};

class HostCacheThreads : public ::testing::Test {
protected:
    void SetUp() override { install(); }
    void TearDown() override { restore(); }
};

}  // namespace

// Uses resolve_server_address, which copies the address into the caller's own in_addr; the hostent
// that zq_gethostbyname returns on a hit is shared by all threads. Since each name has its own
// derived address, an answer meant for another thread shows up as wrong.
TEST_F(HostCacheThreads, EachThreadGetsTheAddressOfTheNameItAskedFor)
{
    const int kThreads = 12, kLookUps = 300;
    StartLine start(kThreads);
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Each thread starts 7 names after the previous one, so their ranges overlap: thread 3
            // at step 25 asks for (21 + 25) % 40, host6. Forty names against 20 places keep
            // entries being evicted.
            for (int i = 0; i < kLookUps; ++i) {
                // 40 names over all threads: hits, misses and evictions interleave.
                std::string name = "host" + std::to_string((t * 7 + i) % 40) + ".test";
                in_addr a;
                if (!upd::resolve_server_address(name.c_str(), &a)) {
                    ++failed;
                    continue;
                }
                if (std::string(reinterpret_cast<const char *>(&a), 4) != derived_address(name)) ++wrong;
            }
        });
    }
    // The list is read without a lock below, which is sound only once every thread has ended.
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(resolv.count, 20);
    int linked = 0;
    for (resolv_item *i = resolv.head; i; i = i->next) ++linked;
    EXPECT_EQ(linked, resolv.count);
}

TEST_F(HostCacheThreads, RacingFirstLookUpsSetTheMutexUpOnce)
{
    for (int round = 0; round < 30; ++round) {
        // Back to the uninitialised state, so that each round races the set-up again and not just
        // the look-ups.
        ASSERT_EQ(resolv_uninit(), 0);
        ASSERT_EQ(resolv.initialized, 0);
        const int kThreads = 6;
        StartLine start(kThreads);
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                std::string name = "first" + std::to_string(t);
                in_addr a;
                if (!upd::resolve_server_address(name.c_str(), &a)) ++failed;
                // Only tested for null: the record behind the pointer may be overwritten by
                // another thread's look-up.
                if (!zq_gethostbyname(name.c_str())) ++failed;
            });
        }
        for (std::thread &t : threads) t.join();
        EXPECT_EQ(failed.load(), 0);
        // A mutex set up twice while held would lose entries or deadlock; all six are there.
        EXPECT_EQ(resolv.count, kThreads) << "round " << round;
        EXPECT_EQ(resolv.initialized, 1);
    }
}

TEST_F(HostCacheThreads, ProxyLookUpsRunBesideCachedOnes)
{
    // TearDown calls restore() again, which just empties the cache and sets the same pointers.
    restore();  // the real system resolver, with names it answers from /etc/hosts
    const int kThreads = 8;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                in_addr a;
                int ok = (t % 2) ? upd::resolve_proxy_address("localhost", &a)
                                 : upd::resolve_server_address("localhost", &a);
                if (!ok || (ntohl(a.s_addr) >> 24) != 127u) ++failed;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
}
