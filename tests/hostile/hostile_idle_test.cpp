// Peers that fall silent. Without a progress callback the client has no one
// to ask whether to go on, so it ends the transfer itself after 60 seconds in
// which no byte arrived (result 10), keeping what came before. Each row takes
// about a minute; the rows run side by side under ctest -j.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ostream>
#include <string>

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

void PrintTo(const SilentRow &row, std::ostream *os) { *os << row.name; }

class SilentPeer : public ::testing::TestWithParam<SilentRow> {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_DFL); }
};

TEST_P(SilentPeer, EndsAfterTheIdleLimit) {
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

}  // namespace
