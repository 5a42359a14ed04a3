// HTTPS against a scripted TLS peer (tls_peer.py), for what no real server
// does on demand: a connection cut without the TLS close alert, a handshake
// that never ends or is not TLS at all, a body dripped a byte a second, and
// an NTLM handshake of the server answered inside one TLS connection.  The
// idle limit is shortened through the internal seam.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "download/download_helpers.h"
#include "download/ntlm_reference.h"
#include "download/socket_wait.h"
#include "support/servers.h"
#include "support/test_pki.h"

using updtest::TempDir;

namespace {

const char kPython[] = "/usr/bin/python3";

// The bytes tls_peer.py's body_of(size, seed) makes.
std::string body_of(size_t size, uint32_t seed)
{
    std::string out(size, '\0');
    uint32_t state = seed;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        out[i] = static_cast<char>((state >> 16) & 0xff);
    }
    return out;
}

const updtest::TestPki &pki()
{
    static const updtest::TestPki made;
    return made;
}

// One tls_peer.py process in one mode, with the good certificate; stopped
// at destruction.
class TlsPeer {
public:
    explicit TlsPeer(const std::string &mode, const std::string &ntlm_type2 = "")
    {
        const std::string script = std::string(UPD_SOURCE_DIR) + "/tests/tls/tls_peer.py";
        if (!updtest::path_exists(kPython)) throw std::runtime_error(std::string("no ") + kPython);
        std::vector<std::string> argv = {kPython, script, mode, pki().good().cert, pki().good().key};
        if (!ntlm_type2.empty()) argv.push_back(ntlm_type2);
        process_.start(argv, log_path());
        const std::string log = updtest::wait_for_text(log_path(), "ready ", 20000);
        const size_t at = log.find("ready ");
        if (at == std::string::npos || !process_.running())
            throw std::runtime_error("tls_peer.py " + mode + " did not start: " + log);
        port_ = std::stoi(log.substr(at + 6));
    }
    ~TlsPeer() { process_.stop(SIGTERM, 2000); }
    TlsPeer(const TlsPeer &) = delete;
    TlsPeer &operator=(const TlsPeer &) = delete;

    std::string url(const std::string &path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    // The values after "word " of the peer's event lines, in order.
    std::vector<std::string> events(const std::string &word) const
    {
        std::vector<std::string> found;
        const std::string log = updtest::read_or_empty(log_path());
        size_t start = 0;
        while (start < log.size()) {
            size_t end = log.find('\n', start);
            if (end == std::string::npos) end = log.size();
            const std::string line = log.substr(start, end - start);
            if (line.rfind(word + " ", 0) == 0) found.push_back(line.substr(word.size() + 1));
            start = end + 1;
        }
        return found;
    }

private:
    std::string log_path() const { return dir_.file("peer.log"); }

    TempDir dir_;
    updtest::ChildProcess process_;
    int port_ = 0;
};

struct Fetch {
    int low_speed_limit = 0;  // with low_speed_time 0 the defaults stay
    int low_speed_time = 0;
    const char *user = nullptr;
    const char *password = nullptr;
    const char *domain = nullptr;
};

int fetch_tls(const std::string &url, const std::string &local, dltest::Recorder *recorder, const Fetch &f = Fetch())
{
    const std::string &ca = pki().ca_cert();
    if (f.low_speed_time > 0)
        return httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, local.c_str(), UPD_TAG_CA, ca.c_str(),
                           UPD_TAG_CALLBACK, &dltest::Recorder::callback, UPD_TAG_CONTEXT, recorder,
                           UPD_TAG_LOW_SPEED_LIMIT, f.low_speed_limit, UPD_TAG_LOW_SPEED_TIME, f.low_speed_time,
                           UPD_TAG_END);
    return httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, local.c_str(), UPD_TAG_CA, ca.c_str(), UPD_TAG_CALLBACK,
                       &dltest::Recorder::callback, UPD_TAG_CONTEXT, recorder, UPD_TAG_USER, f.user, UPD_TAG_PASSWORD,
                       f.password, UPD_TAG_DOMAIN, f.domain, UPD_TAG_END);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class TlsScripted : public ::testing::Test {
protected:
    void SetUp() override { upd::set_idle_limit_ms(10000); }
    void TearDown() override { upd::set_idle_limit_ms(0); }
};

TEST_F(TlsScripted, HowTheConnectionEndsDecidesTheResult)
{
    struct Case {
        const char *mode;
        int code;
        int status;        // of the report
        std::string file;  // what the target holds afterwards
    } cases[] = {
        // Half the body of a Content-Length, then the TCP connection closed.
        {"truncate-length", UPD_DL_RECEIVE, 200, body_of(20000, 1).substr(0, 10000)},
        // A body ended by the close: without the TLS close alert it may be cut short.
        {"truncate-close", UPD_DL_RECEIVE, 200, body_of(20000, 2).substr(0, 10000)},
        {"clean-close", UPD_DL_OK, 200, body_of(300000, 3)},
        // Plain HTTP where the ServerHello belongs.
        {"garbage", UPD_DL_TLS_HANDSHAKE, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        TlsPeer peer(c.mode);
        dltest::Recorder recorder;
        EXPECT_EQ(fetch_tls(peer.url("/f"), dir.file("t"), &recorder), c.code);
        EXPECT_TRUE(updtest::read_or_empty(dir.file("t")) == c.file)
            << updtest::read_or_empty(dir.file("t")).size() << " bytes, not " << c.file.size();
        UpdDlReport report;
        UpdDlGetReport(&report);
        EXPECT_EQ(report.code, c.code);
        EXPECT_EQ(report.status, c.status);
        EXPECT_EQ(report.tls_verify, 0);
        EXPECT_EQ(peer.events("accepted").size(), 1u);
    }
}

// Peers that never finish the handshake: silent from the start, silent
// after reading the ClientHello, or sending their handshake a byte every
// half second (so every wait ends with data, yet the handshake as a whole
// is bounded and can be cancelled).
const char *const kEndlessHandshakes[] = {"silent-accept", "silent-hello", "trickle-handshake"};

TEST_F(TlsScripted, EndlessHandshakeEndsWith34AfterTheIdleLimit)
{
    upd::set_idle_limit_ms(3000);
    for (const char *mode : kEndlessHandshakes) {
        SCOPED_TRACE(mode);
        TempDir dir;
        TlsPeer peer(mode);
        dltest::Recorder recorder;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(fetch_tls(peer.url("/f"), dir.file("t"), &recorder), UPD_DL_TLS_HANDSHAKE);
        const double took = seconds_since(start);
        EXPECT_GE(took, 2.9);  // the whole idle limit was waited for
        EXPECT_LT(took, 60.0);
        // A wait of at most a second, then the callback, all through the handshake.
        EXPECT_GE(recorder.calls.size(), 2u);
        for (const dltest::Progress &p : recorder.calls) EXPECT_EQ(p.done, 0);
        EXPECT_EQ(updtest::read_or_empty(dir.file("t")), "");
    }
}

TEST_F(TlsScripted, CancelDuringTheHandshakeTakesEffectWithinAboutASecond)
{
    upd::set_idle_limit_ms(60000);
    for (const char *mode : kEndlessHandshakes) {
        SCOPED_TRACE(mode);
        TempDir dir;
        TlsPeer peer(mode);
        dltest::Recorder recorder;
        recorder.cancel_call = 2;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(fetch_tls(peer.url("/f"), dir.file("t"), &recorder), UPD_DL_CANCELLED);
        EXPECT_LT(seconds_since(start), 15.0);  // far below the idle limit
        EXPECT_EQ(recorder.calls.size(), 2u);
    }
}

TEST_F(TlsScripted, BodyDrippedInOneByteRecordsIsCutByTheLowSpeedLimit)
{
    upd::set_idle_limit_ms(60000);
    TempDir dir;
    TlsPeer peer("trickle-body");
    dltest::Recorder recorder;
    Fetch f;
    f.low_speed_limit = 100;
    f.low_speed_time = 2;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch_tls(peer.url("/f"), dir.file("t"), &recorder, f), UPD_DL_RECEIVE);
    EXPECT_LT(seconds_since(start), 50.0);  // long before the idle limit could end it
    const std::string got = updtest::read_or_empty(dir.file("t"));
    EXPECT_GE(got.size(), 1u);
    EXPECT_LT(got.size(), 100u);
    EXPECT_TRUE(got == body_of(100000, 4).substr(0, got.size()));
    ASSERT_FALSE(recorder.calls.empty());
    EXPECT_EQ(recorder.calls.back().total, 100000);
}

TEST_F(TlsScripted, NtlmHandshakeOfTheServerRunsInsideOneTlsConnection)
{
    const unsigned char challenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    TempDir dir;
    TlsPeer peer("ntlm", updtest::base64(dltest::type2_message(challenge)));
    dltest::Recorder recorder;
    Fetch f;
    f.user = "alice";
    f.password = "Pass Word!";
    f.domain = "DOM";
    ASSERT_EQ(fetch_tls(peer.url("/secret"), dir.file("t"), &recorder, f), UPD_DL_OK);
    EXPECT_EQ(updtest::read_file(dir.file("t")), "the protected body");
    EXPECT_EQ(peer.events("accepted").size(), 1u);
    const std::vector<std::string> sent = peer.events("authorization");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], "-");
    EXPECT_EQ(sent[1], "NTLM TlRMTVNTUAABAAAAB4IAoAAAAAAAAAAAAAAAAAAAAAA=");
    ASSERT_EQ(sent[2].rfind("NTLM ", 0), 0u) << sent[2];
    const std::string message = updtest::unbase64(sent[2].substr(5));
    ASSERT_GE(message.size(), 64u);
    EXPECT_EQ(message.substr(0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(dltest::get32(message, 8), 3u);
    EXPECT_EQ(dltest::security_buffer(message, 12), dltest::lm_response("Pass Word!", challenge));
    EXPECT_EQ(dltest::security_buffer(message, 20), dltest::nt_response("Pass Word!", challenge));
    EXPECT_EQ(dltest::security_buffer(message, 28), dltest::widen("DOM"));
    EXPECT_EQ(dltest::security_buffer(message, 36), dltest::widen("alice"));
}

}  // namespace
