// Through a proxy the credentials of a transfer belong to the proxy: an
// origin server's challenge is refused before any Authorization line is
// sent towards it, whatever scheme it offers.  Real squid as the proxy, real
// nginx as an origin that asks for NTLM (alone, or beside Basic).
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "download/download_helpers.h"
#include "support/servers.h"

using updtest::Nginx;
using updtest::ProxyAuth;
using updtest::Squid;
using updtest::TempDir;

namespace {

const char kPassword[] = "s3cr@t";
const char kNtlmNegotiate[] = "NTLM TlRMTVNTUAAB";

std::vector<std::string> lines_with(const std::string &text, const std::string &needle)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) found.push_back(line);
    return found;
}

// Squid logs a transaction once it is over; the access log as soon as it
// holds the line of the origin's 401 for `url`, or as it is after 5 s.
std::string squid_log_of_401(const Squid &squid, const std::string &url)
{
    std::string log;
    for (int i = 0; i < 250; ++i) {
        log = squid.access_log();
        for (const std::string &line : lines_with(log, url))
            if (line.find("/401 ") != std::string::npos) return log;
        usleep(20000);
    }
    return log;
}

class ProxyCredentials : public ::testing::Test {
protected:
    void SetUp() override
    {
        updtest::write_file(root.file("www/done.txt"), "done");
        nginx.reset(new Nginx(root.path() + "/www",
                              "    location /ntlm/ { add_header WWW-Authenticate NTLM always; return 401; }\n"
                              "    location /both/ {\n"
                              "      add_header WWW-Authenticate \"Basic realm=\\\"origin\\\"\" always;\n"
                              "      add_header WWW-Authenticate NTLM always;\n"
                              "      return 401;\n"
                              "    }\n"
                              "    access_log " +
                                  root.file("auth.log") + " authlog;\n",
                              "  log_format authlog \"$request_uri auth=[$http_authorization]\";\n"));
    }

    // The origin's log of every request so far: a last request, made
    // directly, is waited for, and nginx (one worker) logged the earlier
    // ones before it.
    std::string origin_log()
    {
        EXPECT_EQ(dltest::fetch(nginx->url("/done.txt"), local.file("done.txt")), UPD_DL_OK);
        return updtest::wait_for_text(root.file("auth.log"), "/done.txt", 5000);
    }

    TempDir root;
    TempDir local;
    std::unique_ptr<Nginx> nginx;
};

TEST_F(ProxyCredentials, OriginChallengesAreRefusedWithoutSendingAnything)
{
    struct Case {
        const char *name;
        bool through_proxy;
        ProxyAuth proxy_auth;
        const char *domain;  // null: Basic credentials before any challenge
    } cases[] = {
        {"direct", false, ProxyAuth::None, "CORP"},
        {"open-proxy", true, ProxyAuth::None, "CORP"},
        {"basic-proxy-first-request", true, ProxyAuth::Basic, nullptr},
        {"basic-proxy-after-407", true, ProxyAuth::Basic, "CORP"},
        {"ntlm-proxy", true, ProxyAuth::Ntlm, "CORP"},
    };
    for (const Case &c : cases) {
        std::unique_ptr<Squid> squid;
        std::string proxy;
        if (c.through_proxy) {
            squid.reset(new Squid(c.proxy_auth, "alice", kPassword));
            proxy = squid->address();
        }
        for (const char *origin : {"/ntlm/", "/both/"}) {
            const std::string url = nginx->url(origin + std::string(c.name));
            SCOPED_TRACE(url);
            dltest::Options options;
            options.proxy = c.through_proxy ? proxy.c_str() : nullptr;
            options.user = "alice";
            options.password = kPassword;
            options.domain = c.domain;
            EXPECT_EQ(dltest::fetch_with(url, local.file("t"), options), UPD_DL_AUTH);
            if (!squid) continue;
            // The request went through the proxy, which passed the origin's
            // 401 back; an authenticating proxy had its own challenge
            // answered and logged the user.
            const std::string log = squid_log_of_401(*squid, url);
            bool relayed = false;
            size_t proxy_challenges = 0;
            for (const std::string &line : lines_with(log, url)) {
                if (line.find("TCP_DENIED/407 ") != std::string::npos) ++proxy_challenges;
                if (line.find("/401 ") == std::string::npos) continue;
                relayed = true;
                if (c.proxy_auth != ProxyAuth::None) {
                    EXPECT_NE(line.find("alice"), std::string::npos) << line;
                }
            }
            EXPECT_TRUE(relayed) << log << squid->cache_log();
            if (c.proxy_auth == ProxyAuth::Ntlm) {
                EXPECT_EQ(proxy_challenges, 2u) << log;  // both NTLM legs answered
            }
        }
    }

    const std::string log = origin_log();
    for (const Case &c : cases) {
        for (const char *origin : {"/ntlm/", "/both/"}) {
            const std::string path = origin + std::string(c.name);
            SCOPED_TRACE(path);
            const std::vector<std::string> requests = lines_with(log, path + " auth=");
            ASSERT_FALSE(requests.empty()) << log;
            if (c.through_proxy) {
                // One request, without credentials: nothing more follows it.
                EXPECT_EQ(requests.size(), 1u) << log;
                for (const std::string &line : requests) EXPECT_EQ(line, path + " auth=[-]") << log;
            } else {
                // Directly the credentials are the server's and answer it:
                // Basic when offered, else the NTLM handshake.
                ASSERT_EQ(requests.size(), 2u) << log;
                EXPECT_EQ(requests[0], path + " auth=[-]");
                const std::string answer = std::string(origin) == "/both/" ? "Basic " : kNtlmNegotiate;
                EXPECT_EQ(requests[1].find(path + " auth=[" + answer), 0u) << log;
            }
        }
    }
}

}  // namespace
