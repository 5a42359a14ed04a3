// Transfers through a real forward proxy (squid) towards nginx: open, with
// Basic proxy authentication, and with the three-leg NTLM handshake that
// only works when all legs share one connection.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "download/download_helpers.h"
#include "support/servers.h"

using updtest::Nginx;
using updtest::ProxyAuth;
using updtest::Squid;
using updtest::TempDir;

namespace {

// Each search restarts one character after the last match, so overlapping matches count too: "aa"
// is found twice in "aaa".
size_t count(const std::string &text, const std::string &word)
{
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

class ThroughSquid : public ::testing::Test {
protected:
    // The files exist before nginx is started on their directory. No user file named none is
    // written here, so /private/ challenges a request without credentials and knows no user who
    // could log in. The log format puts the Authorization header between brackets, and nginx
    // writes "-" there when the request had none.
    void SetUp() override
    {
        updtest::write_file(root.file("www/data.bin"), data);
        updtest::write_file(root.file("www/private/p.txt"), "origin secret");
        nginx.reset(new Nginx(root.path() + "/www",
                              "    location /private/ { auth_basic \"origin\"; auth_basic_user_file " +
                                  root.file("none") +
                                  "; }\n"
                                  "    access_log " +
                                  root.file("auth.log") + " authlog;\n",
                              "  log_format authlog \"$request_uri auth=[$http_authorization]\";\n"));
    }

    TempDir root;
    TempDir local;
    const std::string data = updtest::random_bytes(123457, 3);
    // Declared last and so destroyed first: the server goes before the temporary directories it
    // reads from and logs to.
    std::unique_ptr<Nginx> nginx;
};

TEST_F(ThroughSquid, OpenProxyCarriesTheTransferAndTheResumption)
{
    Squid squid;
    // The options take a bare pointer into this string, so it must stay alive until the last fetch
    // of the test.
    const std::string proxy = squid.address();
    dltest::Options options;
    options.proxy = proxy.c_str();
    const std::string target = local.file("open.bin");
    ASSERT_EQ(dltest::fetch_with(nginx->url("/data.bin"), target, options), UPD_DL_OK);
    EXPECT_TRUE(updtest::read_file(target) == data);
    const std::string log = squid.wait_access_log(nginx->url("/data.bin"));
    EXPECT_NE(log.find(nginx->url("/data.bin")), std::string::npos) << log;

    // The file is cut to its first 60000 bytes. A resumption steps back 8096 bytes, so the range
    // starts at 51904 and the overlap has to join without a gap or a repeated byte.
    updtest::write_file(target, data.substr(0, 60000));
    options.resume = true;
    ASSERT_EQ(dltest::fetch_with(nginx->url("/data.bin"), target, options), UPD_DL_OK);
    EXPECT_TRUE(updtest::read_file(target) == data);
}

TEST_F(ThroughSquid, BasicProxyAuthentication)
{
    // The colon and the blank are deliberate: Basic splits user and password at the first colon,
    // so a later one has to survive as part of the password.
    Squid squid(ProxyAuth::Basic, "alice", "pa:ss w0rd");
    const std::string proxy = squid.address();
    struct Case {
        const char *password;
        const char *domain;
        int expected;
    } cases[] = {
        {"pa:ss w0rd", nullptr, UPD_DL_OK},  // credentials in the first request
        {"pa:ss w0rd", "", UPD_DL_OK},       // after the 407
        {"wrong", nullptr, UPD_DL_AUTH},
        {"wrong", "", UPD_DL_AUTH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.password) + (c.domain ? " after a challenge" : ""));
        dltest::Options options;
        options.proxy = proxy.c_str();
        options.user = "alice";
        options.password = c.password;
        options.domain = c.domain;
        const std::string target = local.file("basic.bin");
        EXPECT_EQ(dltest::fetch_with(nginx->url("/data.bin"), target, options), c.expected) << squid.cache_log();
        // The cases share one target. The first wrong password follows two successful transfers,
        // so finding the file empty shows that a refused transfer does not leave the earlier data
        // behind.
        EXPECT_TRUE(updtest::read_file(target) == (c.expected == UPD_DL_OK ? data : std::string()));
    }
    const std::string log = squid.wait_access_log("alice");
    EXPECT_NE(log.find("alice"), std::string::npos) << log;
}

TEST_F(ThroughSquid, NtlmProxyHandshakeRunsOnOneConnection)
{
    Squid squid(ProxyAuth::Ntlm);
    const std::string proxy = squid.address();
    dltest::Options options;
    options.proxy = proxy.c_str();
    options.user = "carol";
    options.password = "any";
    options.domain = "WORKGROUP";
    const std::string target = local.file("ntlm.bin");
    ASSERT_EQ(dltest::fetch_with(nginx->url("/data.bin"), target, options), UPD_DL_OK)
        << squid.access_log() << squid.cache_log();
    EXPECT_TRUE(updtest::read_file(target) == data);
    // Squid writes each line once the transaction is done.
    const std::string log = squid.wait_access_log("carol");
    // Two 407 legs, then the transfer logged under the user's name.
    EXPECT_EQ(count(log, "TCP_DENIED/407"), 2u) << log;
    EXPECT_NE(log.find("carol"), std::string::npos) << log;
    // Together with the two 407 lines this fixes the log at three legs. A handshake begun again
    // would add further 407 lines, and a second transfer another 200.
    EXPECT_EQ(count(log, "/200 "), 1u) << log;
}

TEST_F(ThroughSquid, OriginBasicChallengeIsNotAnsweredWithTheProxyCredentials)
{
    Squid squid(ProxyAuth::Basic, "alice", "proxy-pw");
    const std::string proxy = squid.address();
    dltest::Options options;
    options.proxy = proxy.c_str();
    options.user = "alice";
    options.password = "proxy-pw";
    EXPECT_EQ(dltest::fetch_with(nginx->url("/private/p.txt"), local.file("p.txt"), options), UPD_DL_AUTH);
    // nginx writes the line just after the response went out.
    std::string log;
    // The first look comes without a pause, then up to 249 more follow at 20 ms, about 5 s in all.
    // The log may not exist yet, which counts as empty. After a timeout the check below fails and
    // prints what was there.
    for (int i = 0; i < 250 && log.find("/private/p.txt") == std::string::npos; ++i) {
        if (i > 0) usleep(20000);
        log = updtest::path_exists(root.file("auth.log")) ? updtest::read_file(root.file("auth.log")) : "";
    }
    EXPECT_NE(log.find("/private/p.txt auth=[-]"), std::string::npos) << log;
    EXPECT_EQ(log.find("Basic"), std::string::npos) << log;
}

}  // namespace
