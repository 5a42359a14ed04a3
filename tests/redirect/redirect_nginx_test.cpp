// Following redirects against nginx: each status, relative Locations, other
// origins, chains and loops, where server credentials go, a hop through
// squid, resume across a redirect, between https and http, and the report
// of the last transfer.
#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/servers.h"
#include "support/test_pki.h"
#include "upd/download.h"

using updtest::Nginx;
using updtest::TempDir;

namespace {

// The defaults ask for a plain GET that follows redirects. A null pointer is still passed with its
// tag, so the tests rely on httpgetfile taking null for an option as not given.
struct Get {
    const char *proxy = nullptr;
    const char *user = nullptr;
    const char *password = nullptr;
    const char *ca = nullptr;
    bool follow = true;
    bool resume = false;
};

int get(const std::string &url, const std::string &local, const Get &g)
{
    const int follow = g.follow ? 1 : 0;
    // UPD_TAG_RESUME is a bare tag with no value after it, so it cannot be switched off by an
    // argument; leaving it out takes a second call. The tag list must end with UPD_TAG_END.
    if (g.resume)
        return httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, local.c_str(), UPD_TAG_PROXY, g.proxy, UPD_TAG_USER,
                           g.user, UPD_TAG_PASSWORD, g.password, UPD_TAG_CA, g.ca, UPD_TAG_FOLLOW_REDIRECTS, follow,
                           UPD_TAG_RESUME, UPD_TAG_END);
    return httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, local.c_str(), UPD_TAG_PROXY, g.proxy, UPD_TAG_USER,
                       g.user, UPD_TAG_PASSWORD, g.password, UPD_TAG_CA, g.ca, UPD_TAG_FOLLOW_REDIRECTS, follow,
                       UPD_TAG_END);
}

UpdDlReport report()
{
    UpdDlReport r;
    // Filled with a pattern first, so that a field UpdDlGetReport leaves unwritten cannot pass for
    // a zero or an empty text.
    memset(&r, 0x5a, sizeof(r));
    UpdDlGetReport(&r);
    return r;
}

// Its access log lines: "<request_uri> <status> <Authorization or ->".
const char kLogFormat[] = "  log_format hops \"$request_uri $status $http_authorization\";\n";

// Both servers log under the same file name in directories of their own, and the format hops must
// be defined by kLogFormat, passed to the same Nginx.
std::string log_line(const std::string &dir)
{
    return "    access_log " + dir + "/hops.log hops;\n";
}

// Two servers: "other" on a port of its own (another origin) and the main
// one, whose redirects lead to it and to itself.
class Redirects : public ::testing::Test {
protected:
    // The other server starts first because the main server's configuration contains its port.
    // Both serve the same data, so a test tells the origins apart by the reported URL and the
    // logs.
    void SetUp() override
    {
        updtest::write_file(other_root.file("www/data.bin"), data);
        updtest::write_file(other_root.file("www/private/data.bin"), data);
        // /back takes the port from its query, since the main server has no port yet when this one
        // is configured. The main server's /round supplies it as $server_port.
        other.reset(new Nginx(other_root.path() + "/www",
                              log_line(other_root.path()) + "    location = /back { return 302 " +
                                  "$scheme://127.0.0.1:$arg_port/private/data.bin; }\n",
                              kLogFormat));
        updtest::write_file(root.file("www/data.bin"), data);
        updtest::write_file(root.file("www/private/data.bin"), data);
        updtest::write_file(root.file("www/dir/sub/file.bin"), data);
        updtest::write_file(root.file("htpasswd"), "alice:" + updtest::apr1_hash("s3cret") + "\n");
        std::string server = log_line(root.path());
        server +=
            "    location /private/ { auth_basic \"updtest\"; auth_basic_user_file " + root.file("htpasswd") + "; }\n";
        for (int status : {301, 302, 303, 307, 308})
            server += "    location = /s" + std::to_string(status) + " { return " + std::to_string(status) +
                      " /data.bin; }\n";
        // Relative forms are sent as written.
        server += "    absolute_redirect off;\n";
        server += "    location = /rel/up { return 302 ../dir/sub/file.bin; }\n";
        // Resolved against /rel/same, this becomes /dir/sub/file.bin?q=1: the dots and the x part
        // cancel out, the query stays and the fragment is dropped.
        server += "    location = /rel/same { return 302 ../dir/./sub/x/../file.bin?q=1#frag; }\n";
        server += "    location = /rel/abs { return 302 /dir/sub/file.bin; }\n";
        server +=
            "    location = /rel/net { return 302 //127.0.0.1:" + std::to_string(other->port()) + "/data.bin; }\n";
        server += "    location = /elsewhere { return 302 " + other->url("/data.bin") + "; }\n";
        server += "    location = /ftp { return 302 ftp://127.0.0.1/data.bin; }\n";
        server += "    location = /userinfo { return 302 http://alice@127.0.0.1:" + std::to_string(other->port()) +
                  "/data.bin; }\n";
        // /c<n> leads to /c<n-1>, /c0 to the file.
        for (int n = 1; n <= 6; ++n)
            server += "    location = /c" + std::to_string(n) + " { return 302 /c" + std::to_string(n - 1) + "; }\n";
        server += "    location = /c0 { return 302 /data.bin; }\n";
        server += "    location = /loop-a { return 307 /loop-b; }\n";
        server += "    location = /loop-b { return 307 /loop-a; }\n";
        server += "    location = /to-private { return 301 /private/data.bin; }\n";
        server += "    location = /to-missing { return 302 /missing.bin; }\n";
        // The round trip leaves for the other origin, which sends it back.
        server += "    location = /round { return 302 " + other->url("/back?port=$server_port") + "; }\n";
        nginx.reset(new Nginx(root.path() + "/www", server, kLogFormat));
    }

    std::string hops() const { return updtest::read_or_empty(root.file("hops.log")); }
    std::string other_hops() const { return updtest::read_or_empty(other_root.file("hops.log")); }

    // Members are destroyed in reverse order: first the main server, then the other one, and after
    // them the directories that hold their files and logs. Keep the directories declared above the
    // servers, so that they outlive them.
    TempDir root, other_root, local;
    const std::string data = updtest::random_bytes(100000, 13);
    std::unique_ptr<Nginx> other, nginx;
};

// When redirects are not followed, the 3xx is itself the final answer: UPD_DL_STATUS, with its
// status, the first URL and no redirect counted. When they are, the report describes the last hop,
// status 200 and the target's URL.
TEST_F(Redirects, EachStatusFollowedWithTheTagOnlyAndReported)
{
    const std::string target = local.file("out");
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        const std::string url = nginx->url("/s" + std::to_string(status));
        Get without;
        without.follow = false;
        EXPECT_EQ(get(url, target, without), UPD_DL_STATUS);
        UpdDlReport r = report();
        EXPECT_EQ(r.code, UPD_DL_STATUS);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.redirects, 0);
        EXPECT_EQ(r.from_proxy, 0);
        EXPECT_EQ(r.tls_verify, 0);
        EXPECT_EQ(std::string(r.url), url);

        updtest::write_file(target, "stale");
        ASSERT_EQ(get(url, target, Get()), UPD_DL_OK);
        EXPECT_EQ(updtest::read_file(target), data);
        r = report();
        EXPECT_EQ(r.code, UPD_DL_OK);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.redirects, 1);
        EXPECT_EQ(std::string(r.url), nginx->url("/data.bin"));
    }
}

// Each path makes exactly one hop, and final_url is the address that resolving must arrive at.
// Only /rel/net and /elsewhere lead to the other origin.
TEST_F(Redirects, LocationsResolvedAgainstTheUrlAskedFor)
{
    const struct {
        const char *path;
        std::string final_url;
    } cases[] = {
        {"/rel/up", nginx->url("/dir/sub/file.bin")},  {"/rel/same", nginx->url("/dir/sub/file.bin?q=1")},
        {"/rel/abs", nginx->url("/dir/sub/file.bin")}, {"/rel/net", other->url("/data.bin")},
        {"/elsewhere", other->url("/data.bin")},
    };
    const std::string target = local.file("out");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        updtest::write_file(target, "");
        ASSERT_EQ(get(nginx->url(c.path), target, Get()), UPD_DL_OK);
        EXPECT_EQ(updtest::read_file(target), data);
        const UpdDlReport r = report();
        EXPECT_EQ(r.redirects, 1);
        EXPECT_EQ(std::string(r.url), c.final_url);
    }
    // The other origin served the two that lead to it.
    const std::string log = updtest::wait_for_text(other_root.file("hops.log"), "/data.bin 200 -\n/data.bin 200", 5000);
    EXPECT_NE(log.find("/data.bin 200 -\n/data.bin 200 -\n"), std::string::npos) << log;
}

// /c4 takes hops to /c3, /c2, /c1, /c0 and the file, which is exactly five. /c5 has used its five
// on arriving at /c0, whose 302 would be a sixth, so the call stops there and reports that URL and
// status. Five hops from /loop-a end on /loop-b, as the number is odd.
TEST_F(Redirects, ChainsBoundedAtFive)
{
    const struct {
        const char *path;
        int code;
        int redirects;
        std::string last_url;
        int last_status;
    } cases[] = {
        {"/c4", UPD_DL_OK, 5, nginx->url("/data.bin"), 200},
        {"/c5", UPD_DL_TOO_MANY_REDIRECTS, 5, nginx->url("/c0"), 302},
        {"/c6", UPD_DL_TOO_MANY_REDIRECTS, 5, nginx->url("/c1"), 302},
        {"/loop-a", UPD_DL_TOO_MANY_REDIRECTS, 5, nginx->url("/loop-b"), 307},
    };
    const std::string target = local.file("out");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(get(nginx->url(c.path), target, Get()), c.code);
        const UpdDlReport r = report();
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.redirects, c.redirects);
        EXPECT_EQ(r.status, c.last_status);
        EXPECT_EQ(std::string(r.url), c.last_url);
        if (c.code == UPD_DL_OK) {
            EXPECT_EQ(updtest::read_file(target), data);
        }
    }
}

// A refused Location does not count as a redirect, so the report still names the redirecting URL
// with its 302 and a count of 0.
TEST_F(Redirects, UnusableLocationsRefused)
{
    const std::string target = local.file("out");
    for (const char *path : {"/ftp", "/userinfo"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get(nginx->url(path), target, Get()), UPD_DL_REDIRECT_REFUSED);
        const UpdDlReport r = report();
        EXPECT_EQ(r.code, UPD_DL_REDIRECT_REFUSED);
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.redirects, 0);
        EXPECT_EQ(std::string(r.url), nginx->url(path));
    }
    // Nothing was asked of the server a refused Location named.
    EXPECT_EQ(other_hops().find("/data.bin"), std::string::npos);
}

// Redirects no server sends on demand: without a Location, with an empty
// one, with one over the bound.
TEST(RedirectPeer, MissingOrOverlongLocationRefused)
{
    const struct {
        const char *name;
        std::string field;
    } cases[] = {
        {"none", ""},
        {"empty", "Location:   \r\n"},
        {"overlong", "Location: /" + std::string(2100, 'a') + "\r\n"},
    };
    TempDir local;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The field goes in whole, line ending included, so an empty field gives a response with
        // no Location at all. Content-Length: 0 ends the response without a body. The overlong
        // value is 2101 characters.
        const std::string response = "HTTP/1.1 302 Found\r\n" + c.field + "Content-Length: 0\r\n\r\n";
        // The handler keeps a reference to response, which is declared first and so outlives the
        // peer. A single connection at the end shows that the refused Location was not tried, nor
        // the request repeated on a new connection.
        updtest::ScriptedPeer peer([&](updtest::PeerConnection &connection) {
            if (!connection.read_request().empty()) connection.send(response);
        });
        EXPECT_EQ(get(peer.url("/x"), local.file("out"), Get()), UPD_DL_REDIRECT_REFUSED);
        const UpdDlReport r = report();
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.redirects, 0);
        EXPECT_EQ(peer.connections(), 1);
    }
}

TEST_F(Redirects, ServerCredentialsStayWithTheirOrigin)
{
    Get g;
    g.user = "alice";
    g.password = "s3cret";
    const std::string target = local.file("out");
    const std::string basic = "Basic " + updtest::base64("alice:s3cret");

    // The same origin: the target behind auth_basic is served.
    ASSERT_EQ(get(nginx->url("/to-private"), target, g), UPD_DL_OK);
    EXPECT_EQ(updtest::read_file(target), data);
    const std::string log = updtest::wait_for_text(root.file("hops.log"), "/private/data.bin 200", 5000);
    // The first request already carries the credentials, without waiting for a 401: the 301 line
    // has them too.
    EXPECT_NE(log.find("/to-private 301 " + basic + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("/private/data.bin 200 " + basic + "\n"), std::string::npos) << log;

    // Another origin gets none, and once they were left behind a hop back
    // to the first origin goes without them too.
    ASSERT_EQ(get(nginx->url("/elsewhere"), target, g), UPD_DL_OK);
    EXPECT_NE(updtest::wait_for_text(other_root.file("hops.log"), "/data.bin 200 -\n", 5000).find("/data.bin 200 -\n"),
              std::string::npos)
        << other_hops();
    // The hops run from /round to the other server's /back and on to /private/data.bin here, which
    // answers 401 without credentials; the call turns that into UPD_DL_AUTH.
    EXPECT_EQ(get(nginx->url("/round"), target, g), UPD_DL_AUTH);
    EXPECT_EQ(report().status, 401);
    EXPECT_NE(updtest::wait_for_text(root.file("hops.log"), "/private/data.bin 401 -\n", 5000)
                  .find("/private/data.bin 401 -\n"),
              std::string::npos)
        << hops();
    EXPECT_EQ(other_hops().find("Basic"), std::string::npos) << other_hops();
}

TEST_F(Redirects, HopsGoThroughTheProxy)
{
    updtest::Squid squid;
    Get g;
    const std::string proxy = squid.address();
    g.proxy = proxy.c_str();
    const std::string target = local.file("out");
    ASSERT_EQ(get(nginx->url("/elsewhere"), target, g), UPD_DL_OK);
    EXPECT_EQ(updtest::read_file(target), data);
    // For plain http squid logs the full URL, so both hops can be found by it. The wait is for the
    // second one, as the hops run one after the other.
    const std::string log = squid.wait_access_log(other->url("/data.bin"));
    EXPECT_NE(log.find(nginx->url("/elsewhere")), std::string::npos) << log;
    EXPECT_NE(log.find(other->url("/data.bin")), std::string::npos) << log;
    const UpdDlReport r = report();
    EXPECT_EQ(r.redirects, 1);
    // from_proxy is 0 although squid relayed the answer: it tells whether the proxy itself
    // produced the answer.
    EXPECT_EQ(r.from_proxy, 0);
}

TEST_F(Redirects, ResumeKeepsTheTargetUntilTheFinalAnswer)
{
    const std::string kept = data.substr(0, 60000) + std::string(5000, 'x');  // its tail is fetched again
    // The kept file is 65000 bytes, 60000 of them right. After a 404 at the end of the redirect it
    // must be unchanged; after a 206 the 5000 wrong bytes must have been overwritten, so the range
    // asked for starts no later than byte 60000.
    const struct {
        const char *path;
        int code;
        int status;
        std::string after;
    } cases[] = {
        {"/to-missing", UPD_DL_STATUS, 404, kept},
        {"/s307", UPD_DL_OK, 206, data},
    };
    const std::string target = local.file("out");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        updtest::write_file(target, kept);
        Get g;
        g.resume = true;
        EXPECT_EQ(get(nginx->url(c.path), target, g), c.code);
        EXPECT_EQ(updtest::read_file(target), c.after);
        const UpdDlReport r = report();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.redirects, 1);
    }
}

TEST_F(Redirects, ReportOfEveryCall)
{
    const std::string target = local.file("out");
    const std::string missing = nginx->url("/missing.bin");
    EXPECT_EQ(get(missing, target, Get()), UPD_DL_STATUS);
    UpdDlReport r = report();
    EXPECT_EQ(r.code, UPD_DL_STATUS);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.redirects, 0);
    EXPECT_EQ(std::string(r.url), missing);

    // Calls that end before anything is asked: no status, the URL as given.
    const struct {
        int code;
        int answer;
        const char *url;
    } early[] = {
        {UPD_DL_NO_URL, httpgetfile(UPD_TAG_END), ""},
        {UPD_DL_NO_URL, httpgetfile(UPD_TAG_LOCAL, target.c_str(), UPD_TAG_END), ""},
        {UPD_DL_NO_LOCAL_FILE, httpgetfile(UPD_TAG_URL, "http://127.0.0.1:1/x", UPD_TAG_END), "http://127.0.0.1:1/x"},
        {UPD_DL_BAD_TAG, httpgetfile(UPD_TAG_URL, "http://127.0.0.1:1/y", 77, UPD_TAG_END), "http://127.0.0.1:1/y"},
    };
    // Each answer above was taken in turn; only the last one's report remains.
    for (const auto &e : early) EXPECT_EQ(e.answer, e.code);
    // The braces of the table are evaluated from top to bottom, so the call with tag 77 came last.
    // Its URL is known because that tag was read before the bad one.
    r = report();
    EXPECT_EQ(r.code, UPD_DL_BAD_TAG);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(std::string(r.url), "http://127.0.0.1:1/y");
    // A call without a URL must clear the report, not leave the URL of the call before in it.
    EXPECT_EQ(httpgetfile(UPD_TAG_END), UPD_DL_NO_URL);
    r = report();
    EXPECT_EQ(r.code, UPD_DL_NO_URL);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(std::string(r.url), "");

    // No response read: nothing listens there.
    const int port = updtest::free_port();
    const std::string closed = "http://127.0.0.1:" + std::to_string(port) + "/x";
    EXPECT_EQ(get(closed, target, Get()), UPD_DL_CONNECT);
    r = report();
    EXPECT_EQ(r.code, UPD_DL_CONNECT);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(std::string(r.url), closed);

    // The URL is cut to fit, and terminated.
    const std::string long_url = "http://127.0.0.1:" + std::to_string(port) + "/" + std::string(3000, 'l');
    EXPECT_EQ(get(long_url, target, Get()), UPD_DL_CONNECT);
    r = report();
    // long_url has more than 3000 characters; at most sizeof(r.url) - 1 of them are reported,
    // which leaves one byte for the terminator.
    EXPECT_EQ(std::string(r.url), long_url.substr(0, sizeof(r.url) - 1));

    // A report belongs to its thread.
    UpdDlReport there;
    // The new thread has made no transfer, so its report is code 0 with an empty URL, whatever
    // this thread did last. The join comes before there is read.
    std::thread([&] { UpdDlGetReport(&there); }).join();
    EXPECT_EQ(there.code, 0);
    EXPECT_EQ(there.url[0], '\0');
}

}  // namespace

namespace {

// Between https and http: a plain server and two over TLS, one with a
// certificate from the test CA and one self-signed.
class SchemeRedirects : public ::testing::Test {
protected:
    // The certificates are made once for the whole suite and shared by its tests; SetUp needs them
    // for the TLS servers, and gtest runs this before the first SetUp.
    static void SetUpTestSuite() { pki = new updtest::TestPki(); }
    static void TearDownTestSuite()
    {
        delete pki;
        pki = nullptr;
    }

    // The servers start in the order their URLs are needed: the redirects of tls name plain and
    // self_signed, and the one of plain_to_tls names tls. With no TLS options a server speaks
    // plain http.
    void SetUp() override
    {
        updtest::write_file(root.file("data.bin"), data);
        updtest::NginxOptions untrusted;
        untrusted.tls_cert = pki->self_signed().cert;
        untrusted.tls_key = pki->self_signed().key;
        self_signed.reset(new Nginx(root.path(), "", "", untrusted));
        plain.reset(new Nginx(root.path()));
        updtest::NginxOptions trusted;
        trusted.tls_cert = pki->good().cert;
        trusted.tls_key = pki->good().key;
        tls.reset(new Nginx(root.path(),
                            "    location = /to-plain { return 302 " + plain->url("/data.bin") +
                                "; }\n"
                                "    location = /same { return 301 /data.bin; }\n"
                                "    location = /to-untrusted { return 302 " +
                                self_signed->url("/data.bin") + "; }\n",
                            "", trusted));
        plain_to_tls.reset(
            new Nginx(root.path(), "    location = /to-tls { return 302 " + tls->url("/same") + "; }\n"));
    }

    static updtest::TestPki *pki;
    TempDir root, local;
    const std::string data = updtest::random_bytes(50000, 17);
    std::unique_ptr<Nginx> self_signed, plain, tls, plain_to_tls;
};

updtest::TestPki *SchemeRedirects::pki = nullptr;

// redirects, last_url and status show how far a call got. /to-plain is refused on its 302 before
// the hop counts, so 0. /to-untrusted counts its hop, then the certificate fails in the handshake
// before any answer, which leaves status 0, the new URL and the verify error.
TEST_F(SchemeRedirects, NeverFromHttpsToHttp)
{
    const struct {
        std::string url;
        int code;
        int redirects;
        std::string last_url;
        int status;
        long verify;
    } cases[] = {
        // The CA serves every hop: the plain server leads to TLS ones.
        {plain_to_tls->url("/to-tls"), UPD_DL_OK, 2, tls->url("/data.bin"), 200, X509_V_OK},
        {tls->url("/same"), UPD_DL_OK, 1, tls->url("/data.bin"), 200, X509_V_OK},
        {tls->url("/to-plain"), UPD_DL_REDIRECT_REFUSED, 0, tls->url("/to-plain"), 302, X509_V_OK},
        {tls->url("/to-untrusted"), UPD_DL_TLS_UNTRUSTED, 1, self_signed->url("/data.bin"), 0,
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
    };
    const std::string target = local.file("out");
    Get g;
    g.ca = pki->ca_cert().c_str();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        updtest::write_file(target, "");
        EXPECT_EQ(get(c.url, target, g), c.code);
        EXPECT_EQ(updtest::read_file(target), c.code == UPD_DL_OK ? data : "");
        const UpdDlReport r = report();
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.redirects, c.redirects);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(std::string(r.url), c.last_url);
        EXPECT_EQ(r.tls_verify, c.verify);
    }
    // The plain server was never asked for the file.
    EXPECT_EQ(plain->access_log().find("/data.bin"), std::string::npos) << plain->access_log();
}

TEST_F(SchemeRedirects, ThroughTheProxyEachHopTunnels)
{
    updtest::Squid squid;
    const std::string proxy = squid.address();
    Get g;
    g.proxy = proxy.c_str();
    g.ca = pki->ca_cert().c_str();
    const std::string target = local.file("out");
    ASSERT_EQ(get(plain_to_tls->url("/to-tls"), target, g), UPD_DL_OK);
    EXPECT_EQ(updtest::read_file(target), data);
    EXPECT_EQ(report().redirects, 2);
    // Through a tunnel squid sees only host and port, so the log cannot show the path; the plain
    // first hop is logged with its full URL.
    const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(tls->port());
    const std::string log = squid.wait_access_log(tunnel);
    EXPECT_NE(log.find(plain_to_tls->url("/to-tls")), std::string::npos) << log;
    // Two tunnels: one for the redirect, one for the file.  Squid logs a
    // tunnel when it closes, so the second may come a moment later.
    auto tunnels = [&] {
        const std::string text = squid.access_log();
        int count = 0;
        for (size_t at = text.find(tunnel); at != std::string::npos; at = text.find(tunnel, at + 1)) ++count;
        return count;
    };
    // At most 100 sleeps of 50 ms, about five seconds; the exact count is checked after the loop,
    // so a third tunnel logged by then would fail too.
    for (int waited = 0; tunnels() < 2 && waited < 100; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(tunnels(), 2) << squid.access_log();

    // The proxy's own refusal of a tunnel is its answer, reported as such.
    const std::string closed = "https://127.0.0.1:" + std::to_string(updtest::free_port()) + "/x";
    EXPECT_EQ(get(closed, target, g), UPD_DL_STATUS);
    const UpdDlReport r = report();
    EXPECT_EQ(r.from_proxy, 1);
    EXPECT_EQ(r.status, 503);  // squid: the server cannot be reached
    EXPECT_EQ(r.redirects, 0);
}

}  // namespace
