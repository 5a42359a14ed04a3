// The bounds of one transfer, against nginx where it can produce the case
// and a scripted peer where no server does: a resumed target stays exactly
// as it was until a 206 continues it, the largest target allowed
// (UPD_TAG_MAX_SIZE) whatever delimits the body, and the low-speed limit
// (UPD_TAG_LOW_SPEED_LIMIT / _TIME) in the header and in the body.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "hostile/hostile_helpers.h"
#include "support/servers.h"
#include "upd/download.h"

namespace {

using namespace hostile;

class Bounds : public ::testing::Test {
protected:
    void SetUp() override { std::signal(SIGPIPE, SIG_DFL); }
    updtest::TempDir dir_;
    std::string target_ = dir_.file("target.bin");
};

std::string ten_digits(int times)
{
    std::string s;
    for (int i = 0; i < times; ++i) s += "0123456789";
    return s;
}

// ---- a resumed target until the server has answered ----

TEST_F(Bounds, ResumedFileIsUntouchedByAFailureBeforeA206)
{
    updtest::TempDir root;
    updtest::write_file(root.file("short.bin"), std::string(1000, 's'));
    updtest::Nginx nginx(root.path(), "location = /broken.bin { return 500; }\n");
    const std::string refused = "http://127.0.0.1:" + std::to_string(updtest::free_port()) + "/file.bin";

    struct Peer {
        const char *name;
        std::string url;
        int code;
    } peers[] = {
        {"nothing listens", refused, UPD_DL_CONNECT},
        {"404", nginx.url("/missing.bin"), UPD_DL_STATUS},
        {"500", nginx.url("/broken.bin"), UPD_DL_STATUS},
    };
    // Longer than the cut-back, shorter, and one cut-back plus 100.
    for (size_t size : {20000u, 5000u, 8196u}) {
        for (const Peer &peer : peers) {
            SCOPED_TRACE(std::string(peer.name) + ", file of " + std::to_string(size));
            const std::string before = updtest::random_bytes(size, 31);
            updtest::write_file(target_, before);
            Options options;
            options.resume = true;
            EXPECT_EQ(fetch(peer.url, target_, options), peer.code);
            EXPECT_TRUE(file_or_missing(target_) == before) << file_or_missing(target_).size() << " bytes left";
        }
    }
    // A file shorter than the offset asked for: nginx answers 416.
    const std::string before = updtest::random_bytes(20000, 32);
    updtest::write_file(target_, before);
    Options options;
    options.resume = true;
    EXPECT_EQ(fetch(nginx.url("/short.bin"), target_, options), UPD_DL_STATUS);
    EXPECT_TRUE(file_or_missing(target_) == before) << file_or_missing(target_).size() << " bytes left";
    EXPECT_NE(nginx.wait_access_log("\"GET /short.bin HTTP/1.1\" 416").find("\" 416 "), std::string::npos)
        << nginx.access_log();
}

// ---- the largest target allowed ----

// nginx: a file of known length, the same bytes chunked (echo) and the same
// bytes delimited by the close (echo without chunking).
const char kBodyLocations[] =
    "location = /chunked.bin { echo_duplicate 2000 \"0123456789\"; }\n"
    "location = /closed.bin { chunked_transfer_encoding off; echo_duplicate 2000 \"0123456789\"; }\n"
    "location = /ignores-range.bin { max_ranges 0; }\n";

TEST_F(Bounds, MaxSizeRefusesOrStopsEveryKindOfBody)
{
    updtest::TempDir root;
    const std::string whole = ten_digits(2000);
    updtest::write_file(root.file("file.bin"), whole);
    updtest::Nginx nginx(root.path(), kBodyLocations);

    struct Case {
        const char *path;
        uint64_t max_size;
        int code;
        std::string file;
    } cases[] = {
        // The length is known: refused before any of the body is written.
        {"/file.bin", 19999, UPD_DL_TOO_LARGE, ""},
        {"/file.bin", 20000, UPD_DL_OK, whole},
        // Chunked or delimited by the close: written up to the limit, then ended.
        {"/chunked.bin", 15000, UPD_DL_TOO_LARGE, whole.substr(0, 15000)},
        {"/chunked.bin", 20000, UPD_DL_OK, whole},
        {"/closed.bin", 15000, UPD_DL_TOO_LARGE, whole.substr(0, 15000)},
        {"/closed.bin", 20000, UPD_DL_OK, whole},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " with at most " + std::to_string(c.max_size));
        Options options;
        options.max_size = c.max_size;
        EXPECT_EQ(fetch(nginx.url(c.path), target_, options), c.code);
        const std::string file = file_or_missing(target_);
        EXPECT_TRUE(file == c.file) << file.size() << " bytes";
    }
}

TEST_F(Bounds, MaxSizeRefusesAResumedAnswerBeforeTouchingTheFile)
{
    updtest::TempDir root;
    const std::string payload = updtest::random_bytes(50000, 33);
    updtest::write_file(root.file("payload.bin"), payload);
    updtest::write_file(root.file("ignores-range.bin"), payload);
    updtest::Nginx nginx(root.path(), kBodyLocations);

    // A 206 whose range ends at 50000, and a 200 from a location that
    // ignores the range: both would make the target pass 40000 bytes.
    for (const char *path : {"/payload.bin", "/ignores-range.bin"}) {
        SCOPED_TRACE(path);
        const std::string before = payload.substr(0, 20000);
        updtest::write_file(target_, before);
        Options options;
        options.resume = true;
        options.max_size = 40000;
        EXPECT_EQ(fetch(nginx.url(path), target_, options), UPD_DL_TOO_LARGE);
        EXPECT_TRUE(file_or_missing(target_) == before) << file_or_missing(target_).size() << " bytes left";
        options.max_size = 50000;
        EXPECT_EQ(fetch(nginx.url(path), target_, options), UPD_DL_OK);
        EXPECT_TRUE(file_or_missing(target_) == payload);
    }
    const std::string log = nginx.wait_access_log("\"GET /ignores-range.bin HTTP/1.1\" 200");
    EXPECT_NE(log.find("\"GET /payload.bin HTTP/1.1\" 206"), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /ignores-range.bin HTTP/1.1\" 200"), std::string::npos) << log;
}

// ---- the low-speed limit ----

// A scripted peer that sends `fast` at once and then `crawled` a byte every
// 0.9 s (never silent for the idle limit), until the client goes.
Script crawl(const std::string &fast, const std::string &crawled)
{
    return [fast, crawled](PeerConnection &c) {
        if (c.read_request(kPeerPatienceMs).empty()) return;
        if (!fast.empty() && !c.send(fast)) return;
        for (char byte : crawled) {
            if (!c.send(std::string(1, byte))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(900));
        }
        c.wait_closed(kPeerPatienceMs);
    };
}

TEST_F(Bounds, ACrawlingPeerEndsAfterAShortLowSpeedWindow)
{
    const std::string crawled(60, 'c');
    struct Case {
        const char *name;
        std::string fast;
        std::string crawled;
        std::string kept;  // the bytes of crawled that are body
    } cases[] = {
        {"header", "HTTP/1.1 200 OK\r\nX-Slow: ", crawled, ""},
        {"body of known length", "HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n", crawled, crawled},
        {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3c\r\n", crawled, crawled},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        updtest::ScriptedPeer peer(crawl(c.fast, c.crawled));
        Options options;
        options.low_speed_time = 2;  // with the default of 1024 bytes
        EXPECT_EQ(fetch(peer.url("/file.bin"), target_, options), UPD_DL_RECEIVE);
        // Ended in the first windows: some of the crawled bytes at most.
        const std::string file = file_or_missing(target_);
        EXPECT_LT(file.size(), c.crawled.size());
        EXPECT_EQ(file, c.kept.substr(0, file.size()));
        EXPECT_EQ(peer.connections(), 1);
    }
}

TEST_F(Bounds, LowSpeedLimitAgainstARateLimitedNginx)
{
    updtest::TempDir root;
    const std::string big = updtest::random_bytes(256 * 1024, 34);
    const std::string small = updtest::random_bytes(4000, 35);
    updtest::write_file(root.file("fast/big.bin"), big);
    updtest::write_file(root.file("slow/small.bin"), small);
    // 64 KiB a second for four seconds; 200 bytes a second for twenty.
    updtest::Nginx nginx(root.path(), "location /fast/ { limit_rate 64k; }\nlocation /slow/ { limit_rate 200; }\n");

    Options options;
    options.low_speed_limit = 1024;
    options.low_speed_time = 1;
    // Every one-second window moves far more than 1024 bytes: never cut.
    EXPECT_EQ(fetch(nginx.url("/fast/big.bin"), target_, options), UPD_DL_OK);
    EXPECT_TRUE(file_or_missing(target_) == big);

    // At most about 650 bytes (header included) in each two-second window.
    options.low_speed_time = 2;
    EXPECT_EQ(fetch(nginx.url("/slow/small.bin"), target_, options), UPD_DL_RECEIVE);
    const std::string file = file_or_missing(target_);
    EXPECT_LT(file.size(), small.size());
    EXPECT_TRUE(file == small.substr(0, file.size()));
}

}  // namespace
