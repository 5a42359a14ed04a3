// Transfers to and through real peers listening on [::1]: nginx over plain
// HTTP and TLS, and squid as the proxy; and the session's proxy string with
// a bracketed address.
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/servers.h"
#include "support/test_pki.h"
#include "upd/download.h"
#include "upd/update.h"

using updtest::Nginx;
using updtest::NginxOptions;
using updtest::Squid;
using updtest::TempDir;
using updtest::TestPki;

namespace {

// Without a pair the certificate options keep their defaults and the server speaks plain HTTP.
// With one, url_for() gives https addresses, which the TLS test asserts before it fetches.
NginxOptions on_ipv6(const updtest::PkiPair *tls = nullptr)
{
    NginxOptions options;
    options.ipv6 = true;
    if (tls != nullptr) {
        options.tls_cert = tls->cert;
        options.tls_key = tls->key;
    }
    return options;
}

// The files nginx serves and a log line per request: the address it was
// reached at and the Host line it was sent.
struct Served {
    // Each test declares its Served before the Nginx that uses it, so the server is destroyed
    // first and the directories outlive it.
    TempDir www;
    TempDir logs;
    std::string small = updtest::random_bytes(1, 3);
    std::string big = updtest::random_bytes(300001, 5);

    Served()
    {
        updtest::write_file(www.file("empty.bin"), "");
        updtest::write_file(www.file("small.bin"), small);
        updtest::write_file(www.file("big.bin"), big);
    }
    // Names the log format that http_directives() defines, so the two strings go to the server
    // together; nginx refuses an access_log with an unknown format name.
    std::string server_directives() const { return "    access_log " + logs.file("hosts.log") + " hosts;\n"; }
    // $http_host is the Host header exactly as sent, brackets and port included, which is what the
    // tests compare.
    static std::string http_directives() { return "  log_format hosts \"$server_addr $http_host $request_uri\";\n"; }
    // nginx logs a request after answering it, so a transfer can be over before its line is in the
    // file. Waiting for the text avoids that race.
    std::string wait_line(const std::string &line) const
    {
        return updtest::wait_for_text(logs.file("hosts.log"), line, 5000);
    }
};

// Returns the download code. The old target is removed first, so a file left by an earlier
// transfer cannot pass for the result of this one.
int fetch(const std::string &url, const std::string &target, const char *proxy = nullptr, const char *ca = nullptr)
{
    unlink(target.c_str());
    // The arguments are a variadic list of tag and value pairs closed by UPD_TAG_END. An optional
    // pair cannot be left out at run time, so each combination of proxy and CA has a call of its
    // own.
    if (proxy != nullptr && ca != nullptr)
        return httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, target.c_str(), UPD_TAG_PROXY, proxy, UPD_TAG_CA,
                           ca, UPD_TAG_END);
    if (proxy != nullptr)
        return httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, target.c_str(), UPD_TAG_PROXY, proxy, UPD_TAG_END);
    if (ca != nullptr)
        return httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, target.c_str(), UPD_TAG_CA, ca, UPD_TAG_END);
    return httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, target.c_str(), UPD_TAG_END);
}

struct File {
    const char *path;
    const std::string *data;
};

TEST(Ipv6Peers, PlainTransfersFromABracketedAddressArriveWhole)
{
    Served served;
    Nginx nginx(served.www.path(), served.server_directives(), Served::http_directives(), on_ipv6());
    TempDir local;
    const std::string empty;
    const File files[] = {{"/empty.bin", &empty}, {"/small.bin", &served.small}, {"/big.bin", &served.big}};
    for (const File &f : files) {
        SCOPED_TRACE(f.path);
        const std::string url = nginx.url_for("[::1]", f.path);
        ASSERT_EQ(fetch(url, local.file("out")), UPD_DL_OK);
        // Digests keep the message for a mismatch in big.bin down to two short strings.
        EXPECT_EQ(updtest::md5_hex(updtest::read_file(local.file("out"))), updtest::md5_hex(*f.data));
        // The request reached the IPv6 socket and named the host with its brackets.
        const std::string line = "::1 [::1]:" + std::to_string(nginx.port()) + " " + f.path + "\n";
        // With port 8080 the line sought is "::1 [::1]:8080 /small.bin" and its newline, so a
        // longer path cannot match. The second wait_line() runs only when the check fails, to
        // print the log.
        EXPECT_NE(served.wait_line(line).find(line), std::string::npos) << served.wait_line(line);
        UpdDlReport report;
        // The report describes the transfer just made, so it is read before the next fetch(). Its
        // URL is the one passed in, brackets and port unchanged.
        UpdDlGetReport(&report);
        EXPECT_EQ(report.status, 200);
        EXPECT_EQ(std::string(report.url), url);
    }
    // The canonical form is not required: any spelling of the address reaches it.
    ASSERT_EQ(fetch(nginx.url_for("[0:0::1]", "/small.bin"), local.file("out")), UPD_DL_OK);
    EXPECT_EQ(updtest::read_file(local.file("out")), served.small);
}

TEST(Ipv6Peers, AnAddressNobodyListensAtIsAConnectFailure)
{
    // nginx listens on 127.0.0.1 only: the same port on [::1] refuses.
    Served served;
    Nginx nginx(served.www.path());
    TempDir local;
    EXPECT_EQ(fetch(nginx.url_for("[::1]", "/small.bin"), local.file("out")), UPD_DL_CONNECT);
    // "%25" is an encoded percent sign, so this host carries the zone id "lo". It fails as a bad
    // URL, although the port is the one that just gave a connect failure.
    EXPECT_EQ(fetch(nginx.url_for("[::1%25lo]", "/small.bin"), local.file("out")), UPD_DL_BAD_URL);
}

struct TlsCase {
    const char *what;
    bool good_certificate;  // else one that names only other.example
    int want;
};

TEST(Ipv6Peers, TlsToABracketedAddressChecksTheAddressInTheCertificate)
{
    TestPki pki;
    const TlsCase cases[] = {
        {"certificate names IP ::1", true, UPD_DL_OK},
        {"certificate names another host", false, UPD_DL_TLS_NAME},
    };
    for (const TlsCase &c : cases) {
        SCOPED_TRACE(c.what);
        Served served;
        // A server keeps the certificate it was started with, so each case starts its own.
        Nginx nginx(served.www.path(), served.server_directives(), Served::http_directives(),
                    on_ipv6(c.good_certificate ? &pki.good() : &pki.wrong_name()));
        TempDir local;
        const std::string url = nginx.url_for("[::1]", "/big.bin");
        // rfind() from position 0 matches only at the start, which makes this a prefix test. It
        // ensures that the fetch below really uses TLS.
        ASSERT_EQ(url.rfind("https://[::1]:", 0), 0u) << url;
        // Both cases pass the same CA and differ only in the certificate, so the second one has to
        // end with the name error and not with another TLS failure.
        EXPECT_EQ(fetch(url, local.file("out"), nullptr, pki.ca_cert().c_str()), c.want);
        if (c.want == UPD_DL_OK) {
            EXPECT_EQ(updtest::md5_hex(updtest::read_file(local.file("out"))), updtest::md5_hex(served.big));
            const std::string line = "::1 [::1]:" + std::to_string(nginx.port()) + " /big.bin\n";
            EXPECT_NE(served.wait_line(line).find(line), std::string::npos) << served.wait_line(line);
        }
    }
}

TEST(Ipv6Peers, AProxyAtABracketedAddressCarriesPlainAndTunnelledTransfers)
{
    TestPki pki;
    Served served;
    Nginx plain(served.www.path(), "", "", on_ipv6());
    Nginx tls(served.www.path(), "", "", on_ipv6(&pki.good()));
    Squid squid(updtest::ProxyAuth::None, "", "", true);
    // The proxy is given as a bare address and port, without a scheme.
    const std::string proxy = "[::1]:" + std::to_string(squid.port());
    TempDir local;

    ASSERT_EQ(fetch(plain.url_for("[::1]", "/big.bin"), local.file("out"), proxy.c_str()), UPD_DL_OK);
    EXPECT_EQ(updtest::md5_hex(updtest::read_file(local.file("out"))), updtest::md5_hex(served.big));
    const std::string log = squid.wait_access_log("[::1]:" + std::to_string(plain.port()) + "/big.bin");
    // The space after "::1" matters: in the logged URL a bracket follows the address, so only a
    // field holding the bare address can match.
    EXPECT_NE(log.find("::1 "), std::string::npos) << log;

    // The tunnel names the server with its brackets; TLS inside checks ::1.
    ASSERT_EQ(fetch(tls.url_for("[::1]", "/small.bin"), local.file("out"), proxy.c_str(), pki.ca_cert().c_str()),
              UPD_DL_OK);
    EXPECT_EQ(updtest::read_file(local.file("out")), served.small);
    // For a tunnel the proxy sees only the host and port of the CONNECT request. The path travels
    // inside TLS, so it cannot be looked for in this log.
    const std::string connect = "CONNECT [::1]:" + std::to_string(tls.port());
    EXPECT_NE(squid.wait_access_log(connect).find(connect), std::string::npos) << squid.access_log();
}

struct ProxyStringCase {
    const char *proxy;
    const char *host;
    const char *user;
};

TEST(Ipv6Peers, TheSessionProxyStringTakesABracketedAddress)
{
    const ProxyStringCase cases[] = {
        {"[::1]", "[::1]:3128", ""},
        {"[::1]:8080", "[::1]:8080", ""},
        {"[::1]:", "[::1]:", ""},
        {"u:p@[2001:db8::1]", "[2001:db8::1]:3128", "u"},
        {"dom\\u:p:w@[::1]:81", "[::1]:81", "u"},
        {"gate", "gate:3128", ""},
        {"gate:81", "gate:81", ""},
    };
    for (const ProxyStringCase &c : cases) {
        SCOPED_TRACE(c.proxy);
        // A new session for each case keeps the values of one proxy string out of the next.
        UpdSession *session = UpdInit();
        ASSERT_NE(session, nullptr);
        UpdSet(session, UPD_OPT_PROXY, c.proxy);
        ASSERT_NE(session->proxy_host, nullptr);
        EXPECT_STREQ(session->proxy_host, c.host);
        // EXPECT_STREQ tells a null pointer from "", so a proxy string without credentials must
        // leave an empty user and not a null one.
        EXPECT_STREQ(session->proxy_user, c.user);
        UpdUninit(session);
    }
}

}  // namespace
