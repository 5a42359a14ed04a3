// Kept-alive connections: transfers inside a ScopedConnectionPool send
// their requests over the connection the previous transfer left open, to
// nginx (plain and TLS), through squid (forwarding and CONNECT tunnels),
// and to scripted peers for what no real server does on demand (closing a
// kept connection when the next request comes, answers that must not leave
// a connection behind, NTLM).  Without a scope every transfer connects anew.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download/connection_pool.h"
#include "download/download_helpers.h"
#include "download/ntlm_reference.h"
#include "support/servers.h"
#include "support/test_pki.h"

using dltest::ok_response;
using updtest::Nginx;
using updtest::PeerConnection;
using updtest::ScriptedPeer;
using updtest::Squid;
using updtest::TempDir;

namespace {

const updtest::TestPki &pki()
{
    return updtest::shared_test_pki();
}

// One line of nginx's connection log: the connection's serial number, the
// request's number on it, the path.
struct Logged {
    long connection;
    long request;
    std::string uri;
};

// nginx serving root and logging every request with its connection.
class LoggingNginx {
public:
    explicit LoggingNginx(const std::string &root, bool tls = false, const std::string &server_extra = "")
    {
        updtest::NginxOptions options;
        if (tls) {
            options.tls_cert = pki().good().cert;
            options.tls_key = pki().good().key;
        }
        log_ = dir_.file("connections.log");
        nginx_.reset(new Nginx(root, "access_log " + log_ + " connections;\n" + server_extra,
                               "log_format connections '$connection $connection_requests $uri';", options));
    }

    Nginx &server() { return *nginx_; }

    // The log once it holds count lines (nginx logs just after a response).
    std::vector<Logged> lines(size_t count) const
    {
        std::vector<Logged> logged;
        for (int waited = 0; waited < 100; ++waited) {
            logged.clear();
            std::istringstream in(updtest::read_or_empty(log_));
            Logged line;
            while (in >> line.connection >> line.request >> line.uri) logged.push_back(line);
            if (logged.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return logged;
    }

private:
    TempDir dir_;
    std::string log_;
    std::unique_ptr<Nginx> nginx_;
};

std::set<long> connections_of(const std::vector<Logged> &logged)
{
    std::set<long> seen;
    for (const Logged &line : logged) seen.insert(line.connection);
    return seen;
}

// The local ports of this process's open sockets connected to port on
// 127.0.0.1: one per connection the process holds to that peer.
std::set<int> open_connections_to(int port)
{
    std::set<int> ports;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return ports;
    while (struct dirent *entry = readdir(dir)) {
        const int fd = atoi(entry->d_name);
        struct sockaddr_in peer, local;
        socklen_t peer_size = sizeof(peer), local_size = sizeof(local);
        if (fd <= 2 || getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &peer_size) != 0) continue;
        if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) continue;
        if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &local_size) == 0)
            ports.insert(ntohs(local.sin_port));
    }
    closedir(dir);
    return ports;
}

// This host has a connection to 127.0.0.1:port that neither end has closed.
bool has_established(int port)
{
    char remote[32];
    snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(port));
    std::istringstream in(updtest::read_or_empty("/proc/net/tcp"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        if (fields >> slot >> local >> peer >> state && peer == remote && state == "01") return true;
    }
    return false;
}

int fetch_via(const std::string &url, const std::string &target, const char *proxy, const char *ca = nullptr)
{
    return httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, target.c_str(), UPD_TAG_PROXY, proxy, UPD_TAG_CA, ca,
                       UPD_TAG_END);
}

class KeepAlive : public testing::Test {
protected:
    KeepAlive()
    {
        for (int i = 0; i < 4; ++i) {
            bodies.push_back(updtest::random_bytes(20000 + 4099 * static_cast<size_t>(i), 40u + i));
            updtest::write_file(root.file("f" + std::to_string(i)), bodies.back());
        }
    }

    // Fetches the four files through fetch, each into its own target.
    template <typename Fetch> void fetch_all(Fetch fetch)
    {
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            const std::string target = local.file("t" + std::to_string(i));
            ASSERT_EQ(fetch("/f" + std::to_string(i), target), UPD_DL_OK);
            EXPECT_TRUE(updtest::read_file(target) == bodies[static_cast<size_t>(i)]);
        }
    }

    TempDir root;
    TempDir local;
    std::vector<std::string> bodies;
};

// With a scope the four requests go over one connection, numbered 1 to 4
// by the server; without one, each over its own.  Plain and TLS origins,
// and TLS origins through a squid tunnel (squid opens one connection to
// the origin per tunnel).
TEST_F(KeepAlive, OneConnectionServesEveryTransferOnlyInsideAScope)
{
    struct Case {
        const char *name;
        bool tls;
        bool tunnel;
    } cases[] = {{"plain", false, false}, {"tls", true, false}, {"tls through a squid tunnel", true, true}};
    for (const Case &c : cases) {
        for (bool scoped : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (scoped ? ", scoped" : ", no scope"));
            LoggingNginx nginx(root.path(), c.tls);
            std::unique_ptr<Squid> squid(c.tunnel ? new Squid() : nullptr);
            const std::string proxy = squid ? squid->address() : "";
            upd::ConnectionPool pool;
            {
                std::unique_ptr<upd::ScopedConnectionPool> scope(scoped ? new upd::ScopedConnectionPool(&pool)
                                                                        : nullptr);
                fetch_all([&](const std::string &path, const std::string &target) {
                    return fetch_via(nginx.server().url(path), target, squid ? proxy.c_str() : nullptr,
                                     c.tls ? pki().ca_cert().c_str() : nullptr);
                });
            }
            EXPECT_EQ(pool.idle(), scoped ? 1u : 0u);
            const std::vector<Logged> logged = nginx.lines(4);
            ASSERT_EQ(logged.size(), 4u);
            EXPECT_EQ(connections_of(logged).size(), scoped ? 1u : 4u);
            for (size_t i = 0; i < logged.size(); ++i) {
                EXPECT_EQ(logged[i].uri, "/f" + std::to_string(i));
                EXPECT_EQ(logged[i].request, scoped ? static_cast<long>(i + 1) : 1L);
            }
        }
    }
}

// A forwarding proxy: the client's connections to squid are counted on the
// client's side (squid keeps its own to the origin).
TEST_F(KeepAlive, ForwardingProxyConnectionIsKeptInsideAScope)
{
    LoggingNginx nginx(root.path());
    for (bool scoped : {true, false}) {
        SCOPED_TRACE(scoped ? "scoped" : "no scope");
        Squid squid;
        const std::string proxy = squid.address();
        upd::ConnectionPool pool;
        std::vector<std::set<int>> held;
        {
            std::unique_ptr<upd::ScopedConnectionPool> scope(scoped ? new upd::ScopedConnectionPool(&pool) : nullptr);
            fetch_all([&](const std::string &path, const std::string &target) {
                const int answer = fetch_via(nginx.server().url(path), target, proxy.c_str());
                held.push_back(open_connections_to(squid.port()));
                return answer;
            });
        }
        // Kept: the one connection of the first transfer after each; else
        // none is left open.
        ASSERT_EQ(held.size(), 4u);
        for (const std::set<int> &ports : held) {
            EXPECT_EQ(ports.size(), scoped ? 1u : 0u);
            EXPECT_TRUE(ports == held[0]);
        }
        for (int i = 0; i < 4; ++i) {
            const std::string path = "/f" + std::to_string(i);
            EXPECT_NE(squid.wait_access_log(path).find(nginx.server().url(path)), std::string::npos);
        }
    }
}

// Through squid authenticating with NTLM: the connection alice's handshake
// authenticated serves alice again, and bob gets one of his own, which
// squid logs under his name.
TEST_F(KeepAlive, NtlmProxyConnectionServesOnlyTheSameUser)
{
    LoggingNginx nginx(root.path());
    Squid squid(updtest::ProxyAuth::Ntlm);
    const std::string proxy = squid.address();
    upd::ConnectionPool pool;
    const upd::ScopedConnectionPool scope(&pool);
    const struct {
        const char *user;
        size_t connections;
    } steps[] = {{"alice", 1}, {"alice", 1}, {"bob", 2}, {"alice", 2}};
    std::set<int> held;  // alice's
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        SCOPED_TRACE(i);
        dltest::Options options;
        options.proxy = proxy.c_str();
        options.user = steps[i].user;
        options.password = "pw";
        options.domain = "CORP";
        const std::string path = "/f" + std::to_string(i);
        ASSERT_EQ(dltest::fetch_with(nginx.server().url(path), local.file("t"), options), UPD_DL_OK);
        EXPECT_TRUE(updtest::read_file(local.file("t")) == bodies[i]);
        // alice's connection stays the one she authenticated; bob's is
        // added beside it.
        const std::set<int> ports = open_connections_to(squid.port());
        EXPECT_EQ(ports.size(), steps[i].connections);
        if (i > 0) {
            EXPECT_EQ(ports.count(*held.begin()), 1u);
        }
        if (i == 0) held = ports;
        // squid's line for the request names the user whose handshake
        // authenticated the connection.
        const std::string url = nginx.server().url(path);
        const std::string log = squid.wait_access_log(url + " CORP");
        std::string served;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            if (line.find(url + " CORP") != std::string::npos) served = line;
        EXPECT_NE(served.find(std::string("\\") + steps[i].user + " "), std::string::npos) << log;
    }
}

// A server that ends the connection after some requests asks to close it
// with the last response (keepalive_requests), and a server gone idle has
// closed it (keepalive_timeout): the next transfer connects anew and
// succeeds.
TEST_F(KeepAlive, ConnectionsTheServerEndsAreNotReused)
{
    struct Case {
        const char *name;
        std::string directives;
        bool wait_for_close;
        size_t connections;
    } cases[] = {
        {"Connection: close after two requests", "keepalive_requests 2;", false, 2},
        {"closed while idle", "keepalive_timeout 1s;", true, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoggingNginx nginx(root.path(), false, c.directives);
        upd::ConnectionPool pool;
        const upd::ScopedConnectionPool scope(&pool);
        int fetched = 0;
        fetch_all([&](const std::string &path, const std::string &target) {
            // Until the server has closed its end of the kept connection.
            if (c.wait_for_close && fetched++ > 0)
                for (int waited = 0; waited < 200 && has_established(nginx.server().port()); ++waited)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return fetch_via(nginx.server().url(path), target, nullptr);
        });
        const std::vector<Logged> logged = nginx.lines(4);
        ASSERT_EQ(logged.size(), 4u);
        EXPECT_EQ(connections_of(logged).size(), c.connections);
        for (const Logged &line : logged) EXPECT_LE(line.request, 2L);
    }
}

// A transfer cancelled in mid-body leaves the rest of the body on its
// connection: that connection is never given back.
TEST_F(KeepAlive, CancelledTransferDoesNotLeaveItsConnection)
{
    const std::string large = updtest::random_bytes(4 << 20, 9);
    updtest::write_file(root.file("large"), large);
    LoggingNginx nginx(root.path(), false, "limit_rate 512k;");
    upd::ConnectionPool pool;
    const upd::ScopedConnectionPool scope(&pool);
    dltest::Recorder cancel;
    cancel.cancel_at = 1;
    EXPECT_EQ(dltest::fetch_recorded(nginx.server().url("/large"), local.file("large"), &cancel), UPD_DL_CANCELLED);
    EXPECT_EQ(pool.idle(), 0u);
    ASSERT_EQ(fetch_via(nginx.server().url("/f0"), local.file("t0"), nullptr), UPD_DL_OK);
    EXPECT_TRUE(updtest::read_file(local.file("t0")) == bodies[0]);
    const std::vector<Logged> logged = nginx.lines(2);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(connections_of(logged).size(), 2u);
}

// Threads sharing one pool each take a connection of their own: every
// file arrives whole, and no more connections are made than transfers run
// at once.
TEST_F(KeepAlive, ThreadsSharingAPoolEachTakeTheirOwnConnection)
{
    LoggingNginx nginx(root.path());
    upd::ConnectionPool pool;
    const int kThreads = 4;
    const int kRounds = 5;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const upd::ScopedConnectionPool scope(&pool);
            for (int round = 0; round < kRounds; ++round) {
                const int file = (t + round) % 4;
                const std::string target = local.file("t" + std::to_string(t) + "-" + std::to_string(round));
                if (fetch_via(nginx.server().url("/f" + std::to_string(file)), target, nullptr) != UPD_DL_OK ||
                    updtest::read_file(target) != bodies[static_cast<size_t>(file)])
                    ++failures[static_cast<size_t>(t)];
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << t;
    const std::vector<Logged> logged = nginx.lines(kThreads * kRounds);
    ASSERT_EQ(logged.size(), static_cast<size_t>(kThreads * kRounds));
    EXPECT_LE(connections_of(logged).size(), static_cast<size_t>(kThreads));
    EXPECT_GE(pool.idle(), 1u);
    pool.close_all();
    EXPECT_EQ(pool.idle(), 0u);
}

// A scripted origin: the first request on each connection is answered
// with first_answer (then the connection closes if close_after_first),
// every later one with the body of "/next".
ScriptedPeer answering_peer(const std::string &first_answer, bool close_after_first)
{
    return ScriptedPeer([first_answer, close_after_first](PeerConnection &c) {
        bool first = true;
        for (;;) {
            const std::string request = c.read_request();
            if (request.empty()) return;
            if (request.compare(0, 10, "GET /first") == 0 && first) {
                c.send(first_answer);
                if (close_after_first) return;
            } else {
                c.send(ok_response("next body"));
            }
            first = false;
        }
    });
}

// Which answers leave their connection for the next transfer: only a whole
// response framed by its length or chunks, of HTTP/1.1 (or 1.0 with
// keep-alive), without a request to close and with nothing after it.
TEST(KeepAliveScripted, OnlyAWholeFramedPersistentAnswerLeavesItsConnection)
{
    const std::string body = "first body";
    struct Case {
        const char *name;
        std::string answer;
        bool close_after;
        int code;
        bool reused;
    } cases[] = {
        {"HTTP/1.1 with a length", ok_response(body), false, UPD_DL_OK, true},
        {"HTTP/1.1 chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nfirst body\r\n0\r\n\r\n", false,
         UPD_DL_OK, true},
        {"HTTP/1.0 with keep-alive",
         "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 10\r\n\r\nfirst body", false, UPD_DL_OK, true},
        {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nfirst body", false, UPD_DL_OK,
         false},
        {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 10\r\n\r\nfirst body", false,
         UPD_DL_OK, false},
        {"close among other options",
         "HTTP/1.1 200 OK\r\nConnection: keep-alive, CLOSE\r\nContent-Length: 10\r\n\r\nfirst body", false, UPD_DL_OK,
         false},
        {"Proxy-Connection: close",
         "HTTP/1.1 200 OK\r\nProxy-Connection: close\r\nContent-Length: 10\r\n\r\nfirst body", false, UPD_DL_OK, false},
        {"delimited by the close", "HTTP/1.1 200 OK\r\n\r\nfirst body", true, UPD_DL_OK, false},
        {"bytes after the body", ok_response(body) + "HTTP/1.1 200 OK\r\n", false, UPD_DL_OK, false},
        {"a 404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, UPD_DL_STATUS, false},
        {"a body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst body", true, UPD_DL_RECEIVE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir local;
        ScriptedPeer peer = answering_peer(c.answer, c.close_after);
        upd::ConnectionPool pool;
        const upd::ScopedConnectionPool scope(&pool);
        EXPECT_EQ(dltest::fetch(peer.url("/first"), local.file("first")), c.code);
        if (c.code == UPD_DL_OK) {
            EXPECT_EQ(updtest::read_file(local.file("first")), body);
        }
        EXPECT_EQ(pool.idle(), c.reused ? 1u : 0u);
        ASSERT_EQ(dltest::fetch(peer.url("/next"), local.file("next")), UPD_DL_OK);
        EXPECT_EQ(updtest::read_file(local.file("next")), "next body");
        EXPECT_EQ(peer.connections(), c.reused ? 1 : 2);
        EXPECT_EQ(peer.requests().size(), 2u);
    }
}

// The peer closes a kept connection when the next request arrives (or
// resets it, or closes it before): the transfer sends the request again
// once, on a new connection, and succeeds.  A kept connection that fails
// after a byte of the answer came is not retried.
TEST(KeepAliveScripted, KeptConnectionThePeerClosedIsRetriedOnceOnANewOne)
{
    enum Ending { kCloseAtRequest, kResetAtRequest, kCloseAfterAnswer, kHalfAnswer };
    struct Case {
        const char *name;
        Ending ending;
        int code;
        int connections;
        size_t requests;
    } cases[] = {
        {"closed when the request came", kCloseAtRequest, UPD_DL_OK, 2, 3},
        {"reset when the request came", kResetAtRequest, UPD_DL_OK, 2, 3},
        {"closed right after the first answer", kCloseAfterAnswer, UPD_DL_OK, 2, 2},
        {"closed within the answer", kHalfAnswer, UPD_DL_RECEIVE, 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir local;
        std::atomic<int> accepted{0};
        ScriptedPeer peer([&c, &accepted](PeerConnection &conn) {
            if (accepted.fetch_add(1) > 0) {
                while (!conn.read_request().empty()) conn.send(ok_response("two"));
                return;
            }
            if (conn.read_request().empty()) return;
            conn.send(ok_response("one"));
            if (c.ending == kCloseAfterAnswer) return;
            if (conn.read_request().empty()) return;
            if (c.ending == kResetAtRequest) {
                conn.reset();
            } else if (c.ending == kHalfAnswer) {
                conn.send("HTTP/1.1 200 OK\r\nContent-Le");
            }
        });
        upd::ConnectionPool pool;
        const upd::ScopedConnectionPool scope(&pool);
        ASSERT_EQ(dltest::fetch(peer.url("/one"), local.file("one")), UPD_DL_OK);
        dltest::Recorder recorder;
        EXPECT_EQ(dltest::fetch_recorded(peer.url("/two"), local.file("two"), &recorder), c.code);
        if (c.code == UPD_DL_OK) {
            EXPECT_EQ(updtest::read_file(local.file("two")), "two");
            ASSERT_FALSE(recorder.calls.empty());
            EXPECT_EQ(recorder.calls.back().done, 3);
            EXPECT_EQ(recorder.calls.back().total, 3);
        }
        EXPECT_EQ(peer.connections(), c.connections);
        EXPECT_EQ(peer.requests().size(), c.requests);
        UpdDlReport report;
        UpdDlGetReport(&report);
        EXPECT_EQ(report.code, c.code);
    }
}

// An origin that authenticates connections with NTLM: the three legs on a
// new connection, then every request on it is served without another
// handshake, as for the user who authenticated it.
ScriptedPeer ntlm_connection_origin(std::vector<std::string> *users, std::mutex *mutex)
{
    return ScriptedPeer([users, mutex](PeerConnection &c) {
        std::string user;
        for (;;) {
            const std::string request = c.read_request();
            if (request.empty()) return;
            const size_t at = request.find("\r\nAuthorization: NTLM ");
            if (user.empty() && at == std::string::npos) {
                c.send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n");
                continue;
            }
            if (user.empty()) {
                const size_t start = at + 22;
                const std::string token = updtest::unbase64(request.substr(start, request.find("\r\n", start) - start));
                if (token.size() < 44 || dltest::get32(token, 8) == 1) {
                    const unsigned char challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
                    c.send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM " +
                           updtest::base64(dltest::type2_message(challenge)) + "\r\nContent-Length: 0\r\n\r\n");
                    continue;
                }
                // The user's name, in OEM or UTF-16LE letters.
                for (char letter : dltest::security_buffer(token, 36))
                    if (letter != '\0') user.push_back(letter);
            }
            {
                std::lock_guard<std::mutex> lock(*mutex);
                users->push_back(user);
            }
            c.send(ok_response("for " + user));
        }
    });
}

TEST(KeepAliveScripted, NtlmConnectionServesOnlyTheSameCredentials)
{
    std::vector<std::string> users;
    std::mutex mutex;
    ScriptedPeer peer = ntlm_connection_origin(&users, &mutex);
    TempDir local;
    upd::ConnectionPool pool;
    const upd::ScopedConnectionPool scope(&pool);
    const struct {
        const char *user;
        int connections;
    } steps[] = {{"alice", 1}, {"alice", 1}, {"bob", 2}, {"alice", 2}, {"bob", 2}};
    for (const auto &step : steps) {
        SCOPED_TRACE(step.user);
        dltest::Options options;
        options.user = step.user;
        options.password = "pw";
        options.domain = "CORP";
        ASSERT_EQ(dltest::fetch_with(peer.url("/x"), local.file("x"), options), UPD_DL_OK);
        EXPECT_EQ(updtest::read_file(local.file("x")), std::string("for ") + step.user);
        EXPECT_EQ(peer.connections(), step.connections);
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(users, (std::vector<std::string>{"alice", "alice", "bob", "alice", "bob"}));
}

}  // namespace
