// Misbehaving peers against httpgetfile, one table row per peer: what the
// peer sends, the result code the transfer must end with and the exact bytes
// the target file must hold afterwards. A truncated or corrupted body must
// never be reported as complete, a proxy's credentials must never reach the
// origin server, and no peer may crash the client, overrun a buffer or make
// it hang.
#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "hostile/hostile_helpers.h"
#include "hostile/hostile_rows.h"
#include "support/servers.h"
#include "upd/download.h"

namespace {

using namespace hostile;

class HostilePeer : public ::testing::TestWithParam<Row> {
protected:
    // A send on a connection the peer has closed must not end the process.
    void SetUp() override { std::signal(SIGPIPE, SIG_DFL); }
};

TEST_P(HostilePeer, EndsWithItsCodeAndFile)
{
    const Row &row = GetParam();
    const RunResult r = run_row(row);

    EXPECT_TRUE(outcome_matches(row, r)) << "code " << r.code << " (expected " << row.expected.code
                                         << ")\nfile:     " << printable(r.file)
                                         << "\nexpected: " << printable(row.expected.file);
    EXPECT_LT(r.seconds, kOrdinaryLimitSeconds) << "the transfer waited for the idle limit or longer";
    EXPECT_EQ(r.connections, 1) << "a transfer uses one connection";
    EXPECT_EQ(r.scripts_done, r.connections) << "the client kept its connection open after returning";
    for (const Check &c : row.checks) c(r.requests);
    if (row.progress_check) row.progress_check(r.calls);
    if (HasFailure())
        for (size_t i = 0; i < r.requests.size(); ++i)
            std::cout << "request " << i << " seen by the peer: " << printable(r.requests[i]) << "\n";
}

INSTANTIATE_TEST_SUITE_P(Peers, HostilePeer, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row> &info) { return info.param.name; });

// The request text and the proxy host name have fixed room (4096 bytes, 99
// characters): what fits exactly goes out whole, one byte more is refused
// with 5 before any connection.
struct LimitRow {
    std::string name;
    int request_bytes;     // direct request of this size, or 0
    int proxy_host_chars;  // proxy host name of this length, or 0
    int code;
};

void PrintTo(const LimitRow &row, std::ostream *os)
{
    *os << row.name;
}

class RequestLimits : public ::testing::TestWithParam<LimitRow> {};

std::string direct_request(const std::string &path, int port)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nConnection: Keep-Alive\r\n\r\n";
}

TEST_P(RequestLimits, FitsExactlyOrIsRefused)
{
    const LimitRow &row = GetParam();
    updtest::TempDir dir;
    const std::string target = dir.file("target.bin");
    updtest::ScriptedPeer peer(answer(ok_response("limit")));
    Options options;
    std::string url, expected_request;
    if (row.request_bytes > 0) {
        const int base = (int)direct_request("/", peer.port()).size();
        const std::string path = "/" + std::string((size_t)(row.request_bytes - base), 'a');
        url = peer.url(path);
        expected_request = direct_request(path, peer.port());
        ASSERT_EQ((int)expected_request.size(), row.request_bytes);
    } else {
        // Leading zeros keep the numeric address 127.0.0.1 at any length.
        std::string host = "127.0.0.";
        host += std::string((size_t)row.proxy_host_chars - host.size() - 1, '0') + "1";
        options.proxy = host + ":" + std::to_string(peer.port());
        url = "http://origin.test/file.bin";
    }

    const int code = fetch(url, target, options);
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(file_or_missing(target), code == 0 ? "limit" : "");
    if (row.code == 0) {
        EXPECT_EQ(peer.connections(), 1);
        const Requests requests = peer.requests();
        ASSERT_EQ(requests.size(), 1u);
        if (!expected_request.empty()) {
            EXPECT_TRUE(requests[0] == expected_request) << printable(requests[0], 200);
        }
    } else {
        EXPECT_EQ(peer.connections(), 0) << "refused before connecting";
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, RequestLimits,
                         ::testing::Values(LimitRow{"request_of_4096_bytes", 4096, 0, 0},
                                           LimitRow{"request_of_4097_bytes", 4097, 0, 5},
                                           LimitRow{"proxy_host_of_99_characters", 0, 99, 0},
                                           LimitRow{"proxy_host_of_100_characters", 0, 100, 5}),
                         [](const ::testing::TestParamInfo<LimitRow> &info) { return info.param.name; });

}  // namespace
