// The shared test peers work, checked with a raw socket client (no libupd).
#include "support/servers.h"
#include "support/test_pki.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <zlib.h>

using namespace updtest;

namespace {

// A minimal HTTP/1.1 client over one TCP connection.
class RawClient {
public:
    explicit RawClient(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failure is not thrown; tests check connected() before they send.
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    }
    ~RawClient()
    {
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return connected_; }
    bool send_all(const std::string &s)
    {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Fills buf_ with at least `want` bytes (or up to EOF/timeout).
    bool fill(size_t want)
    {
        // `want` is the total size of buf_, not the number of new bytes. Callers pass buf_.size()
        // + 1 to ask for at least one more byte, and buf_ may end up holding more than was asked
        // for.
        while (buf_.size() < want) {
            pollfd p = {fd_, POLLIN, 0};
            // The 10 seconds apply to each wait, not to the whole call, so a slow but steady
            // server does not time out.
            if (poll(&p, 1, 10000) <= 0) return false;
            char tmp[65536];
            ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buf_.append(tmp, static_cast<size_t>(n));
        }
        return true;
    }
    struct Response {
        int status = 0;
        std::string header;
        std::string body;
    };
    // Finds the first header of that name, ignoring case, and returns its value in the original
    // case, or "" if it is absent. Lowercasing keeps the length, so a position found in `lower` is
    // valid in `header`.
    std::string header_value(const std::string &header, const std::string &name)
    {
        std::string lower = header;
        for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        // The leading line break ties the name to the start of a line: "Length" does not match
        // inside "Content-Length".
        std::string key = "\r\n" + name + ":";
        for (char &c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        size_t pos = lower.find(key);
        if (pos == std::string::npos) return "";
        size_t start = pos + key.size();
        size_t end = header.find("\r\n", start);
        std::string v = header.substr(start, end - start);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
    }
    // Reads one response with a Content-Length body (or chunked, or to EOF).
    Response read_response()
    {
        // If the header never completes, this is returned as it is, and its status of 0 fails any
        // comparison with a real status.
        Response r;
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(buf_.size() + 1)) return r;
        // Both line breaks are kept, so the last header line still ends in the "\r\n" that
        // header_value() searches for.
        r.header = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        // The minor version is read and dropped: "HTTP/1.1 206 Partial Content" gives 206.
        sscanf(r.header.c_str(), "HTTP/1.%*d %d", &r.status);
        std::string length = header_value(r.header, "Content-Length");
        if (!length.empty()) {
            size_t n = std::stoul(length);
            // The result is not checked: after an early end the body is simply shorter than
            // announced, and the test's comparison shows it. Bytes beyond n stay in buf_ for the
            // next response on this connection.
            fill(n);
            r.body = buf_.substr(0, n);
            buf_.erase(0, r.body.size());
        } else if (header_value(r.header, "Transfer-Encoding").find("chunked") != std::string::npos) {
            for (;;) {
                size_t eol;
                while ((eol = buf_.find("\r\n")) == std::string::npos)
                    if (!fill(buf_.size() + 1)) return r;
                // The chunk size is hexadecimal, so "1f4" means 500 bytes.
                size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
                // Waits for the size line, its line break, the data and the line break after it.
                // For "6\r\nhello\n\r\n", eol is 1, so 1 + 2 + 6 + 2 = 11 bytes are needed and the
                // data starts at offset 3.
                if (!fill(eol + 2 + size + 2)) return r;
                r.body += buf_.substr(eol + 2, size);
                buf_.erase(0, eol + 2 + size + 2);
                // The last chunk, "0\r\n\r\n", was erased above in full (1 + 2 + 0 + 2 = 5 bytes),
                // which leaves buf_ at the start of the next response.
                if (size == 0) break;
            }
        } else {
            // With neither a length nor chunks, the body ends where the server closes the
            // connection or falls silent for 10 seconds.
            while (fill(buf_.size() + 1)) {
            }
            r.body.swap(buf_);
        }
        return r;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
};

// Overwrites two bytes in place, low byte first, so s must already reach at + 2. The value 24
// becomes 0x18 0x00.
void put_le16(std::string &s, size_t at, uint16_t v)
{
    s[at] = static_cast<char>(v & 0xff);
    s[at + 1] = static_cast<char>(v >> 8);
}
void put_le32(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// The opening NTLM message: signature, type 1 and flags. The 16 bytes left at zero are the empty
// domain and workstation fields.
std::string ntlm_type1()
{
    std::string m(32, '\0');
    // The explicit length keeps the terminating NUL that belongs to the signature. Without it the
    // string would have 7 characters, and replacing 8 bytes with 7 would shift every later field.
    m.replace(0, 8, std::string("NTLMSSP\0", 8));
    put_le32(m, 8, 1);
    put_le32(m, 12, 0x00000206);  // OEM, request target, NTLM
    return m;
}

// The closing NTLM message: a fixed 64-byte head whose fields point at data appended behind it.
// The two responses are constant filler and not computed from the server's challenge, so this
// suits only a helper that does not verify them.
std::string ntlm_type3(const std::string &domain, const std::string &user, const std::string &host)
{
    std::string m(64, '\0');
    m.replace(0, 8, std::string("NTLMSSP\0", 8));
    put_le32(m, 8, 3);
    std::string lm(24, '\x11'), nt(24, '\x22');
    // Writes one field (length, allocated length, offset) and then appends its data. The offset
    // must be taken before the append, while m.size() is still where the data will begin. For
    // "DOM", "carol" and "WS", the data lands at 64 (lm), 88 (nt), 112, 115 and 120, for a total
    // of 122 bytes.
    auto add = [&m](size_t field, const std::string &data) {
        put_le16(m, field, static_cast<uint16_t>(data.size()));
        put_le16(m, field + 2, static_cast<uint16_t>(data.size()));
        put_le32(m, field + 4, static_cast<uint32_t>(m.size()));
        m += data;
    };
    add(12, lm);
    add(20, nt);
    add(28, domain);
    add(36, user);
    add(44, host);
    // An empty session key: length 0, with its offset at the end of the message.
    put_le16(m, 52, 0);
    put_le32(m, 56, static_cast<uint32_t>(m.size()));
    put_le32(m, 60, 0x00000202);  // OEM, NTLM
    return m;
}

std::string proxy_get(const std::string &url, const std::string &extra = "")
{
    return "GET " + url + " HTTP/1.1\r\nHost: " + url.substr(7, url.find('/', 7) - 7) +
           "\r\nProxy-Connection: Keep-Alive\r\n" + extra + "\r\n";
}

}  // namespace

TEST(SupportFiles, TempDirHelpersAndDigests)
{
    // Outlives the inner scope, so the path can be checked after the directory has been removed.
    std::string kept;
    {
        TempDir dir;
        kept = dir.path();
        ASSERT_TRUE(path_exists(kept));
        EXPECT_NE(kept.back(), '/');
        EXPECT_EQ(dir.file("a/b.txt"), kept + "/a/b.txt");
        write_file(dir.file("a/b/c.bin"), "xyz");
        EXPECT_EQ(read_file(dir.file("a/b/c.bin")), "xyz");
        chmod(dir.file("a/b").c_str(), 0);  // removal copes with an unreadable directory
        EXPECT_THROW(read_file(dir.file("missing")), std::runtime_error);
    }
    EXPECT_FALSE(path_exists(kept));

    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(random_bytes(1000, 7), random_bytes(1000, 7));
    EXPECT_NE(random_bytes(1000, 7), random_bytes(1000, 8));

    // gzip_bytes makes what the standard gzip tool unpacks.
    TempDir dir;
    // Random bytes hardly compress and the run of 'a' compresses very well, so both kinds of input
    // are covered.
    std::string data = random_bytes(100000, 3) + std::string(50000, 'a');
    write_file(dir.file("x.gz"), gzip_bytes(data));
    std::string cmd = "gzip -dc " + dir.file("x.gz") + " > " + dir.file("x");
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(read_file(dir.file("x")), data);
}

TEST(SupportNginx, ServesFileRangeAndKeepAlive)
{
    TempDir root;
    // More than the 65536 bytes RawClient takes per recv, so the body has to be assembled from
    // several reads.
    std::string data = random_bytes(200000, 1);
    write_file(root.file("dir/file.bin"), data);
    std::unique_ptr<Nginx> nginx(new Nginx(root.path()));
    // Copied because it is still needed after the server object is gone.
    int port = nginx->port();
    EXPECT_EQ(nginx->url("/x"), "http://127.0.0.1:" + std::to_string(port) + "/x");

    RawClient c(port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send_all("GET /dir/file.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, data);
    // Same connection: a Range request.
    ASSERT_TRUE(c.send_all("GET /dir/file.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=1000-\r\n\r\n"));
    r = c.read_response();
    EXPECT_EQ(r.status, 206);
    // Positions count from 0 and include the last byte, so a 200000-byte file ends at 199999.
    EXPECT_EQ(c.header_value(r.header, "Content-Range"), "bytes 1000-199999/200000");
    EXPECT_EQ(r.body, data.substr(1000));
    ASSERT_TRUE(c.send_all("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(c.read_response().status, 404);
    // Waiting for the last request is enough: the earlier ones on this connection were finished,
    // and so logged, before it.
    EXPECT_NE(nginx->wait_access_log("/nothing").find("/dir/file.bin"), std::string::npos);

    nginx.reset();
    EXPECT_FALSE(port_accepts(port)) << "nginx still accepts after it was stopped";
}

TEST(SupportNginx, ExtraDirectivesAndEchoModule)
{
    TempDir root;
    Nginx nginx(root.path(),
                "location = /hello { echo \"hello\"; }\n"
                "location = /slow { echo_flush; echo_sleep 0.1; echo \"late\"; }\n",
                "add_header X-Updtest yes always;\n");
    RawClient c(nginx.port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send_all("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello\n");
    EXPECT_EQ(c.header_value(r.header, "X-Updtest"), "yes");
    // The server pauses for 0.1 s before it sends the text, so the client must wait for a body
    // that comes late.
    ASSERT_TRUE(c.send_all("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(c.read_response().body, "late\n");
}

// The test PKI and a TLS nginx on 127.0.0.1 and [::1], checked with curl:
// the good certificate verifies by name and by both addresses against the
// CA (file and hashed directory); each bad one fails verification.
TEST(SupportNginx, ServesTlsWithTheTestPki)
{
    // Declared before the servers, so the certificates and the root directory outlive every nginx
    // that uses them.
    TestPki pki;
    TempDir root;
    write_file(root.file("f.txt"), "over tls\n");
    TempDir out;
    // Returns the body on success and "failed: " plus curl's message otherwise, so one string
    // comparison covers both outcomes. The values sit in single quotes in a shell command, so none
    // may contain a single quote.
    auto curl = [&](const std::string &url, const std::string &ca) {
        const std::string command = "curl -sS --max-time 20 --cacert '" + ca + "' -o '" + out.file("body") + "' '" +
                                    url + "' 2>'" + out.file("err") + "'";
        const int status = std::system(command.c_str());
        return status == 0 ? read_or_empty(out.file("body")) : "failed: " + read_or_empty(out.file("err"));
    };
    NginxOptions good;
    good.tls_cert = pki.good().cert;
    good.tls_key = pki.good().key;
    good.ipv6 = true;
    Nginx nginx(root.path(), "", "", good);
    EXPECT_EQ(nginx.url("/f.txt"), "https://127.0.0.1:" + std::to_string(nginx.port()) + "/f.txt");
    for (const char *host : {"127.0.0.1", "localhost", "[::1]"})
        EXPECT_EQ(curl(nginx.url_for(host, "/f.txt"), pki.ca_cert()), "over tls\n") << host;
    EXPECT_EQ(read_file(pki.ca_dir() + "/" + "updtest-ca.pem"), read_file(pki.ca_cert()));
    // OpenSSL finds a CA in a directory through a file name derived from the hash of its subject,
    // so the PEM copy checked above is not enough by itself.
    const std::string capath =
        "curl -sS --max-time 20 --capath '" + pki.ca_dir() + "' -o /dev/null '" + nginx.url("/f.txt") + "'";
    EXPECT_EQ(std::system(capath.c_str()), 0) << "the hashed CA directory";

    for (const PkiPair *bad : {&pki.expired(), &pki.wrong_name(), &pki.self_signed()}) {
        NginxOptions options;
        options.tls_cert = bad->cert;
        options.tls_key = bad->key;
        Nginx refused(root.path(), "", "", options);
        EXPECT_EQ(curl(refused.url("/f.txt"), pki.ca_cert()).compare(0, 7, "failed:"), 0) << bad->cert;
    }
    // The server and certificate that passed above must fail against an unrelated CA, which shows
    // that the outcome depends on the CA given.
    EXPECT_EQ(curl(nginx.url("/f.txt"), pki.other_ca().cert).compare(0, 7, "failed:"), 0);
}

TEST(SupportNginx, BadConfigurationFailsWithItsLog)
{
    TempDir root;
    try {
        Nginx nginx(root.path(), "no_such_directive on;\n");
        FAIL() << "nginx started with a bad configuration";
    } catch (const std::runtime_error &e) {
        // The constructor puts nginx's error log into the exception text, which is where the name
        // of the bad directive comes from.
        EXPECT_NE(std::string(e.what()).find("no_such_directive"), std::string::npos) << e.what();
    }
}

TEST(SupportSquid, ForwardsToNginx)
{
    TempDir root;
    write_file(root.file("f.txt"), "through the proxy");
    Nginx nginx(root.path());
    Squid squid;
    EXPECT_EQ(squid.address(), "127.0.0.1:" + std::to_string(squid.port()));
    RawClient c(squid.port());
    ASSERT_TRUE(c.connected());
    for (int i = 0; i < 2; ++i) {  // persistent client connection
        ASSERT_TRUE(c.send_all(proxy_get(nginx.url("/f.txt"))));
        auto r = c.read_response();
        EXPECT_EQ(r.status, 200) << r.header;
        EXPECT_EQ(r.body, "through the proxy");
    }
    // Range requests pass through.
    ASSERT_TRUE(c.send_all(proxy_get(nginx.url("/f.txt"), "Range: bytes=8-\r\n")));
    auto r = c.read_response();
    EXPECT_EQ(r.status, 206) << r.header;
    // "through " is 8 bytes long, so a range starting at offset 8 leaves "the proxy".
    EXPECT_EQ(r.body, "the proxy");
    // Squid logs a transaction when it ends, which may be after the client has the whole response,
    // hence the wait.
    std::string log = squid.wait_access_log(nginx.url("/f.txt"));
    EXPECT_NE(log.find(nginx.url("/f.txt")), std::string::npos) << log;
}

TEST(SupportSquid, BasicAuthenticationRightAndWrongPassword)
{
    TempDir root;
    write_file(root.file("f.txt"), "secret");
    Nginx nginx(root.path());
    // The colon and the space are deliberate test values: Basic credentials split at the first
    // colon, so "alice:pa:ss w0rd" must yield the password "pa:ss w0rd".
    Squid squid(ProxyAuth::Basic, "alice", "pa:ss w0rd");
    RawClient c(squid.port());
    ASSERT_TRUE(c.connected());

    ASSERT_TRUE(c.send_all(proxy_get(nginx.url("/f.txt"))));
    auto r = c.read_response();
    EXPECT_EQ(r.status, 407);
    EXPECT_NE(c.header_value(r.header, "Proxy-Authenticate").find("Basic"), std::string::npos) << r.header;

    struct Case {
        std::string credentials;
        // In order: a known user with a wrong password, an unknown user with the right password,
        // and the correct pair.
        int status;
    } cases[] = {{"alice:wrong", 407}, {"bob:pa:ss w0rd", 407}, {"alice:pa:ss w0rd", 200}};
    for (const Case &k : cases) {
        // A new connection for each case, so no case depends on what the proxy did with the one
        // before.
        RawClient fresh(squid.port());
        ASSERT_TRUE(fresh.connected());
        ASSERT_TRUE(fresh.send_all(
            proxy_get(nginx.url("/f.txt"), "Proxy-Authorization: Basic " + base64(k.credentials) + "\r\n")));
        r = fresh.read_response();
        EXPECT_EQ(r.status, k.status) << k.credentials;
        if (k.status == 200) {
            EXPECT_EQ(r.body, "secret");
        }
    }
    std::string log = squid.wait_access_log("alice");
    EXPECT_NE(log.find("alice"), std::string::npos) << log;
}

TEST(SupportSquid, NtlmThreeLegsOnOneConnection)
{
    TempDir root;
    write_file(root.file("f.txt"), "ntlm body");
    Nginx nginx(root.path());
    Squid squid(ProxyAuth::Ntlm);
    // NTLM authenticates a connection rather than a single request, so all three legs must go
    // through this client; the challenge would mean nothing on another connection.
    RawClient c(squid.port());
    ASSERT_TRUE(c.connected());

    ASSERT_TRUE(c.send_all(proxy_get(nginx.url("/f.txt"))));
    // Reading the whole 407 response, error page included, leaves the connection ready for the
    // next leg.
    auto r = c.read_response();
    ASSERT_EQ(r.status, 407) << r.header;
    // The bare scheme name is the offer; the second 407 carries the challenge after it.
    EXPECT_EQ(c.header_value(r.header, "Proxy-Authenticate"), "NTLM");

    ASSERT_TRUE(
        c.send_all(proxy_get(nginx.url("/f.txt"), "Proxy-Authorization: NTLM " + base64(ntlm_type1()) + "\r\n")));
    r = c.read_response();
    ASSERT_EQ(r.status, 407) << r.header;
    std::string challenge = c.header_value(r.header, "Proxy-Authenticate");
    ASSERT_EQ(challenge.compare(0, 5, "NTLM "), 0) << challenge;
    std::string type2 = unbase64(challenge.substr(5));
    // Covers the fields up to the end of the challenge: signature 8, type 4, target name 8, flags
    // 4 and challenge 8 bytes.
    ASSERT_GE(type2.size(), 32u);
    EXPECT_EQ(type2.substr(0, 8), std::string("NTLMSSP\0", 8));
    // The low byte of the little-endian message type, which is 2 for a challenge.
    EXPECT_EQ(type2[8], 2);

    ASSERT_TRUE(c.send_all(proxy_get(nginx.url("/f.txt"), "Proxy-Authorization: NTLM " +
                                                              base64(ntlm_type3("DOM", "carol", "WS")) + "\r\n")));
    r = c.read_response();
    EXPECT_EQ(r.status, 200) << r.header;
    EXPECT_EQ(r.body, "ntlm body");
    std::string log = squid.wait_access_log("carol");
    EXPECT_NE(log.find("carol"), std::string::npos) << log;
}

TEST(SupportSquid, SeveralInstancesStartAtOnce)
{
    TempDir root;
    write_file(root.file("f.txt"), "many");
    Nginx nginx(root.path());
    const int kInstances = 4;
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < kInstances; ++i) {
        // `i` is captured by value because the loop goes on changing it while the tasks run.
        // `nginx` may be a reference: the futures are destroyed before it, and the destructor of a
        // future from std::async waits for its task.
        results.push_back(std::async(std::launch::async, [&nginx, i]() -> std::string {
            try {
                // Odd instances use NTLM and are only started and stopped; even ones also forward
                // a request.
                Squid squid(i % 2 ? ProxyAuth::Ntlm : ProxyAuth::None);
                if (i % 2) return "ok";  // started and stopped
                RawClient c(squid.port());
                if (!c.connected() || !c.send_all(proxy_get(nginx.url("/f.txt")))) return "no connection";
                auto r = c.read_response();
                return r.status == 200 && r.body == "many" ? "ok" : "bad response: " + r.header;
            } catch (const std::exception &e) {
                // Turned into a result, so the comparison below prints why an instance did not
                // start.
                return e.what();
            }
        }));
    }
    for (auto &f : results) EXPECT_EQ(f.get(), "ok");
}

TEST(SupportScriptedPeer, RecordsRequestsAndAnswers)
{
    ScriptedPeer peer([](PeerConnection &c) {
        std::string req = c.read_request();
        if (req.empty()) return;
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
        c.send_slowly("hello", 2);
        c.read_request(2000);  // a second request on the same connection
        c.wait_closed(5000);
    });
    EXPECT_EQ(peer.url("/a"), "http://127.0.0.1:" + std::to_string(peer.port()) + "/a");
    {
        RawClient c(peer.port());
        ASSERT_TRUE(c.connected());
        // One send carries a full request and the start of another. The peer must hold back "GET
        // /second" and join it with the rest sent later, without losing or mixing bytes.
        ASSERT_TRUE(c.send_all("GET /first HTTP/1.1\r\nHost: x\r\n\r\nGET /second"));
        auto r = c.read_response();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "hello");
        ASSERT_TRUE(c.send_all(" HTTP/1.1\r\n\r\n"));
        // Give the script time to record the second request before the client closes.
        for (int i = 0; i < 200 && peer.requests().size() < 2; ++i) usleep(10000);
    }
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(requests[1], "GET /second HTTP/1.1\r\n\r\n");
    // Both requests came over a single accepted connection.
    EXPECT_EQ(peer.connections(), 1);
}

TEST(SupportScriptedPeer, StopsWhileScriptsStillWait)
{
    auto started = std::chrono::steady_clock::now();
    {
        ScriptedPeer peer([](PeerConnection &c) { c.read_request(60000); });
        RawClient a(peer.port()), b(peer.port());
        ASSERT_TRUE(a.connected());
        ASSERT_TRUE(b.connected());
        // A connect succeeds once the kernel has queued it, before the peer accepts it, so the
        // count is given up to about 2 seconds (200 times 10 ms) to reach 2.
        for (int i = 0; i < 200 && peer.connections() < 2; ++i) usleep(10000);
        EXPECT_EQ(peer.connections(), 2);
    }
    // Far below the 60 seconds the scripts may wait, so a destructor that sat out their timeout
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}
