// updctl over https://, IPv6 and redirects: update and get against nginx
// with certificates of a private CA, and the words of each failure.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>

#include "support/servers.h"
#include "support/test_pki.h"
#include "tool_fixture.h"
#include "tree_helpers.h"

using tooltest::read_tree;
using tooltest::run_updctl;
using updtest::path_exists;
using updtest::read_file;
using updtest::write_file;

namespace {

const updtest::TestPki &pki()
{
    return updtest::shared_test_pki();
}

// Offers the same www directory in two ways: a single file for get under /files/, and a published
// tree for update under /app/. Tests start the servers they need through nginx() and compare the
// updated local tree with src.
class HttpsTool : public tooltest::ToolTest {
protected:
    std::string target = dir.file("down/file.bin");
    std::string content = updtest::random_bytes(200000, 11);
    std::string state = dir.file("loop.state");

    void SetUp() override
    {
        write_file(www + "/files/file.bin", content);
        write_file(src + "/a.txt", "alpha\n");
        write_file(src + "/sub/b.bin", updtest::random_bytes(120000, 12));
        // The source files have to be written before this call, because publish works from the
        // tree as it stands. The tests then find versions.dat and the kiv payloads under /app/.
        publish(src, "app");
        tooltest::make_parent_directories(target);
    }

    // Starts a server on www and hands its ownership to the caller, so one test can run several
    // side by side, each until its pointer goes out of scope. The directives are passed on to the
    // nginx configuration.
    std::unique_ptr<updtest::Nginx> nginx(const updtest::PkiPair *pair, const std::string &directives = "",
                                          bool ipv6 = false)
    {
        updtest::NginxOptions options;
        // A null pair leaves the certificate and key unset, which gives a plain http server.
        if (pair) {
            options.tls_cert = pair->cert;
            options.tls_key = pair->key;
        }
        options.ipv6 = ipv6;
        return std::unique_ptr<updtest::Nginx>(new updtest::Nginx(www, directives, "", options));
    }

    // Compares whole trees, so an extra file in local fails as well as a missing or changed one.
    void expect_updated() { EXPECT_EQ(read_tree(local), read_tree(src)) << tooltest::tree_listing(read_tree(local)); }
};

TEST_F(HttpsTool, UpdateAndGetOverHttpsWithTheCa)
{
    const auto server = nginx(&pki().good());
    const auto r = update(server->url("/app/"), {"--ca", pki().ca_cert()});
    ASSERT_EQ(r.status, 0) << r.describe();
    expect_updated();

    const struct {
        const char *label;
        // --ca takes either a single file or a directory, and both forms must lead to the same
        // trusted server.
        std::string ca;
    } cases[] = {{"CA file", pki().ca_cert()}, {"hashed CA directory", pki().ca_dir()}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const auto got = run_updctl({"get", server->url("/files/file.bin"), target, "--ca", c.ca});
        ASSERT_EQ(got.status, 0) << got.describe();
        EXPECT_EQ(read_file(target), content);
        EXPECT_FALSE(path_exists(target + ".part"));
    }
}

TEST_F(HttpsTool, RedirectsAreFollowedUnlessTurnedOff)
{
    // The rewrite keeps the rest of the path and answers 301: /old/versions.dat is sent to
    // /app/versions.dat.
    const auto server = nginx(nullptr, "location /old/ { rewrite ^/old/(.*)$ /app/$1 permanent; }\n");
    // The refused run has to come first, while local is still empty. After a successful update,
    // a.txt would exist and its absence could not be checked.
    const auto refused = update(server->url("/old/"), {"--no-redirects"});
    EXPECT_EQ(refused.status, 2) << refused.describe();
    // The message names the address that was asked for, under /old/, and not the one the redirect
    // points to.
    EXPECT_NE(refused.err.find("updctl update: server answered 301 Moved Permanently for " +
                               server->url("/old/versions.dat")),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(path_exists(local + "/a.txt"));

    const auto followed = update(server->url("/old/"));
    ASSERT_EQ(followed.status, 0) << followed.describe();
    expect_updated();
    // The payload was requested under /app/, so redirects are followed for the files of the tree
    // too and not just for versions.dat.
    EXPECT_NE(server->access_log().find("GET /app/kiv/sub/b.bin.gzip"), std::string::npos);
}

TEST_F(HttpsTool, EachFailureSaysWhatTheDownloadRanInto)
{
    // With absolute_redirect off, nginx sends just a path in Location, and the client has to
    // complete it with the server's address, as the expected messages show. /hop matches by
    // prefix, so the redirected name, which also starts with /hop, is redirected again. An exact
    // match would end the chain after one step.
    const auto plain = nginx(nullptr,
                             "absolute_redirect off;\n"
                             "location /old/ { rewrite ^/old/(.*)$ /files/$1 permanent; }\n"
                             "location = /loop { return 302 /loop; }\n"
                             // Bytes of the server's own, outside ASCII.
                             "location ^~ /hop { return 302 \"/hop\xc3\xa9\"; }\n");
    // plain has to be running already, because its address becomes part of this server's
    // configuration. The redirect leads from https to http.
    const auto good =
        nginx(&pki().good(), "location = /to-http { return 301 " + plain->url("/files/file.bin") + "; }\n");
    const auto expired = nginx(&pki().expired());
    const auto wrong_name = nginx(&pki().wrong_name());
    updtest::Squid squid;
    const std::string ca = pki().ca_cert();
    const std::string missing_ca = dir.file("no-such-ca.pem");
    const std::string plain_port = std::to_string(plain->port());
    // This publishes the same source a second time and then removes one payload. versions.dat
    // stays in place, so an update gets past it and fails at a.txt.
    publish(src, "broken");
    ASSERT_EQ(unlink((www + "/broken/kiv/a.txt.gzip").c_str()), 0);

    // Most of the expected texts start with the command's name and end with a line break, so they
    // also fix where the message ends. The loop case starts at its result number instead and
    // expects an interval of 0 to be reported as a next check in 1 s. In the /hop case the doubled
    // backslashes stand for the visible characters \xc3\xa9, the escaped form of the two raw
    // bytes.
    const struct {
        const char *label;
        std::vector<std::string> args;
        bool logged;  // loop logs on standard output
        std::string words;
    } cases[] = {
        {"expired certificate",
         {"get", expired->url("/files/file.bin"), target, "--ca", ca},
         false,
         "updctl get: certificate for 127.0.0.1 not trusted: certificate has expired\n"},
        {"certificate of no trusted CA",
         {"get", good->url("/files/file.bin"), target},
         false,
         "updctl get: certificate for 127.0.0.1 not trusted: unable to get local issuer certificate\n"},
        {"certificate for another name",
         {"get", wrong_name->url("/files/file.bin"), target, "--ca", ca},
         false,
         "updctl get: certificate for 127.0.0.1 does not name it\n"},
        {"no TLS at the server",
         {"get", "https://127.0.0.1:" + plain_port + "/files/file.bin", target, "--ca", ca},
         false,
         "updctl get: TLS handshake with 127.0.0.1 failed\n"},
        {"missing CA file",
         {"get", good->url("/files/file.bin"), target, "--ca", missing_ca},
         false,
         "updctl get: the CA file or directory " + missing_ca + " cannot be used\n"},
        {"missing file",
         {"get", plain->url("/files/missing.bin"), target},
         false,
         "updctl get: server answered 404 Not Found for " + plain->url("/files/missing.bin") + "\n"},
        {"redirect not followed",
         {"get", plain->url("/old/file.bin"), target, "--no-redirects"},
         false,
         "updctl get: server answered 301 Moved Permanently for " + plain->url("/old/file.bin") + "\n"},
        {"redirect from https to http",
         {"get", good->url("/to-http"), target, "--ca", ca},
         false,
         "updctl get: redirect refused (from " + good->url("/to-http") + ")\n"},
        {"endless redirects",
         {"get", plain->url("/loop"), target},
         false,
         "updctl get: too many redirects (last: " + plain->url("/loop") + ")\n"},
        {"endless redirects to a name outside ASCII",
         {"get", plain->url("/hop"), target},
         false,
         "updctl get: too many redirects (last: " + plain->url("/hop\\xc3\\xa9") + ")\n"},
        {"tunnel refused by the proxy",
         {"get", "https://127.0.0.2:" + plain_port + "/x", target, "--proxy", squid.address()},
         false,
         "updctl get: proxy answered 403 Forbidden for CONNECT\n"},
        {"update from an expired certificate",
         {"update", "--remote", expired->url("/app/"), "--local", local, "--ca", ca},
         false,
         "updctl update: certificate for 127.0.0.1 not trusted: certificate has expired\n"},
        {"update of a missing tree",
         {"update", "--remote", plain->url("/none/"), "--local", local},
         false,
         "updctl update: server answered 404 Not Found for " + plain->url("/none/versions.dat") + "\n"},
        {"update whose payload is missing",
         {"update", "--remote", plain->url("/broken/"), "--local", local},
         false,
         "updctl update: server answered 404 Not Found for " + plain->url("/broken/kiv/a.txt.gzip") + "\n"},
        {"loop of a missing tree",
         {"loop", "--remote", plain->url("/none/"), "--local", local, "--interval", "0", "--state", state, "--once"},
         true,
         "(update result 17); server answered 404 Not Found for " + plain->url("/none/versions.dat") +
             "; next check in 1 s\n"},
    };
    // The cases share the target and the local directory, so a file left behind by one would make
    // the later ones fail too. The byte check below reads unsigned char because a signed one would
    // turn 0xc3 into a negative number, which is less than 0x80.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = run_updctl(c.args);
        EXPECT_EQ(r.status, 2) << r.describe();
        // The reference points into r, which lives until the end of this pass.
        const std::string &output = c.logged ? r.out : r.err;
        EXPECT_NE(output.find(c.words), std::string::npos) << r.describe();
        // What came from the server is escaped: no byte outside ASCII.
        for (const std::string *text : {&r.out, &r.err})
            for (unsigned char byte : *text) ASSERT_LT(byte, 0x80) << r.describe();
        EXPECT_FALSE(path_exists(target));
        // This also covers the broken tree: its update fails at the payload of a.txt, and no a.txt
        // may appear in local.
        EXPECT_FALSE(path_exists(local + "/a.txt"));
    }
}

TEST_F(HttpsTool, ABracketedIpv6HostIsReached)
{
    const auto plain = nginx(nullptr, "", true);
    const auto tls = nginx(&pki().good(), "", true);
    const struct {
        const char *label;
        // The base has no path, so the same value serves for the file under /files/ and for the
        // tree under /app/.
        std::string base;  // scheme://[::1]:port
        std::vector<std::string> extra;
    } cases[] = {
        {"http", plain->url_for("[::1]", ""), {}},
        {"https", tls->url_for("[::1]", ""), {"--ca", pki().ca_cert()}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> get = {"get", c.base + "/files/file.bin", target};
        // For https this adds --ca and the certificate path; for http there is nothing to add.
        get.insert(get.end(), c.extra.begin(), c.extra.end());
        const auto got = run_updctl(get);
        ASSERT_EQ(got.status, 0) << got.describe();
        EXPECT_EQ(read_file(target), content);
        // The file has to go before the next pass, here and in the proxy loop. Otherwise a run
        // that wrote nothing could still find the right content.
        ASSERT_EQ(unlink(target.c_str()), 0);

        const auto r = update(c.base + "/app/", c.extra);
        ASSERT_EQ(r.status, 0) << r.describe();
        expect_updated();
        // An empty start makes the https pass fetch the tree again, instead of finding it up to
        // date from the http pass.
        std::filesystem::remove_all(local);
    }
    // The address in the log shows that the plain server was reached over IPv6.
    EXPECT_NE(plain->access_log().find("::1"), std::string::npos) << plain->access_log();

    // A proxy at a bracketed address, for a plain and a tunnelled transfer.
    updtest::Squid squid(updtest::ProxyAuth::None, "", "", true);
    // The brackets keep the colons of the address apart from the one before the port.
    const std::string proxy = "[::1]:" + std::to_string(squid.port());
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("through the proxy: ") + c.label);
        std::vector<std::string> get = {"get", c.base + "/files/file.bin", target, "--proxy", proxy};
        get.insert(get.end(), c.extra.begin(), c.extra.end());
        const auto got = run_updctl(get);
        ASSERT_EQ(got.status, 0) << got.describe();
        EXPECT_EQ(read_file(target), content);
        ASSERT_EQ(unlink(target.c_str()), 0);
    }
    // Squid logs a tunnel when it closes, which can be after the tool has exited, so the log is
    // waited for. The http case ran before the https one, and both checks below use this one copy
    // of the log.
    const std::string log = squid.wait_access_log("CONNECT [::1]:" + std::to_string(tls->port()));
    EXPECT_NE(log.find("CONNECT [::1]:" + std::to_string(tls->port())), std::string::npos) << log;
    // For plain http the proxy sees and logs the full URL. For https it sees just the host and
    // port of the CONNECT, because the path travels encrypted inside the tunnel.
    EXPECT_NE(log.find(plain->url_for("[::1]", "/files/file.bin")), std::string::npos) << log;
}

}  // namespace
