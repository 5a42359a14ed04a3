// Real servers producing the awkward cases on demand: nginx sending chunked
// and close-delimited bodies and answering a Range request, and squid asking
// for proxy credentials in front of an origin that asks for its own. What the
// servers put on the wire is checked with a raw request first, so each test
// knows which framing the client had to cope with.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <string>

#include "hostile/hostile_helpers.h"
#include "support/servers.h"
#include "upd/download.h"

namespace {

using namespace hostile;

// Header names may arrive in any case, so the tests lower a head before searching it for names
// such as "content-length".
std::string lower(std::string s)
{
    // tolower is undefined for negative values other than EOF, and a plain char holding a byte
    // above 0x7F can be negative, hence the cast.
    for (char &c : s) c = (char)std::tolower((unsigned char)c);
    return s;
}

// Sends `request` to 127.0.0.1:port and returns everything received until the
// server closes or stays silent for `quiet_ms`; `closed` tells which.
std::string raw_exchange(int port, const std::string &request, bool *closed, int quiet_ms = 2000)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    *closed = false;
    // A failed connect or a partial send skips the loop, so the caller gets an empty string with
    // `closed` still false.
    if (connect(fd, (sockaddr *)&addr, sizeof addr) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == (ssize_t)request.size()) {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // The wait starts anew for each receive, so `quiet_ms` bounds one silence and not the
            // whole exchange. A timeout or poll error leaves `closed` false.
            if (poll(&p, 1, quiet_ms) <= 0) break;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            // Zero is an orderly close and a negative value an error such as a reset; both count
            // as closed.
            if (n <= 0) {
                *closed = true;
                break;
            }
            out.append(buf, (size_t)n);
            // A chunked body is complete at its last chunk; nginx then keeps the connection.
            if (out.size() >= 7 && out.compare(out.size() - 7, 7, "\r\n0\r\n\r\n") == 0) break;
        }
    }
    close(fd);
    return out;
}

// Keeps the blank line that ends the head. Without one, npos + 4 wraps to 3, so at most three
// characters come back and no header name can be found in them.
std::string head_of(const std::string &raw)
{
    return raw.substr(0, raw.find("\r\n\r\n") + 4);
}

// Asks for a persistent connection explicitly, so that a close after the answer comes from how the
// server framed the body and not from the request. NginxCloseDelimitedBodyIsReadToTheEnd depends
// on this.
std::string keep_alive_get(const std::string &path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive\r\n\r\n";
}

class RealServers : public ::testing::Test {
protected:
    // With the default action, a write to a connection the peer has closed kills the test process
    // unless the writer suppresses the signal. The client under test has to do so itself, as
    // raw_exchange() does with MSG_NOSIGNAL.
    void SetUp() override { std::signal(SIGPIPE, SIG_DFL); }
    updtest::TempDir dir_;
    // Built from dir_, which must therefore stay declared before it.
    std::string target_ = dir_.file("target.bin");
};

// The body /big-chunked.txt must decode to: 2000 * 10 digits, then 1500 * 10 letters, 35000 bytes
// in all. Change the counts here and in kChunkedLocations together.
std::string digits_and_letters()
{
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "0123456789";
    for (int i = 0; i < 1500; ++i) s += "abcdefghij";
    return s;
}

// echo_flush sends the first part before the whole length is known, so nginx cannot announce a
// Content-Length and falls back to chunks. With chunked_transfer_encoding off, only closing the
// connection can mark the end. echo adds a newline to its text, echo_duplicate does not.
const char kChunkedLocations[] =
    "location = /chunked.txt { echo \"part one\"; echo_flush; echo \"part two\"; }\n"
    "location = /big-chunked.txt { echo_duplicate 2000 \"0123456789\"; echo_flush;"
    " echo_duplicate 1500 \"abcdefghij\"; }\n"
    "location = /closed.txt { chunked_transfer_encoding off; echo \"part one\"; echo_flush;"
    " echo \"part two\"; }\n";

TEST_F(RealServers, NginxChunkedBodyIsDecoded)
{
    updtest::TempDir root;
    updtest::Nginx nginx(root.path(), kChunkedLocations);

    bool closed = false;
    const std::string raw = raw_exchange(nginx.port(), keep_alive_get("/chunked.txt"), &closed);
    ASSERT_NE(lower(head_of(raw)).find("transfer-encoding: chunked"), std::string::npos) << printable(raw);
    // A length header would give the client a second way to find the end of the body.
    ASSERT_EQ(lower(head_of(raw)).find("content-length"), std::string::npos) << printable(raw);

    EXPECT_EQ(fetch(nginx.url("/chunked.txt"), target_, Options()), 0);
    EXPECT_EQ(file_or_missing(target_), "part one\npart two\n");
}

TEST_F(RealServers, NginxChunksLargerThanOneReceive)
{
    updtest::TempDir root;
    updtest::Nginx nginx(root.path(), kChunkedLocations);

    bool closed = false;
    const std::string raw = raw_exchange(nginx.port(), keep_alive_get("/big-chunked.txt"), &closed);
    ASSERT_NE(lower(head_of(raw)).find("transfer-encoding: chunked"), std::string::npos) << printable(raw);

    EXPECT_EQ(fetch(nginx.url("/big-chunked.txt"), target_, Options()), 0);
    const std::string file = file_or_missing(target_);
    // Chunk-size lines left in the file would push it above 20000 + 15000 bytes, and a lost chunk
    // would leave it short.
    EXPECT_EQ(file.size(), 35000u);
    EXPECT_TRUE(file == digits_and_letters()) << printable(file, 200);
}

TEST_F(RealServers, NginxCloseDelimitedBodyIsReadToTheEnd)
{
    updtest::TempDir root;
    updtest::Nginx nginx(root.path(), kChunkedLocations);

    bool closed = false;
    const std::string raw = raw_exchange(nginx.port(), keep_alive_get("/closed.txt"), &closed);
    const std::string head = lower(head_of(raw));
    ASSERT_EQ(head.find("transfer-encoding"), std::string::npos) << printable(raw);
    ASSERT_EQ(head.find("content-length"), std::string::npos) << printable(raw);
    // Neither header gives a length, so the close is the only end mark the client can rely on.
    ASSERT_TRUE(closed) << "nginx kept the connection open: " << printable(raw);
    ASSERT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "part one\npart two\n");

    EXPECT_EQ(fetch(nginx.url("/closed.txt"), target_, Options()), 0);
    EXPECT_EQ(file_or_missing(target_), "part one\npart two\n");
}

TEST_F(RealServers, NginxRangeCompletesAResumedFile)
{
    updtest::TempDir root;
    const std::string payload = updtest::random_bytes(50000, 21);
    updtest::write_file(root.file("payload.bin"), payload);
    updtest::Nginx nginx(root.path());

    // A partial copy whose last 8096 bytes are damaged: resumption fetches them again.
    std::string partial = payload.substr(0, 20000);
    // Inverting changes every byte from 20000 - 8096 = 11904 up to 19999, so a client that merely
    // appended from offset 20000 would fail the comparison below.
    for (size_t i = partial.size() - 8096; i < partial.size(); ++i) partial[i] = (char)~partial[i];
    updtest::write_file(target_, partial);

    Options options;
    options.resume = true;
    EXPECT_EQ(fetch(nginx.url("/payload.bin"), target_, options), 0);
    const std::string file = file_or_missing(target_);
    EXPECT_EQ(file.size(), payload.size());
    EXPECT_TRUE(file == payload) << "resumed file differs from the served one";
    // A full download would also give the right file; the 206 in the log proves that nginx served
    // a range.
    EXPECT_NE(nginx.access_log().find("\"GET /payload.bin HTTP/1.1\" 206"), std::string::npos) << nginx.access_log();
}

// ---- proxy credentials stay with the proxy ----

const char kProxyUser[] = "proxyuser";
const char kProxyPassword[] = "proxysecret";

Options proxy_options(const updtest::Squid &squid)
{
    Options o;
    o.proxy = squid.address();
    o.user = kProxyUser;
    o.password = kProxyPassword;  // no domain: Basic goes to the proxy with the first request
    return o;
}

// Shows that squid accepts these credentials and relays a body, which the tests with a refusing
// origin build on.
TEST_F(RealServers, SquidBasicPassesAnOpenOrigin)
{
    updtest::TempDir root;
    const std::string payload = updtest::random_bytes(30000, 22);
    updtest::write_file(root.file("open.bin"), payload);
    updtest::Nginx nginx(root.path());
    updtest::Squid squid(updtest::ProxyAuth::Basic, kProxyUser, kProxyPassword);

    EXPECT_EQ(fetch(nginx.url("/open.bin"), target_, proxy_options(squid)), 0) << squid.access_log();
    EXPECT_TRUE(file_or_missing(target_) == payload);
}

TEST_F(RealServers, SquidBasicCredentialsNeverReachAScriptedOrigin)
{
    // The second answer is there for a client that repeats its request after the 401; "leaked" in
    // the target would then give it away.
    updtest::ScriptedPeer origin(
        answer_each({response("401 Unauthorized", "WWW-Authenticate: Basic realm=\"origin\"\r\n", "denied"),
                     ok_response("leaked")}));
    updtest::Squid squid(updtest::ProxyAuth::Basic, kProxyUser, kProxyPassword);

    EXPECT_EQ(fetch(origin.url("/secret.bin"), target_, proxy_options(squid)), 13) << squid.access_log();
    EXPECT_EQ(file_or_missing(target_), "");
    const std::vector<std::string> seen = origin.requests();
    // With no request recorded, the loop below would check nothing and pass.
    ASSERT_GE(seen.size(), 1u) << "squid forwarded nothing: " << squid.access_log();
    // Basic sends user:password in this encoded form, so searching the whole request also catches
    // the pair under a header other than Authorization.
    const std::string secret = base64(std::string(kProxyUser) + ":" + kProxyPassword);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_FALSE(has_header(seen[i], "Authorization")) << printable(seen[i]);
        EXPECT_EQ(seen[i].find(secret), std::string::npos) << printable(seen[i]);
    }
    // Even a repeat without credentials counts as an answer to the 401.
    EXPECT_EQ(seen.size(), 1u) << "the 401 was answered";
}

TEST_F(RealServers, SquidBasicCredentialsNeverReachNginxAuthBasic)
{
    updtest::TempDir root;
    updtest::write_file(root.file("private/file.bin"), "private data");
    // {PLAIN} marks the password as stored unhashed, so leaked proxy credentials would open the
    // file and turn the 401 into a 200.
    updtest::write_file(root.file("htpasswd"), std::string(kProxyUser) + ":{PLAIN}" + kProxyPassword + "\n");
    const std::string header_log = root.file("authorization.log");
    updtest::Nginx nginx(root.path(),
                         "location /private/ { auth_basic \"origin\"; auth_basic_user_file " + root.file("htpasswd") +
                             "; access_log " + header_log + " authlog; }\n",
                         "log_format authlog '$status auth=[$http_authorization]';\n");
    updtest::Squid squid(updtest::ProxyAuth::Basic, kProxyUser, kProxyPassword);

    // The origin would even accept the proxy's credentials: they must not be offered to it.
    EXPECT_EQ(fetch(nginx.url("/private/file.bin"), target_, proxy_options(squid)), 13) << squid.access_log();
    EXPECT_EQ(file_or_missing(target_), "");
    // nginx logs an absent header as "-", and writes the line just after the answer went out.
    const std::string log = updtest::wait_for_text(header_log, "401 auth=[-]", 5000);
    EXPECT_NE(log.find("401 auth=[-]"), std::string::npos) << log;
    // A Basic header value would be logged as "auth=[Basic ...", which this prefix matches.
    EXPECT_EQ(log.find("auth=[B"), std::string::npos) << log;
    EXPECT_EQ(log.find("200"), std::string::npos) << log;
    // squid logs the transaction once the client has gone; give it a moment.
    const std::string access = squid.wait_access_log("/401 ");
    // The origin's own 401 must show up here; a refusal by squid itself would be a 407.
    EXPECT_NE(access.find("/401 "), std::string::npos) << access;
}

// Here the proxy login takes several round trips, answered by squid with 407 until it is complete.
// None of them may reach the origin, which still has to see exactly one request. NTLM does not
// send the password itself, so there is no fixed encoded pair to search for and the Authorization
// header is checked alone.
TEST_F(RealServers, SquidNtlmThenOriginBasicChallenge)
{
    updtest::ScriptedPeer origin(
        answer_each({response("401 Unauthorized", "WWW-Authenticate: Basic realm=\"origin\"\r\n", "denied"),
                     ok_response("leaked")}));
    updtest::Squid squid(updtest::ProxyAuth::Ntlm);
    Options o;
    o.proxy = squid.address();
    o.user = kProxyUser;
    o.password = kProxyPassword;
    // Setting a domain is what differs from proxy_options(), where its absence selects Basic.
    o.domain = "DOM";

    EXPECT_EQ(fetch(origin.url("/secret.bin"), target_, o), 13) << squid.access_log();
    EXPECT_EQ(file_or_missing(target_), "");
    const std::vector<std::string> seen = origin.requests();
    ASSERT_GE(seen.size(), 1u) << "squid forwarded nothing: " << squid.access_log();
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_FALSE(has_header(seen[i], "Authorization")) << printable(seen[i]);
    EXPECT_EQ(seen.size(), 1u) << "the 401 was answered";
}

}  // namespace
