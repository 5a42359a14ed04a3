// The request texts that CreateRequest writes, byte for byte: direct and
// through a proxy, with Range, and with the authorization lines of each
// authentication state.

#include <gtest/gtest.h>

#include <string>

#include "support/servers.h"
#include "upd/auth.h"
#include "upd/download.h"

using updtest::TempDir;

namespace {

// The same token is expected for a server with the domain "DOM" and for a proxy with no domain at
// all, so the type 1 message must not depend on the account.
const char kType1[] = "TlRMTVNTUAABAAAAB4IAoAAAAAAAAAAAAAAAAAAAAAA=";

struct Case {
    const char *name;
    const char *url;
    const char *proxy;
    const char *user;
    const char *password;
    // Null and "" differ: with null, Basic credentials go out in the first request, while "" holds
    // them back until a challenge has been seen.
    const char *domain;
    int resume;
    // In the table, state 1 produces a Basic line and state 2 an NTLM type 1 line. The value -1
    // keeps what the constructor chose, which is how the cases with Basic at once test that
    // choice.
    int server_state;  // set before the request is built; -1 leaves it
    int proxy_state;
    std::string expected;
};

TEST(RequestText, LinesAreWrittenInOrderByteForByte)
{
    TempDir dir;
    // A resumed file of 8096 + 100 bytes asks for the range from 100.
    updtest::write_file(dir.file("partial"), std::string(8196, 'p'));
    const std::string basic = updtest::base64("alice:pw");
    const Case cases[] = {
        {"direct", "http://server/dir/file.gz", nullptr, nullptr, nullptr, nullptr, 0, -1, -1,
         "GET /dir/file.gz HTTP/1.1\r\nHost: server\r\nConnection: Keep-Alive\r\n\r\n"},
        {"port 80 is not named", "http://server:80/a?b=c", nullptr, nullptr, nullptr, nullptr, 0, -1, -1,
         "GET /a?b=c HTTP/1.1\r\nHost: server\r\nConnection: Keep-Alive\r\n\r\n"},
        {"root path", "http://server/", nullptr, nullptr, nullptr, nullptr, 0, -1, -1,
         "GET / HTTP/1.1\r\nHost: server\r\nConnection: Keep-Alive\r\n\r\n"},
        {"other port, resumed", "http://server:81/dir/file.gz", nullptr, nullptr, nullptr, nullptr, 1, -1, -1,
         "GET /dir/file.gz HTTP/1.1\r\nHost: server:81\r\nConnection: Keep-Alive\r\nRange: bytes=100-\r\n\r\n"},
        {"proxy", "http://server:81/dir/file.gz", "gateway:3128", nullptr, nullptr, nullptr, 0, -1, -1,
         "GET http://server:81/dir/file.gz HTTP/1.1\r\nHost: server:81\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
        {"text before the scheme goes to the proxy", "pre:http://server/f", "gateway", nullptr, nullptr, nullptr, 0, -1,
         -1, "GET pre:http://server/f HTTP/1.1\r\nHost: server\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
        {"direct credentials without domain: Basic at once", "http://server/f", nullptr, "alice", "pw", nullptr, 0, -1,
         -1, "GET /f HTTP/1.1\r\nHost: server\r\nConnection: Keep-Alive\r\nAuthorization: Basic " + basic + "\r\n\r\n"},
        {"with a domain: nothing before a challenge", "http://server/f", nullptr, "alice", "pw", "", 0, -1, -1,
         "GET /f HTTP/1.1\r\nHost: server\r\nConnection: Keep-Alive\r\n\r\n"},
        {"proxy credentials without domain", "http://server/f", "gateway:8080", "alice", "pw", nullptr, 1, -1, -1,
         "GET http://server/f HTTP/1.1\r\nHost: server\r\nProxy-Connection: Keep-Alive\r\nRange: bytes=100-\r\n"
         "Proxy-Authorization: Basic " +
             basic + "\r\n\r\n"},
        {"both lines: server Basic, proxy NTLM type 1", "http://server/f", nullptr, "alice", "pw", nullptr, 0, 1, 2,
         "GET /f HTTP/1.1\r\nHost: server\r\nConnection: Keep-Alive\r\nAuthorization: Basic " + basic +
             "\r\nProxy-Authorization: NTLM " + kType1 + "\r\n\r\n"},
        {"server NTLM type 1", "http://server/f", nullptr, "alice", "pw", "DOM", 0, 2, -1,
         "GET /f HTTP/1.1\r\nHost: server\r\nConnection: Keep-Alive\r\nAuthorization: NTLM " + std::string(kType1) +
             "\r\n\r\n"},
        {"through a proxy the server never gets Basic", "http://server/f", "gateway", "alice", "pw", "", 0, 1, 1,
         "GET http://server/f HTTP/1.1\r\nHost: server\r\nProxy-Connection: Keep-Alive\r\n"
         "Proxy-Authorization: Basic " +
             basic + "\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Resumed cases use the 8196-byte file, whose range starts at 8196 - 8096 = 100. The
        // others name a file this test never writes itself.
        const std::string target = c.resume ? dir.file("partial") : dir.file("fresh");
        CDownloadManager manager(c.url, target.c_str(), c.proxy, c.user, c.password, c.domain, nullptr, nullptr,
                                 c.resume);
        // The states are replaced after construction and before CreateRequest, which reads them.
        // This stands in for a challenge received earlier, so no connection is needed.
        if (c.server_state >= 0) manager.m_nServerAuth = c.server_state;
        if (c.proxy_state >= 0) manager.m_nProxyAuth = c.proxy_state;
        ASSERT_EQ(manager.CreateRequest(), UPD_DL_OK);
        // Compared by length and not as a terminated string, because a request may fill its buffer
        // to the last byte, as the 4096-byte case further down does.
        EXPECT_EQ(std::string(manager.m_sRequest, static_cast<size_t>(manager.m_nRequestLength)), c.expected);
        EXPECT_EQ(manager.m_pRequestEnd, manager.m_sRequest + manager.m_nRequestLength);
        // Written afresh so that the next resumed case again starts from 8196 bytes, whatever this
        // manager did to the file.
        if (c.resume) updtest::write_file(dir.file("partial"), std::string(8196, 'p'));
    }
}

TEST(RequestText, ProxyStringGivesHostAndPort)
{
    TempDir dir;
    // Without a colon the port falls back to 2121, but "gateway:" gives 0: the default applies to
    // a missing colon, not to missing digits. Null and the empty string both mean no proxy.
    struct Case {
        const char *proxy;
        int use;
        const char *host;
        int port;
    } cases[] = {
        {"gateway:3128", 1, "gateway", 3128}, {"gateway", 1, "gateway", 2121}, {"", 0, "", 0}, {nullptr, 0, "", 0},
        {"gateway:", 1, "gateway", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.proxy ? c.proxy : "(null)");
        CDownloadManager manager("http://s/x", dir.file("t").c_str(), c.proxy, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, 0);
        EXPECT_EQ(manager.m_bUseProxy, c.use);
        EXPECT_STREQ(manager.m_sProxyHost, c.host);
        // The port is compared only when a proxy is in use; without one the test demands no
        // particular value.
        if (c.use) {
            EXPECT_EQ(manager.m_nProxyPort, c.port);
        }
        EXPECT_EQ(manager.m_nContentLength, -1);
        EXPECT_EQ(manager.m_nState, 0);
    }
}

TEST(RequestText, TextThatDoesNotFitIsRefused)
{
    TempDir dir;
    // The longest path that fits the 4096-byte buffer, and one byte more.
    const std::string head = "http://s/";
    // The fixed part is 51 bytes and already holds the slash that ends head, so 4096 - 51 = 4045
    // letters make a request of exactly 4096 bytes.
    const size_t fixed = strlen("GET / HTTP/1.1\r\nHost: s\r\nConnection: Keep-Alive\r\n\r\n");
    const std::string fits = head + std::string(4096 - fixed, 'a');
    const std::string over = fits + "a";
    CDownloadManager a(fits.c_str(), dir.file("t").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    ASSERT_EQ(a.CreateRequest(), UPD_DL_OK);
    EXPECT_EQ(a.m_nRequestLength, 4096);
    // The closing blank line is the last thing written, so finding it at the very end shows that
    // nothing was cut off to make the text fit.
    EXPECT_EQ(std::string(a.m_sRequest + 4096 - 4, 4), "\r\n\r\n");
    CDownloadManager b(over.c_str(), dir.file("t").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(b.CreateRequest(), UPD_DL_BAD_URL);
    // A Basic token that does not fit its 1000-byte buffer.
    const std::string password(900, 'w');
    // "u:" and 900 letters are 902 bytes, which Base64 turns into 301 groups of four, 1204
    // characters. The URL itself is short and valid, so the refusal comes from the token alone.
    CDownloadManager c("http://s/x", dir.file("t").c_str(), nullptr, "u", password.c_str(), nullptr, nullptr, nullptr,
                       0);
    EXPECT_EQ(c.CreateRequest(), UPD_DL_BAD_URL);
}

}  // namespace
