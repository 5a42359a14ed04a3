// Views mapped and released from several threads at once: each release must
// find the length of its own view.
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform_fixture.h"
#include "upd/platform.h"

namespace {

// Four threads map and release files of their own 300 times each, so calls with different lengths
// overlap. Assertions stay out of the threads: a thread adds to the atomic count, which is checked
// once all have been joined.
TEST(MappedViewsThreads, ConcurrentMapAndRelease)
{
    upd_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const long page = sysconf(_SC_PAGESIZE);
    const int kThreads = 4;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it; the other captures are
        // references, valid until the joins at the end. With 4096-byte pages, thread 0 has 4103
        // bytes and thread 3 has 16391, so no length is a whole number of pages.
        threads.emplace_back([&, t]() {
            // Each thread's file has its own length and fill byte.
            const size_t length = static_cast<size_t>(page) * static_cast<size_t>(t + 1) + 7;
            const char fill = static_cast<char>('a' + t);
            const std::string path = dir / ("f" + std::to_string(t));
            if (!upd_test::write_file(path, std::string(length, fill))) {
                failures++;
                return;
            }
            int h = -1;
            if (!SysCreateFile(path.c_str(), "r", &h)) {
                failures++;
                return;
            }
            for (int i = 0; i < 300; ++i) {
                const char *view = static_cast<const char *>(SysMapViewMmapFile(h, 0, 0, 0));
                if (!view || view[0] != fill || view[length - 1] != fill) {
                    failures++;
                    break;
                }
                SysUnmapViewMmapFile(h, const_cast<char *>(view));
            }
            SysClose(h);
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
