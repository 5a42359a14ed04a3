// updctl update through a proxy named the ways curl and apt name one: a
// URL on --proxy, http_proxy in the environment, skipped for the hosts of
// no_proxy and --noproxy; against squid and nginx started here.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/servers.h"
#include "support/test_pki.h"
#include "tool_fixture.h"
#include "tree_helpers.h"

using tooltest::count_lines_with;
using tooltest::read_tree;
using tooltest::run_updctl;
using updtest::write_file;

namespace {

const char *const kVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY",           "HTTP_PROXY",
                                  "no_proxy",   "NO_PROXY",    "UPDCTL_PROXY_PASSWORD", "UPDCTL_PASSWORD"};

struct Variable {
    const char *name;
    std::string value;
};

class ProxyEnvTest : public tooltest::ToolTest {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear()
    {
        for (const char *name : kVariables) unsetenv(name);
    }

    // An update of a fresh local tree with `variables` set for updctl only.
    tooltest::ToolResult fresh_update(const std::string &remote, const std::vector<Variable> &variables,
                                      const std::vector<std::string> &extra)
    {
        std::system(("rm -rf '" + local + "'").c_str());
        for (const Variable &v : variables) setenv(v.name, v.value.c_str(), 1);
        auto result = update(remote, extra);
        clear();
        return result;
    }

    void publish_app()
    {
        write_file(src + "/a.txt", "through the proxy or not\n");
        write_file(src + "/sub/b.bin", updtest::random_bytes(5000, 4));
        publish(src, "app");
    }

    // Each case goes through `squid`: the tree arrives, and squid logged
    // more requests for the index (and the user, when it asks for one).
    struct Through {
        const char *name;
        std::vector<Variable> variables;
        std::vector<std::string> extra;
    };
    void expect_through(updtest::Nginx &nginx, updtest::Squid &squid, const std::vector<Through> &cases,
                        const char *user)
    {
        const std::string index = nginx.url("/app/versions.dat");
        for (const Through &c : cases) {
            SCOPED_TRACE(c.name);
            const int before = count_lines_with(squid.access_log(), index);
            const auto r = fresh_update(nginx.url("/app/"), c.variables, c.extra);
            ASSERT_EQ(r.status, 0) << r.describe();
            EXPECT_EQ(read_tree(local), read_tree(src));
            EXPECT_TRUE(tooltest::wait_until([&] { return count_lines_with(squid.access_log(), index) > before; }))
                << squid.access_log();
            if (user) {
                EXPECT_TRUE(tooltest::wait_until([&] { return squid.access_log().find(user) != std::string::npos; }))
                    << squid.access_log();
            }
        }
    }
};

TEST_F(ProxyEnvTest, ProxyUrlsAndTheEnvironmentReachSquid)
{
    publish_app();
    updtest::Nginx nginx(www);
    updtest::Squid squid;
    const std::string address = squid.address();
    const std::string dead = "http://127.0.0.1:" + std::to_string(updtest::free_port());
    expect_through(
        nginx, squid,
        {
            {"--proxy http://HOST:PORT", {}, {"--proxy", "http://" + address}},
            {"--proxy http://HOST:PORT/", {}, {"--proxy", "http://" + address + "/"}},
            {"--proxy HOST:PORT", {}, {"--proxy", address}},
            {"http_proxy URL", {{"http_proxy", "http://" + address}}, {}},
            {"http_proxy without a scheme", {{"http_proxy", address}}, {}},
            {"--proxy over http_proxy", {{"http_proxy", dead}}, {"--proxy", "http://" + address}},
            {"no_proxy naming another host", {{"http_proxy", "http://" + address}, {"no_proxy", "example.org"}}, {}},
        },
        nullptr);
}

TEST_F(ProxyEnvTest, ProxyCredentialsInAllTheirPlaces)
{
    publish_app();
    updtest::Nginx nginx(www);
    // '@' and ':' in the password: percent-encoded in URLs, as they are in
    // the library's own form (where the last '@' ends the credentials).
    updtest::Squid squid(updtest::ProxyAuth::Basic, "alice", "p@ss:w");
    const std::string address = squid.address();
    const std::string password_file = dir.file("proxy.password");
    write_file(password_file, "p@ss:w\n");
    chmod(password_file.c_str(), 0600);
    expect_through(
        nginx, squid,
        {
            {"URL with the password", {}, {"--proxy", "http://alice:p%40ss%3Aw@" + address}},
            {"http_proxy with the password", {{"http_proxy", "http://alice:p%40ss%3aw@" + address + "/"}}, {}},
            {"UPDCTL_PROXY_PASSWORD", {{"UPDCTL_PROXY_PASSWORD", "p@ss:w"}}, {"--proxy", "http://alice@" + address}},
            {"--proxy-password-file",
             {},
             {"--proxy", "http://alice@" + address, "--proxy-password-file", password_file}},
            {"the library's form", {}, {"--proxy", "alice:p@ss:w@" + address}},
        },
        "alice");

    // The wrong password is the proxy's refusal, not a usage error.
    const auto bad = fresh_update(nginx.url("/app/"), {{"UPDCTL_PROXY_PASSWORD", "wrong"}},
                                  {"--proxy", "http://alice@" + address, "--retry", "0"});
    EXPECT_EQ(bad.status, 2) << bad.describe();
    EXPECT_NE(bad.err.find("authentication failed"), std::string::npos) << bad.err;
}

TEST_F(ProxyEnvTest, NoProxyAndNoproxyGoDirect)
{
    publish_app();
    updtest::Nginx nginx(www);
    // Nothing listens on the proxy's port: an update that used it would fail.
    const std::string dead = "http://127.0.0.1:" + std::to_string(updtest::free_port());
    const struct {
        const char *name;
        std::vector<Variable> variables;
        std::vector<std::string> extra;
    } cases[] = {
        {"no_proxy", {{"http_proxy", dead}, {"no_proxy", "localhost,127.0.0.1"}}, {}},
        {"NO_PROXY", {{"http_proxy", dead}, {"NO_PROXY", "127.0.0.1"}}, {}},
        {"no_proxy '*'", {{"http_proxy", dead}, {"no_proxy", "*"}}, {}},
        {"--noproxy '*'", {{"http_proxy", dead}}, {"--noproxy", "*"}},
        {"--noproxy over --proxy", {}, {"--proxy", dead, "--noproxy", "127.0.0.1"}},
        {"HTTP_PROXY is not read", {{"HTTP_PROXY", dead}}, {}},
        {"https_proxy is for https://", {{"https_proxy", dead}, {"HTTPS_PROXY", dead}}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> extra = c.extra;
        extra.insert(extra.end(), {"--retry", "0"});
        const auto r = fresh_update(nginx.url("/app/"), c.variables, extra);
        ASSERT_EQ(r.status, 0) << r.describe();
        EXPECT_EQ(read_tree(local), read_tree(src));
    }
    // The same proxy without an exception is used, and fails.
    const auto used = fresh_update(nginx.url("/app/"), {{"http_proxy", dead}}, {"--retry", "0"});
    EXPECT_EQ(used.status, 2) << used.describe();
    EXPECT_NE(used.err.find("cannot connect"), std::string::npos) << used.err;
}

TEST_F(ProxyEnvTest, HttpsTreesTakeHttpsProxyThroughATunnel)
{
    publish_app();
    const updtest::TestPki pki;
    updtest::NginxOptions options;
    options.tls_cert = pki.good().cert;
    options.tls_key = pki.good().key;
    updtest::Nginx tls(www, "", "", options);
    updtest::Squid squid;
    const std::string dead = "http://127.0.0.1:" + std::to_string(updtest::free_port());
    const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(tls.port());
    const struct {
        const char *name;
        std::vector<Variable> variables;
    } cases[] = {
        {"https_proxy", {{"https_proxy", "http://" + squid.address()}, {"http_proxy", dead}}},
        {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://" + squid.address() + "/"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int before = count_lines_with(squid.access_log(), tunnel);
        const auto r = fresh_update(tls.url("/app/"), c.variables, {"--ca", pki.ca_cert(), "--retry", "0"});
        ASSERT_EQ(r.status, 0) << r.describe();
        EXPECT_EQ(read_tree(local), read_tree(src));
        EXPECT_TRUE(tooltest::wait_until([&] { return count_lines_with(squid.access_log(), tunnel) > before; }))
            << squid.access_log();
    }
    // no_proxy holds for https:// too.
    const auto direct = fresh_update(tls.url("/app/"), {{"https_proxy", dead}, {"no_proxy", "127.0.0.1"}},
                                     {"--ca", pki.ca_cert(), "--retry", "0"});
    ASSERT_EQ(direct.status, 0) << direct.describe();
    EXPECT_EQ(read_tree(local), read_tree(src));
}

TEST_F(ProxyEnvTest, ABadProxyIsBlamedOnItsSourceWithoutItsPassword)
{
    const struct {
        const char *name;
        std::vector<Variable> variables;
        std::vector<std::string> extra;
        const char *error;
    } cases[] = {
        {"https proxy",
         {},
         {"--proxy", "https://alice:SECRET@127.0.0.1:3128"},
         "updctl update: --proxy: an https:// proxy is not spoken"},
        {"port",
         {},
         {"--proxy", "http://alice:SECRET@127.0.0.1:99999"},
         "updctl update: --proxy: the proxy's port must be a number from 1 to 65535"},
        {"path",
         {},
         {"--proxy", "http://alice:SECRET@127.0.0.1:3128/proxy"},
         "updctl update: --proxy: a proxy URL has no path"},
        {"environment",
         {{"http_proxy", "ftp://alice:SECRET@127.0.0.1"}},
         {},
         "updctl update: the environment's http_proxy: a proxy URL starts with http://, not ftp://"},
        {"password file without a user",
         {},
         {"--proxy", "http://127.0.0.1:3128", "--proxy-password-file", "/x"},
         "updctl update: --proxy-password-file needs a user in the proxy"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = fresh_update("http://127.0.0.1:1/app/", c.variables, c.extra);
        EXPECT_EQ(r.status, 64) << r.describe();
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        if (std::string(c.error).find("needs a user") == std::string::npos) {
            EXPECT_NE(r.err.find("http://[user[:password]@]host[:port] or [domain\\user[:password]@]host[:port]"),
                      std::string::npos)
                << r.err;
        }
        EXPECT_EQ(r.err.find("--remote"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("SECRET"), std::string::npos) << r.err;
    }
}

}  // namespace
