// Peers that fall silent, and peers that trickle. Without a progress callback
// the client has no one to ask whether to go on, so it ends the transfer
// itself after 60 seconds in which no byte arrived (result 10), keeping what
// came before; the idle limit alone does not cut off a peer that keeps
// sending, however slowly, but the low-speed limit (by default fewer than
// 1024 bytes in 60 seconds) does.
// Each row takes a minute or more; the rows run side by side under ctest -j.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ostream>
#include <string>
#include <thread>

#include "hostile/hostile_helpers.h"
#include "support/servers.h"
#include "upd/download.h"

namespace {

using namespace hostile;

// The peer stays silent for longer than the idle limit and the test's own margin.
constexpr int kSilenceMs = 110000;

struct SilentRow {
    std::string name;
    std::string sent_before_silence;
    std::string file;  // what the target holds afterwards
};

void PrintTo(const SilentRow &row, std::ostream *os)
{
    *os << row.name;
}

class SilentPeer : public ::testing::TestWithParam<SilentRow> {
protected:
    void SetUp() override { std::signal(SIGPIPE, SIG_DFL); }
};

TEST_P(SilentPeer, EndsAfterTheIdleLimit)
{
    const SilentRow &row = GetParam();
    updtest::TempDir dir;
    const std::string target = dir.file("target.bin");
    updtest::ScriptedPeer peer(silent_after(row.sent_before_silence, kSilenceMs));

    const auto start = std::chrono::steady_clock::now();
    const int code = fetch(peer.url("/file.bin"), target, Options());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(code, 10);
    EXPECT_EQ(file_or_missing(target), row.file);
    // Not cut off early (bytes came within the last minute at most once), and
    // not kept waiting on until the peer gave up.
    EXPECT_GE(seconds, 55.0);
    EXPECT_LT(seconds, 100.0);
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(peer.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SilentPeer,
    ::testing::Values(SilentRow{"never_answers", "", ""},
                      SilentRow{"silent_in_mid_header", "HTTP/1.1 200 OK\r\nContent-Len", ""},
                      SilentRow{"silent_in_mid_body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "hello"},
                      SilentRow{"silent_in_mid_chunk",
                                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nhello", "hello"}),
    [](const ::testing::TestParamInfo<SilentRow> &info) { return info.param.name; });

// Peers that keep sending, one byte a second, for longer than the idle
// limit: the limit counts silence only, so with the low-speed limit turned
// off these transfers complete.
struct TrickleRow {
    std::string name;
    std::string fast_before;  // sent at once
    std::string trickled;     // one byte a second
    std::string fast_after;   // sent at once after the trickle
    std::string file;
    int delay_ms = 1000;  // between the trickled bytes
};

void PrintTo(const TrickleRow &row, std::ostream *os)
{
    *os << row.name;
}

class TricklingPeer : public ::testing::TestWithParam<TrickleRow> {
protected:
    void SetUp() override { std::signal(SIGPIPE, SIG_DFL); }
};

TEST_P(TricklingPeer, IsNotCutOffWhileBytesKeepComing)
{
    const TrickleRow &row = GetParam();
    updtest::TempDir dir;
    const std::string target = dir.file("target.bin");
    updtest::ScriptedPeer peer([&row](PeerConnection &c) {
        if (c.read_request(kPeerPatienceMs).empty()) return;
        if (!row.fast_before.empty()) c.send(row.fast_before);
        c.send_slowly(row.trickled, row.delay_ms);
        if (!row.fast_after.empty()) c.send(row.fast_after);
        c.wait_closed(kPeerPatienceMs);
    });

    Options options;
    options.low_speed_time = 0;
    EXPECT_EQ(fetch(peer.url("/file.bin"), target, options), 0);
    EXPECT_EQ(file_or_missing(target), row.file);
    EXPECT_EQ(peer.connections(), 1);
}

const std::string kSlowBody = "0123456789012345678901234567890123456789012345678901234567890123456789";  // 70 bytes

INSTANTIATE_TEST_SUITE_P(
    Peers, TricklingPeer,
    ::testing::Values(
        TrickleRow{"header_over_seventy_seconds", "",
                   "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Slow: abcdefghijklmnopqrstuvwxyz0123456\r\n\r\n", "hello",
                   "hello"},
        TrickleRow{"body_over_seventy_seconds", "HTTP/1.1 200 OK\r\nContent-Length: 70\r\n\r\n", kSlowBody, "",
                   kSlowBody},
        TrickleRow{"chunked_body_over_seventy_seconds", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                   "46\r\n" + kSlowBody + "\r\n0\r\n\r\n", "", kSlowBody},
        // Three bytes 45 s apart: never a minute of silence, so no cut-off
        // however few bytes a minute brings.
        TrickleRow{"body_byte_every_45_seconds", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", "abc", "", "abc",
                   45000}),
    [](const ::testing::TestParamInfo<TrickleRow> &info) { return info.param.name; });

// The same kind of peer, a byte every 0.9 s for longer than two minutes,
// with the library's own low-speed limit: the first window of 60 seconds
// brings far fewer than 1024 bytes, so the transfer ends there with 10,
// keeping what came.
struct CrawlRow {
    std::string name;
    std::string fast_before;
    std::string crawled;  // a byte every 0.9 s
    bool body;            // the crawled bytes are body bytes, kept in the target
};

void PrintTo(const CrawlRow &row, std::ostream *os)
{
    *os << row.name;
}

class CrawlingPeer : public ::testing::TestWithParam<CrawlRow> {
protected:
    void SetUp() override { std::signal(SIGPIPE, SIG_DFL); }
};

TEST_P(CrawlingPeer, EndsAfterTheDefaultLowSpeedWindow)
{
    const CrawlRow &row = GetParam();
    updtest::TempDir dir;
    const std::string target = dir.file("target.bin");
    std::atomic<bool> stop{false};
    updtest::ScriptedPeer peer([&row, &stop](PeerConnection &c) {
        if (c.read_request(kPeerPatienceMs).empty()) return;
        if (!row.fast_before.empty()) c.send(row.fast_before);
        for (size_t i = 0; i < row.crawled.size() && !stop.load(); ++i) {
            if (!c.send(row.crawled.substr(i, 1))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(900));
        }
    });

    const auto start = std::chrono::steady_clock::now();
    const int code = fetch(peer.url("/file.bin"), target, Options());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;

    EXPECT_EQ(code, 10);
    // Cut at the end of the first window, long before the peer was done.
    EXPECT_GE(seconds, 55.0);
    EXPECT_LT(seconds, 100.0);
    const std::string file = file_or_missing(target);
    if (row.body) {
        EXPECT_GT(file.size(), 0u);
        EXPECT_LT(file.size(), row.crawled.size());
        EXPECT_EQ(file, row.crawled.substr(0, file.size()));
    } else {
        EXPECT_EQ(file, "");
    }
    EXPECT_EQ(peer.connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, CrawlingPeer,
    ::testing::Values(CrawlRow{"header", "HTTP/1.1 200 OK\r\nX-Slow: ", std::string(200, 'h'), false},
                      CrawlRow{"body", "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n", std::string(200, 'b'), true}),
    [](const ::testing::TestParamInfo<CrawlRow> &info) { return info.param.name; });

}  // namespace
