// The origin server's credentials of a session (UPD_OPT_ORIGIN_USER and
// UPD_OPT_ORIGIN_PASSWORD) on every index and payload download: Basic to
// nginx's auth_basic directly, through squid forwarding plain http and
// through squid's tunnel to https, each beside squid's own Basic proxy
// credentials; NTLM to a scripted origin that checks the response it is
// given, directly and behind a scripted forwarding proxy.  Each party sees
// only its own credentials.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/ntlm_origin.h"
#include "support/test_pki.h"
#include "update_helpers.h"

namespace {

using updtest::Host;
using updtest::NtlmOrigin;
using updtest::PeerConnection;
using updtest::PublishedTree;
using updtest::ScriptedPeer;
using updtest::TempDir;

// The literals "alice" and "joe" are repeated in the log checks further down, so a changed name
// here has to be changed there too. The two names differ so that either one found in the other
// party's log shows up as a leak.
const char kUser[] = "alice";
const char kPassword[] = "s3cr@t pw";
const char kProxyUser[] = "joe";
const char kProxyPassword[] = "proxy only";

// Blank lines are dropped, so an empty log gives an empty vector and the loops over it check
// nothing; callers therefore also count the lines they expect.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

const updtest::TestPki &pki()
{
    return updtest::shared_test_pki();
}

// A null or empty string clears the option, as the steps of the first test show, so one helper
// serves both to set credentials and to forget them.
void set_origin(UpdSession *session, const char *user, const char *password)
{
    UpdSet(session, UPD_OPT_ORIGIN_USER, user);
    UpdSet(session, UPD_OPT_ORIGIN_PASSWORD, password);
}

TEST(SessionOrigin, UpdGetTellsWhetherEachIsSetAndNeverGivesItBack)
{
    UpdSession *session = UpdInit();
    uint32_t value = 77;
    EXPECT_EQ(UpdGet(session, UPD_OPT_ORIGIN_USER, &value), 0);
    EXPECT_EQ(UpdGet(session, UPD_OPT_ORIGIN_PASSWORD, &value), 0);
    // An answer of 0 leaves the caller's variable alone, so the 77 must survive both calls.
    EXPECT_EQ(value, 77u);
    // All steps run on one session, so each also has to undo the one before: the null password of
    // the second step must clear the "pw" set by the first. A user with an empty domain, "\alice",
    // still counts as set.
    const struct {
        const char *user;
        const char *password;
        int user_set, password_set;
    } steps[] = {
        {"DOM\\alice", "pw", 1, 1}, {"alice", nullptr, 1, 0}, {"", "pw", 0, 1},
        {nullptr, "", 0, 0},        {"\\alice", "x", 1, 1},   {nullptr, nullptr, 0, 0},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.user ? s.user : "(null)") + " / " + (s.password ? s.password : "(null)"));
        set_origin(session, s.user, s.password);
        // Starting from 0 lets one expectation cover both outcomes: 1 is written when the option
        // is set, and the 0 stays when it is not.
        value = 0;
        EXPECT_EQ(UpdGet(session, UPD_OPT_ORIGIN_USER, &value), s.user_set);
        EXPECT_EQ(value, static_cast<uint32_t>(s.user_set));
        value = 0;
        EXPECT_EQ(UpdGet(session, UPD_OPT_ORIGIN_PASSWORD, &value), s.password_set);
        EXPECT_EQ(value, static_cast<uint32_t>(s.password_set));
    }
    UpdUninit(session);
}

// nginx asks every request for alice's Basic credentials and logs what
// each request carried.
class SessionOriginBasic : public testing::Test {
protected:
    // The password file goes into conf, outside server_root, so it is not part of the tree that
    // nginx serves.
    SessionOriginBasic() : tree(server_root.path())
    {
        updtest::write_file(conf.file("htpasswd"), std::string(kUser) + ":" + updtest::apr1_hash(kPassword) + "\n");
        tree.add("a.txt", "protected a\n");
        tree.add("sub/b.bin", updtest::random_bytes(70000, 11));
        tree.publish();
    }

    // The log format is passed apart from the other directives because nginx accepts log_format
    // only at http level, while auth_basic and access_log may stand in a server block. Each server
    // started by a test writes to the same creds.log.
    std::unique_ptr<updtest::Nginx> nginx(bool tls)
    {
        updtest::NginxOptions options;
        if (tls) {
            options.tls_cert = pki().good().cert;
            options.tls_key = pki().good().key;
        }
        return std::unique_ptr<updtest::Nginx>(new updtest::Nginx(
            server_root.path(),
            "    auth_basic \"origin\";\n    auth_basic_user_file " + conf.file("htpasswd") + ";\n    access_log " +
                conf.file("creds.log") + " creds;\n",
            "  log_format creds \"$status $request_uri user=[$remote_user] auth=[$http_authorization] "
            "pauth=[$http_proxy_authorization]\";\n",
            options));
    }

    void expect_installed(const std::string &dir) const
    {
        EXPECT_EQ(updtest::read_or_empty(dir + "/a.txt"), "protected a\n");
        EXPECT_EQ(updtest::read_or_empty(dir + "/sub/b.bin"), updtest::random_bytes(70000, 11));
    }

    // The origin's log: the files were served to alice with her Basic
    // credentials, a proxy's never reached it, and with a domain the
    // first request of each download went without and was challenged.
    void expect_origin_log(bool challenged_first)
    {
        // nginx writes a request's line after answering it, so the client can be done before the
        // log is; hence the wait for a payload's path.
        const std::string log = updtest::wait_for_text(conf.file("creds.log"), "/kiv/sub/b.bin.gzip", 5000);
        // The same value is expected when the session's user is "CORP\alice": the Basic
        // credentials carry the name without its domain.
        const std::string basic = "Basic " + updtest::base64(std::string(kUser) + ":" + kPassword);
        int served = 0, challenged = 0;
        for (const std::string &line : lines_of(log)) {
            // nginx logs "-" for a header that the request did not have.
            EXPECT_NE(line.find(" pauth=[-]"), std::string::npos) << line;
            EXPECT_EQ(line.find(kProxyUser), std::string::npos) << line;
            if (line.rfind("200 ", 0) == 0) {
                ++served;
                EXPECT_NE(line.find("user=[alice] auth=[" + basic + "]"), std::string::npos) << line;
            } else {
                // Whatever is not a 200 must be a 401 to a request without credentials, so a
                // refused password or a missing file fails here.
                ++challenged;
                EXPECT_EQ(line.rfind("401 ", 0), 0u) << line;
                EXPECT_NE(line.find("auth=[-]"), std::string::npos) << line;
            }
        }
        // With a domain the log holds six lines, a 401 and a 200 for each of the three downloads;
        // without one it holds just the three 200s.
        EXPECT_EQ(served, 3) << log;  // the index and both payloads
        EXPECT_EQ(challenged, challenged_first ? 3 : 0) << log;
        // The next case logs to the same file. Without emptying it, the wait would end at once on
        // old lines and the second case would count 6 served instead of 3.
        updtest::write_file(conf.file("creds.log"), "");
    }

    // Members are initialised in this order, and tree takes server_root's path, so server_root has
    // to stay ahead of it.
    TempDir server_root;
    TempDir conf;
    PublishedTree tree;
};

TEST_F(SessionOriginBasic, IndexAndPayloadsCarryTheOriginsCredentialsDirectAndThroughSquid)
{
    struct Case {
        const char *label;
        bool tls;
        bool through_squid;
        const char *user;
        bool challenged_first;
    } cases[] = {
        {"direct", false, false, kUser, false},
        {"direct, a domain: Basic after the challenge", false, false, "CORP\\alice", true},
        {"squid forwarding", false, true, kUser, false},
        {"squid forwarding, a domain", false, true, "CORP\\alice", true},
        {"squid tunnel to https", true, true, kUser, false},
        {"squid tunnel to https, a domain", true, true, "CORP\\alice", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const auto origin = nginx(c.tls);
        std::unique_ptr<updtest::Squid> squid;
        TempDir dir;
        Host host(origin->url("/"), dir.path());
        if (c.tls) UpdSet(host.s, UPD_OPT_CA, pki().ca_cert().c_str());
        if (c.through_squid) {
            squid.reset(new updtest::Squid(updtest::ProxyAuth::Basic, kProxyUser, kProxyPassword));
            const std::string proxy = std::string(kProxyUser) + ":" + kProxyPassword + "@" + squid->address();
            UpdSet(host.s, UPD_OPT_PROXY, proxy.c_str());
        }
        set_origin(host.s, c.user, kPassword);
        ASSERT_EQ(UpdCheck(host.s), UPD_OK);
        ASSERT_EQ(UpdRun(host.s), UPD_OK);
        expect_installed(dir.path());
        expect_origin_log(c.challenged_first);
        if (squid) {
            // Squid took its own credentials for every transfer (it logs the
            // user), and alice's never reached it as proxy credentials.
            const std::string needle = c.tls ? "CONNECT 127.0.0.1:" : "/kiv/sub/b.bin.gzip";
            // Inside a tunnel squid sees just the CONNECT to nginx, so the payload's path can be
            // waited for only with plain http.
            const std::string log = squid->wait_access_log(needle);
            int proxied = 0;
            for (const std::string &line : lines_of(log)) {
                // A 407 line is squid asking for credentials, so it need not name a user.
                if (line.find("TCP_DENIED/407") != std::string::npos) continue;
                ++proxied;
                EXPECT_NE(line.find(" joe "), std::string::npos) << line;
                EXPECT_EQ(line.find("alice"), std::string::npos) << line;
            }
            // Guards the loop above, which would pass unnoticed on a log with no proxied request.
            EXPECT_GE(proxied, 1) << log;
            if (c.tls) {
                EXPECT_EQ(log.find("versions.dat"), std::string::npos) << log;
            }
        }
    }
}

TEST_F(SessionOriginBasic, WithoutTheOriginsCredentialsOrWithWrongOnesTheCheckAnswersAuth)
{
    const auto origin = nginx(false);
    updtest::Squid squid(updtest::ProxyAuth::Basic, kProxyUser, kProxyPassword);
    const std::string proxy = std::string(kProxyUser) + ":" + kProxyPassword + "@" + squid.address();
    struct Case {
        const char *label;
        const char *proxy;
        const char *user;
        const char *password;
    } cases[] = {
        {"none, direct", nullptr, nullptr, nullptr},
        {"none, through squid", proxy.c_str(), nullptr, nullptr},
        {"wrong password, direct", nullptr, kUser, "not it"},
        {"wrong password, through squid", proxy.c_str(), kUser, "not it"},
        {"forgotten again", nullptr, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        Host host(origin->url("/"), dir.path());
        if (c.proxy) UpdSet(host.s, UPD_OPT_PROXY, c.proxy);
        // Valid credentials are set first so that the empty strings have something to clear. The
        // step hangs on the label's text: renaming the case would silently drop it.
        if (std::string(c.label) == "forgotten again") set_origin(host.s, kUser, kPassword);
        set_origin(host.s, c.user, c.password);
        EXPECT_EQ(UpdCheck(host.s), UPD_FETCH_AUTH);
        UpdDlReport report;
        UpdDlGetReport(&report);
        // A 401 rather than a 407 shows that the refusal came from the origin, also in the cases
        // where squid took joe's credentials.
        EXPECT_EQ(report.status, 401);
        // The refused index download leaves a file under the index's name, and nothing else may
        // appear.
        EXPECT_EQ(updtest::files_under(dir.path()), std::vector<std::string>{"versions.dat"});
    }
}

// The NTLM-verifying origin (support/ntlm_origin.h) for alice of CORP,
// and as a forwarding proxy asking for joe's Basic proxy credentials.
TEST(SessionOriginNtlm, EveryDownloadRunsTheHandshakeWithTheOriginsCredentials)
{
    for (bool as_proxy : {false, true}) {
        SCOPED_TRACE(as_proxy ? "behind a forwarding proxy" : "direct");
        TempDir server_root;
        PublishedTree tree(server_root.path());
        tree.add("a.txt", "ntlm a\n");
        tree.add("sub/b.bin", updtest::random_bytes(30000, 5));
        tree.publish();
        // The peer's handler uses this object by reference, so it is declared before the peer, to
        // outlive it, and filled in before the peer exists.
        NtlmOrigin origin;
        origin.root = server_root.path();
        origin.as_proxy = as_proxy;
        origin.user = kUser;
        origin.domain = "CORP";
        origin.password = kPassword;
        origin.proxy_user = kProxyUser;
        origin.proxy_password = kProxyPassword;
        ScriptedPeer peer([&](PeerConnection &c) { origin.serve(c); });
        TempDir dir;
        // Behind the proxy the host name needs no address, since the client connects to the peer
        // and names the origin in its request.
        Host host(as_proxy ? "http://origin.example/" : peer.url("/"), dir.path());
        if (as_proxy) {
            const std::string proxy =
                std::string(kProxyUser) + ":" + kProxyPassword + "@127.0.0.1:" + std::to_string(peer.port());
            UpdSet(host.s, UPD_OPT_PROXY, proxy.c_str());
        }
        set_origin(host.s, "CORP\\alice", kPassword);
        ASSERT_EQ(UpdCheck(host.s), UPD_OK);
        ASSERT_EQ(UpdRun(host.s), UPD_OK);
        EXPECT_EQ(updtest::read_or_empty(dir.file("a.txt")), "ntlm a\n");
        EXPECT_EQ(updtest::read_or_empty(dir.file("sub/b.bin")), updtest::random_bytes(30000, 5));
        // One connection per download, each with its whole handshake.
        EXPECT_EQ(peer.connections(), 3);
        // Three downloads take three requests each when direct, 9 in all, and four each behind the
        // proxy, 12 in all.
        EXPECT_EQ(peer.requests().size(), as_proxy ? 12u : 9u);
        // The peer still exists here and its handler shares origin, so faults is read under the
        // lock. Being declared last, the lock is released before the peer is destroyed.
        std::lock_guard<std::mutex> hold(origin.mutex);
        EXPECT_EQ(origin.faults, std::vector<std::string>());
    }
}

}  // namespace
