// https:// transfers through a forward proxy: the CONNECT tunnel asked of a
// real squid (open, Basic, NTLM), TLS to a real nginx inside it.  Only the
// server's authority goes to the proxy; the request, the range and no
// credentials at all go inside the tunnel; a 407 from inside the tunnel is
// the server's and is never answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/servers.h"
#include "support/test_pki.h"
#include "upd/download.h"

using updtest::Nginx;
using updtest::NginxOptions;
using updtest::ProxyAuth;
using updtest::Squid;
using updtest::TempDir;
using updtest::TestPki;

namespace {

struct Fetch {
    const char *proxy = nullptr;
    const char *user = nullptr;
    const char *password = nullptr;
    const char *domain = nullptr;
    std::string ca;
    bool resume = false;
};

int fetch(const std::string &url, const std::string &local, const Fetch &f)
{
    // A null string value leaves the argument absent.
    const char *ca = f.ca.empty() ? nullptr : f.ca.c_str();
    if (f.resume)
        return httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, local.c_str(), UPD_TAG_PROXY, f.proxy, UPD_TAG_USER,
                           f.user, UPD_TAG_PASSWORD, f.password, UPD_TAG_DOMAIN, f.domain, UPD_TAG_CA, ca,
                           UPD_TAG_RESUME, UPD_TAG_END);
    return httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, local.c_str(), UPD_TAG_PROXY, f.proxy, UPD_TAG_USER,
                       f.user, UPD_TAG_PASSWORD, f.password, UPD_TAG_DOMAIN, f.domain, UPD_TAG_CA, ca, UPD_TAG_END);
}

UpdDlReport last_report()
{
    UpdDlReport report;
    UpdDlGetReport(&report);
    return report;
}

std::vector<std::string> lines_with(const std::string &text, const std::string &needle)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) found.push_back(line);
    return found;
}

size_t count(const std::string &text, const std::string &word)
{
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

// Squid logs a transaction once it is over: its log as soon as it holds
// `challenges` refusals and, when wanted, the tunnel, or as it is after 5 s.
std::string squid_log(const Squid &squid, size_t challenges, bool tunnel)
{
    std::string log;
    for (int i = 0; i < 250; ++i) {
        log = squid.access_log();
        if (count(log, "TCP_DENIED/407") >= challenges && (!tunnel || log.find("TCP_TUNNEL/200") != std::string::npos))
            return log;
        usleep(20000);
    }
    return log;
}

// What reached the server: method, target, status, range, both kinds of
// credentials, the Host line and the name sent in the handshake, one line a
// request.
const char kCredentialLog[] =
    "  log_format credlog \"$request_method $request_uri status=$status range=[$http_range] "
    "proxy=[$http_proxy_authorization] auth=[$http_authorization] host=[$http_host] sni=[$ssl_server_name]\";\n";

class TlsThroughProxy : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki = new TestPki(); }
    static void TearDownTestSuite()
    {
        delete pki;
        pki = nullptr;
    }

    void SetUp() override
    {
        updtest::write_file(root.file("www/data.bin"), data);
        NginxOptions tls;
        tls.tls_cert = pki->good().cert;
        tls.tls_key = pki->good().key;
        nginx.reset(new Nginx(root.path() + "/www",
                              "    location /p407/ { add_header Proxy-Authenticate 'Basic realm=\"x\"' always; "
                              "return 407; }\n"
                              "    location /private/ { auth_basic \"origin\"; auth_basic_user_file " +
                                  root.file("none") +
                                  "; }\n"
                                  "    access_log " +
                                  root.file("cred.log") + " credlog;\n",
                              kCredentialLog, tls));
    }

    Fetch through(const std::string &proxy) const
    {
        Fetch f;
        f.proxy = proxy.c_str();
        f.ca = pki->ca_cert();
        return f;
    }

    // The server's log of every request so far: a last request, made
    // directly, is waited for, and nginx (one worker) logged the earlier
    // ones before it.
    std::string origin_log()
    {
        Fetch direct;
        direct.ca = pki->ca_cert();
        EXPECT_EQ(fetch(nginx->url("/data.bin?last"), local.file("last.bin"), direct), UPD_DL_OK);
        return updtest::wait_for_text(root.file("cred.log"), "/data.bin?last", 5000);
    }

    std::string connect_line() const { return "CONNECT 127.0.0.1:" + std::to_string(nginx->port()); }

    static TestPki *pki;
    TempDir root;
    TempDir local;
    const std::string data = updtest::random_bytes(234567, 13);
    std::unique_ptr<Nginx> nginx;
};

TestPki *TlsThroughProxy::pki = nullptr;

TEST_F(TlsThroughProxy, EachKindOfProxyCarriesTheTunnel)
{
    struct Case {
        const char *name;
        ProxyAuth auth;
        const char *user;
        const char *password;
        const char *domain;
        int expected;
        size_t challenges;  // 407 answers of squid in its log
    } cases[] = {
        {"open", ProxyAuth::None, nullptr, nullptr, nullptr, UPD_DL_OK, 0},
        {"basic-first", ProxyAuth::Basic, "alice", "pa:ss w0rd", nullptr, UPD_DL_OK, 0},
        {"basic-challenged", ProxyAuth::Basic, "alice", "pa:ss w0rd", "", UPD_DL_OK, 1},
        {"basic-wrong", ProxyAuth::Basic, "alice", "wrong", nullptr, UPD_DL_AUTH, 1},
        {"basic-wrong-challenged", ProxyAuth::Basic, "alice", "wrong", "", UPD_DL_AUTH, 2},
        {"ntlm", ProxyAuth::Ntlm, "carol", "any", "WORKGROUP", UPD_DL_OK, 2},
    };
    std::vector<std::string> refused_targets;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Squid> squid(c.auth == ProxyAuth::Basic ? new Squid(ProxyAuth::Basic, "alice", "pa:ss w0rd")
                                                                : new Squid(c.auth));
        const std::string proxy = squid->address();
        Fetch f = through(proxy);
        f.user = c.user;
        f.password = c.password;
        f.domain = c.domain;
        const std::string target_uri = std::string("/data.bin?") + c.name;
        const std::string target = local.file(std::string(c.name) + ".bin");
        EXPECT_EQ(fetch(nginx->url(target_uri), target, f), c.expected) << squid->access_log() << squid->cache_log();
        EXPECT_TRUE(updtest::read_or_empty(target) == (c.expected == UPD_DL_OK ? data : std::string()));

        // Squid logs a transaction once it is over.
        const std::string log = squid_log(*squid, c.challenges, c.expected == UPD_DL_OK);
        EXPECT_EQ(count(log, "TCP_DENIED/407"), c.challenges) << log;
        EXPECT_EQ(log.find("/data.bin"), std::string::npos) << log;
        EXPECT_EQ(log.find(" GET "), std::string::npos) << log;
        if (c.expected == UPD_DL_OK) {
            const std::vector<std::string> tunnels = lines_with(log, "TCP_TUNNEL/200");
            ASSERT_EQ(tunnels.size(), 1u) << log;
            EXPECT_NE(tunnels[0].find(connect_line() + " "), std::string::npos) << log;
            if (c.user != nullptr) {
                EXPECT_NE(tunnels[0].find(c.user), std::string::npos) << log;
            }
        } else {
            refused_targets.push_back(target_uri);
        }
    }

    const std::string log = origin_log();
    for (const Case &c : cases) {
        if (c.expected != UPD_DL_OK) continue;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            lines_with(log, std::string("GET /data.bin?") + c.name + " status=200 range=[-] proxy=[-] auth=[-]").size(),
            1u)
            << log;
    }
    for (const std::string &uri : refused_targets) EXPECT_EQ(log.find(uri), std::string::npos) << log;
}

// The resumed request inside the tunnel asks for the same range as one
// made directly to the server.
TEST_F(TlsThroughProxy, ResumesInsideTheTunnel)
{
    Squid squid(ProxyAuth::Basic, "alice", "pw");
    const std::string proxy = squid.address();
    Fetch tunnelled = through(proxy);
    tunnelled.user = "alice";
    tunnelled.password = "pw";
    tunnelled.resume = true;
    Fetch direct;
    direct.ca = pki->ca_cert();
    direct.resume = true;
    for (const Fetch &f : {direct, tunnelled}) {
        const std::string name = f.proxy != nullptr ? "tunnel" : "direct";
        SCOPED_TRACE(name);
        const std::string target = local.file(name + ".bin");
        updtest::write_file(target, data.substr(0, 100000));
        ASSERT_EQ(fetch(nginx->url("/data.bin?" + name), target, f), UPD_DL_OK) << squid.access_log();
        EXPECT_TRUE(updtest::read_file(target) == data);
    }
    const std::string log = origin_log();
    const std::vector<std::string> direct_lines = lines_with(log, "GET /data.bin?direct status=206 range=[bytes=");
    ASSERT_EQ(direct_lines.size(), 1u) << log;
    const std::string range = direct_lines[0].substr(direct_lines[0].find(" range="));
    EXPECT_EQ(range.find(" range=[bytes=0-]"), std::string::npos) << log;
    EXPECT_EQ(lines_with(log, "GET /data.bin?tunnel status=206" + range).size(), 1u) << log;
    EXPECT_NE(range.find("proxy=[-] auth=[-]"), std::string::npos) << log;
}

// The server's challenges come from inside the tunnel: neither the proxy's
// credentials nor any others are sent to it, and the request is not made
// again, whatever the proxy took or asked for.
TEST_F(TlsThroughProxy, ServerChallengesInsideTheTunnelAreRefused)
{
    struct Case {
        const char *name;
        ProxyAuth auth;
        const char *user;
        const char *password;
        const char *domain;
    } cases[] = {
        {"basic-first", ProxyAuth::Basic, "alice", "pw", nullptr},
        {"basic-challenged", ProxyAuth::Basic, "alice", "pw", ""},
        {"ntlm", ProxyAuth::Ntlm, "carol", "any", "WORKGROUP"},
        // The proxy asks for nothing, so nothing was sent to it either.
        {"open", ProxyAuth::None, "alice", "pw", ""},
    };
    const char *paths[] = {"/p407/x", "/private/p.txt"};
    for (const Case &c : cases) {
        std::unique_ptr<Squid> squid(c.auth == ProxyAuth::Basic ? new Squid(ProxyAuth::Basic, "alice", "pw")
                                                                : new Squid(c.auth));
        const std::string proxy = squid->address();
        for (const char *path : paths) {
            SCOPED_TRACE(std::string(c.name) + " " + path);
            Fetch f = through(proxy);
            f.user = c.user;
            f.password = c.password;
            f.domain = c.domain;
            const std::string target = local.file("challenged");
            EXPECT_EQ(fetch(nginx->url(std::string(path) + "?" + c.name), target, f), UPD_DL_AUTH)
                << squid->access_log();
            const UpdDlReport report = last_report();
            EXPECT_EQ(report.status, std::string(path) == "/p407/x" ? 407 : 401);
            EXPECT_EQ(report.from_proxy, 0);
            EXPECT_EQ(updtest::read_or_empty(target), "");
        }
    }
    const std::string log = origin_log();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            lines_with(log, std::string("GET /p407/x?") + c.name + " status=407 range=[-] proxy=[-] auth=[-]").size(),
            1u)
            << log;
        EXPECT_EQ(
            lines_with(log, std::string("GET /private/p.txt?") + c.name + " status=401 range=[-] proxy=[-] auth=[-]")
                .size(),
            1u)
            << log;
    }
}

// Who answered a status that ends the transfer: the proxy refusing the
// tunnel, or the server inside it.
TEST_F(TlsThroughProxy, ReportTellsTheProxysStatusFromTheServers)
{
    Squid squid;
    const std::string proxy = squid.address();
    struct Case {
        std::string url;
        int status;
        int from_proxy;
    } cases[] = {
        // Nothing listens there: squid cannot open the tunnel.
        {"https://127.0.0.1:" + std::to_string(updtest::free_port()) + "/data.bin", 503, 1},
        {nginx->url("/missing.bin"), 404, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        const std::string target = local.file("status.bin");
        EXPECT_EQ(fetch(c.url, target, through(proxy)), UPD_DL_STATUS) << squid.access_log();
        const UpdDlReport report = last_report();
        EXPECT_EQ(report.code, UPD_DL_STATUS);
        EXPECT_EQ(report.status, c.status);
        EXPECT_EQ(report.from_proxy, c.from_proxy);
        EXPECT_EQ(std::string(report.url), c.url);
        EXPECT_EQ(updtest::read_or_empty(target), "");
    }
}

// The certificate is checked inside the tunnel as on a direct connection.
TEST_F(TlsThroughProxy, CertificateIsCheckedInsideTheTunnel)
{
    Squid squid;
    const std::string proxy = squid.address();
    struct Case {
        const char *name;
        const updtest::PkiPair &pair;
        int expected;
        long verify;
    } cases[] = {
        {"expired", pki->expired(), UPD_DL_TLS_UNTRUSTED, X509_V_ERR_CERT_HAS_EXPIRED},
        {"self-signed", pki->self_signed(), UPD_DL_TLS_UNTRUSTED, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"wrong name", pki->wrong_name(), UPD_DL_TLS_NAME, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        updtest::write_file(dir.file("www/data.bin"), data);
        NginxOptions tls;
        tls.tls_cert = c.pair.cert;
        tls.tls_key = c.pair.key;
        Nginx bad(dir.path() + "/www", "", "", tls);
        const std::string target = local.file("bad.bin");
        EXPECT_EQ(fetch(bad.url("/data.bin"), target, through(proxy)), c.expected) << squid.access_log();
        EXPECT_EQ(updtest::read_or_empty(target), "");
        const UpdDlReport report = last_report();
        EXPECT_EQ(report.code, c.expected);
        // The last response read was the proxy's consent to the tunnel.
        EXPECT_EQ(report.status, 200);
        EXPECT_EQ(report.from_proxy, 1);
        if (c.verify != 0) {
            EXPECT_EQ(report.tls_verify, c.verify);
        }
        // The handshake failed, so no request reached the server.
        EXPECT_EQ(bad.access_log().find("/data.bin"), std::string::npos) << bad.access_log();
    }
}

TEST_F(TlsThroughProxy, PlainHttpThroughTheProxyIsUnchanged)
{
    TempDir dir;
    updtest::write_file(dir.file("www/data.bin"), data);
    Nginx plain(dir.path() + "/www");
    Squid squid;
    const std::string proxy = squid.address();
    const std::string target = local.file("plain.bin");
    ASSERT_EQ(fetch(plain.url("/data.bin"), target, through(proxy)), UPD_DL_OK);
    EXPECT_TRUE(updtest::read_file(target) == data);
    const std::string log = squid.wait_access_log(plain.url("/data.bin"));
    EXPECT_NE(log.find(" GET " + plain.url("/data.bin")), std::string::npos) << log;
    EXPECT_EQ(log.find("CONNECT"), std::string::npos) << log;
}

// A proxy of our own for what squid does not do on demand: it records the
// tunnel request as sent, answers it with a chosen header, then relays the
// bytes to the server both ways.
class RelayProxy {
public:
    RelayProxy(int server_port, std::string answer) : server_port_(server_port), answer_(std::move(answer))
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0) throw std::runtime_error("relay proxy: no socket");
        struct sockaddr_in address;
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (bind(listen_fd_, reinterpret_cast<struct sockaddr *>(&address), size) != 0 || listen(listen_fd_, 4) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<struct sockaddr *>(&address), &size) != 0)
            throw std::runtime_error("relay proxy: cannot listen on 127.0.0.1");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~RelayProxy()
    {
        stop_ = true;
        thread_.join();
        close(listen_fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string request() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return request_;
    }

private:
    // One connection at a time, each for as long as both ends hold it open.
    void serve()
    {
        while (!stop_) {
            struct pollfd wait = {listen_fd_, POLLIN, 0};
            if (poll(&wait, 1, 100) <= 0) continue;
            const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            relay(client);
            close(client);
        }
    }

    void relay(int client)
    {
        std::string header;
        char byte;
        while (header.find("\r\n\r\n") == std::string::npos && !stop_) {
            struct pollfd wait = {client, POLLIN, 0};
            if (poll(&wait, 1, 100) <= 0) continue;
            if (read(client, &byte, 1) != 1) return;
            header += byte;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            request_ = header;
        }
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address;
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(server_port_));
        if (server < 0 || connect(server, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0 ||
            send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer_.size())) {
            if (server >= 0) close(server);
            return;
        }
        char buffer[16384];
        while (!stop_) {
            struct pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(ends, 2, 100) <= 0) continue;
            bool closed = false;
            for (int i = 0; i < 2; ++i) {
                if (ends[i].revents == 0) continue;
                const ssize_t got = read(ends[i].fd, buffer, sizeof(buffer));
                if (got <= 0 || send(ends[1 - i].fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got)
                    closed = true;
            }
            if (closed) break;
        }
        close(server);
    }

    int server_port_;
    std::string answer_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string request_;
    std::thread thread_;
};

// The tunnel request names the server alone, whatever the transfer carries,
// in the URL's spelling of the host; the proxy's success is followed by TLS
// at once, even when its header announces a body.
TEST_F(TlsThroughProxy, TunnelRequestAndTheProxysSuccess)
{
    const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    struct Case {
        const char *host;
        const char *answer;
        const char *sni;  // as nginx logs it: "-" for none
    } cases[] = {
        {"127.0.0.1", kEstablished, "-"},
        {"127.0.0.1", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "-"},
        {"127.0.0.1", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "-"},
        {"127.0.0.1", "HTTP/1.1 204 Tunnel\r\n\r\n", "-"},
        {"localhost", kEstablished, "localhost"},
        // The relay reaches nginx on 127.0.0.1; the certificate names ::1 too.
        {"[::1]", kEstablished, "-"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.answer);
        RelayProxy relay(nginx->port(), c.answer);
        const std::string proxy = relay.address();
        Fetch f = through(proxy);
        f.user = "alice";
        f.password = "pw";
        f.resume = true;
        const std::string target = local.file("relayed.bin");
        updtest::write_file(target, data.substr(0, 100000));
        const std::string uri = "/data.bin?relayed" + std::to_string(++n);
        EXPECT_EQ(fetch(nginx->url_for(c.host, uri), target, f), UPD_DL_OK);
        EXPECT_TRUE(updtest::read_file(target) == data);
        const std::string authority = std::string(c.host) + ":" + std::to_string(nginx->port());
        EXPECT_EQ(relay.request(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                       "\r\nProxy-Connection: Keep-Alive\r\nProxy-Authorization: Basic " +
                                       updtest::base64("alice:pw") + "\r\n\r\n");
        const std::string log = updtest::wait_for_text(root.file("cred.log"), uri + " ", 5000);
        const std::vector<std::string> lines = lines_with(log, "GET " + uri + " status=206 range=[bytes=");
        ASSERT_EQ(lines.size(), 1u) << log;
        EXPECT_NE(lines[0].find("] proxy=[-] auth=[-] host=[" + authority + "] sni=[" + c.sni + "]"), std::string::npos)
            << log;
    }
}

}  // namespace
