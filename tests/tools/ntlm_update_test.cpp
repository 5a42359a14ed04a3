// updctl update against an origin that speaks only NTLM and checks every
// authenticate message it is given (support/ntlm_origin.h): the origin's
// user, domain and password from the options and a password file, directly
// and with the origin acting as a forwarding proxy that wants its own Basic
// credentials; each party sees only its own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/ntlm_origin.h"
#include "support/servers.h"
#include "tool_fixture.h"
#include "tree_helpers.h"

using tooltest::read_tree;
using tooltest::run_updctl;
using tooltest::tree_listing;
using updtest::write_file;

namespace {

const char kPassword[] = "s3cr@t pw";
const char kProxyPassword[] = "proxy only";

class NtlmUpdateTest : public tooltest::ToolTest {};

TEST_F(NtlmUpdateTest, UpdateRunsTheHandshakeForEveryDownload)
{
    write_file(src + "/a.txt", "ntlm a\n");
    write_file(src + "/sub/b.bin", updtest::random_bytes(30000, 5));
    publish(src, "app");
    const std::string good = dir.file("good.password"), bad = dir.file("bad.password");
    const std::string proxy_file = dir.file("proxy.password");
    write_file(good, std::string(kPassword) + "\n");
    write_file(bad, "s3cr@t PW\n");  // the LM response alone would not tell it apart
    write_file(proxy_file, std::string(kProxyPassword) + "\n");
    for (const std::string &file : {good, bad, proxy_file}) ASSERT_EQ(chmod(file.c_str(), 0600), 0) << file;
    const std::string warning = "warning: a password on the command line can be read by other users (ps)";

    enum class Proxy { kNone, kUrlWithPassword, kUrlAndPasswordFile, kEnvironment };
    const struct Case {
        const char *label;
        Proxy proxy;
        std::vector<std::string> credentials;
        int status;
        bool warned;
    } cases[] = {
        {"DOMAIN\\user", Proxy::kNone, {"--user", "CORP\\alice", "--password-file", good}, 0, false},
        {"--user and --domain",
         Proxy::kNone,
         {"--user", "alice", "--domain", "CORP", "--password-file", good},
         0,
         false},
        {"a wrong password", Proxy::kNone, {"--user", "CORP\\alice", "--password-file", bad}, 2, false},
        {"proxy URL with its password",
         Proxy::kUrlWithPassword,
         {"--user", "CORP\\alice", "--password-file", good},
         0,
         true},
        {"proxy URL and --proxy-password-file",
         Proxy::kUrlAndPasswordFile,
         {"--user", "alice", "--domain", "CORP", "--password-file", good, "--proxy-password-file", proxy_file},
         0,
         false},
        {"http_proxy", Proxy::kEnvironment, {"--user", "CORP\\alice", "--password-file", good}, 0, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        updtest::NtlmOrigin origin;
        origin.root = www;
        origin.as_proxy = c.proxy != Proxy::kNone;
        origin.user = "alice";
        origin.domain = "CORP";
        origin.password = kPassword;
        origin.proxy_user = "joe";
        origin.proxy_password = kProxyPassword;
        // updctl keeps its connection alive: the origin serves it for as
        // long as it takes (each serve() answers up to 10 requests; on a
        // closed connection it returns at once).
        updtest::ScriptedPeer peer([&](updtest::PeerConnection &conn) {
            for (int round = 0; round < 5; ++round) origin.serve(conn);
        });
        const std::string proxy_at = "127.0.0.1:" + std::to_string(peer.port());
        const std::string target = dir.file("local" + std::to_string(++n));

        std::vector<std::string> args{
            "update",
            "--remote",
            origin.as_proxy ? std::string(updtest::kNtlmProxiedBase) + "/app/" : peer.url("/app/"),
            "--local",
            target,
            "--retry",
            "0"};
        args.insert(args.end(), c.credentials.begin(), c.credentials.end());
        if (c.proxy == Proxy::kUrlWithPassword) {
            args.insert(args.end(), {"--proxy", "http://joe:proxy%20only@" + proxy_at});
        } else if (c.proxy == Proxy::kUrlAndPasswordFile) {
            args.insert(args.end(), {"--proxy", "http://joe@" + proxy_at});
        } else if (c.proxy == Proxy::kEnvironment) {
            setenv("http_proxy", ("http://joe:proxy%20only@" + proxy_at + "/").c_str(), 1);
        }
        const auto r = run_updctl(args);
        unsetenv("http_proxy");

        EXPECT_EQ(r.status, c.status) << r.describe();
        EXPECT_EQ(r.err.find("updctl update: " + warning) != std::string::npos, c.warned) << r.describe();
        const std::vector<std::string> faults = origin.faults_seen();
        if (c.status == 0) {
            const auto tree = read_tree(target);
            EXPECT_TRUE(tree == read_tree(src)) << "installed:\n" << tree_listing(tree);
            EXPECT_EQ(faults, std::vector<std::string>());
            // The index and both payloads over one kept-alive connection,
            // each with its whole handshake (and the proxy's challenge
            // first).
            EXPECT_EQ(peer.connections(), 1);
            EXPECT_EQ(peer.requests().size(), origin.as_proxy ? 12u : 9u);
        } else {
            EXPECT_NE(r.err.find("(update result 16)"), std::string::npos) << r.describe();
            const auto tree = read_tree(target);
            EXPECT_EQ(tree.count("a.txt") + tree.count("sub/b.bin"), 0u) << tree_listing(tree);
            // The origin was given an answer and refused it: the index's
            // request, never a payload's.
            ASSERT_FALSE(faults.empty());
            for (const std::string &f : faults) {
                EXPECT_EQ(f.rfind("an authenticate message that does not verify: GET /app/versions.dat ", 0), 0u) << f;
            }
        }
        if (origin.as_proxy) {
            // Every request named the origin through the proxy.
            for (const std::string &request : peer.requests()) {
                EXPECT_EQ(request.rfind("GET " + std::string(updtest::kNtlmProxiedBase) + "/app/", 0), 0u) << request;
            }
        }
    }
}

}  // namespace
