// Transfers over TLS from a real origin server (nginx with certificates of
// a private CA): whole files, resumption, the trust and name checks, the CA
// option, protocol versions, Basic authentication inside TLS and cancel;
// and, from a Python ssl peer, connections that end with or without the
// TLS close alert.
#include <stdio.h>
#include <sys/stat.h>

#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "support/servers.h"
#include "support/test_pki.h"
#include "upd/download.h"

using updtest::Nginx;
using updtest::NginxOptions;
using updtest::TempDir;
using updtest::TestPki;

namespace {

struct Progress {
    int calls = 0;
    int cancel_at_done = -1;  // cancels once this many bytes are done
    int cancel_at_call = 0;   // cancels at this call
    static int callback(void *context, int done, int, float, int *cancel)
    {
        Progress *self = static_cast<Progress *>(context);
        ++self->calls;
        if (self->cancel_at_done >= 0 && done >= self->cancel_at_done) *cancel = 1;
        if (self->cancel_at_call > 0 && self->calls >= self->cancel_at_call) *cancel = 1;
        return 0;
    }
};

struct Fetch {
    const char *ca = nullptr;  // null: the system's store
    bool resume = false;
    const char *user = nullptr;
    const char *password = nullptr;
    Progress *progress = nullptr;
};

int fetch(const std::string &url, const std::string &target, const Fetch &how)
{
    Progress unused;
    Progress *progress = how.progress != nullptr ? how.progress : &unused;
    if (how.resume)
        return httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, target.c_str(), UPD_TAG_CA, how.ca, UPD_TAG_USER,
                           how.user, UPD_TAG_PASSWORD, how.password, UPD_TAG_CALLBACK, &Progress::callback,
                           UPD_TAG_CONTEXT, progress, UPD_TAG_RESUME, UPD_TAG_END);
    return httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, target.c_str(), UPD_TAG_CA, how.ca, UPD_TAG_USER,
                       how.user, UPD_TAG_PASSWORD, how.password, UPD_TAG_CALLBACK, &Progress::callback, UPD_TAG_CONTEXT,
                       progress, UPD_TAG_END);
}

NginxOptions tls_with(const updtest::PkiPair &pair, const std::string &protocols = "TLSv1.2 TLSv1.3")
{
    NginxOptions options;
    options.tls_cert = pair.cert;
    options.tls_key = pair.key;
    options.tls_protocols = protocols;
    return options;
}

// The certificates are made once: the openssl runs take a while.
class TlsOrigin : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki = new TestPki(); }
    static void TearDownTestSuite()
    {
        delete pki;
        pki = nullptr;
    }

    void SetUp() override
    {
        updtest::write_file(root.file("htpasswd"), "alice:" + updtest::apr1_hash("s3cret") + "\n");
        updtest::write_file(root.file("www/big.bin"), big);
        updtest::write_file(root.file("www/empty.bin"), "");
        nginx.reset(new Nginx(root.path() + "/www", server_directives(), "", tls_with(pki->good())));
    }

    std::string server_directives() const
    {
        return "    location /private/ { auth_basic \"updtest\"; auth_basic_user_file " + root.file("htpasswd") +
               "; }\n"
               "    location = /chunked { echo -n \"first part,\"; echo_flush; echo_sleep 0.2; "
               "echo -n \"second part\"; }\n"
               "    location = /unframed { chunked_transfer_encoding off; echo -n \"until close\"; echo_flush; "
               "echo_sleep 0.2; echo -n \" here\"; }\n";
    }

    static TestPki *pki;
    TempDir root;
    TempDir local;
    const std::string big = updtest::random_bytes(1 << 20, 13);
    std::unique_ptr<Nginx> nginx;
};

TestPki *TlsOrigin::pki = nullptr;

TEST_F(TlsOrigin, BodiesOfEveryFramingArriveByteIdenticalWithTheCaFileOrDirectory)
{
    updtest::write_file(root.file("www/private/data.bin"), "behind a password");
    struct Case {
        const char *path;
        std::string expected;
    } cases[] = {
        {"/big.bin", big},
        {"/empty.bin", ""},
        {"/chunked", "first part,second part"},
        {"/unframed", "until close here"},
    };
    const std::string cas[] = {pki->ca_cert(), pki->ca_dir()};
    int n = 0;
    for (const std::string &ca : cas) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.path) + " with " + ca);
            const std::string target = local.file("out" + std::to_string(n++));
            Fetch how;
            how.ca = ca.c_str();
            ASSERT_EQ(fetch(nginx->url(c.path), target, how), UPD_DL_OK);
            const std::string got = updtest::read_file(target);
            EXPECT_EQ(got.size(), c.expected.size());
            EXPECT_EQ(updtest::md5_hex(got), updtest::md5_hex(c.expected));
        }
    }
    const std::string log = nginx->wait_access_log("/unframed");
    EXPECT_NE(log.find("GET /chunked HTTP/1.1\" 200"), std::string::npos) << log;
}

TEST_F(TlsOrigin, ResumeContinuesAPartialTargetFromA206)
{
    const std::string target = local.file("resumed.bin");
    updtest::write_file(target, big.substr(0, 400000));
    Fetch how;
    how.ca = pki->ca_cert().c_str();
    how.resume = true;
    ASSERT_EQ(fetch(nginx->url("/big.bin"), target, how), UPD_DL_OK);
    EXPECT_EQ(updtest::md5_hex(updtest::read_file(target)), updtest::md5_hex(big));
    const std::string log = nginx->wait_access_log("\" 206 ");
    EXPECT_NE(log.find("\" 206 "), std::string::npos) << log;
}

TEST_F(TlsOrigin, TheServerNameAndTheAddressAreBothCheckedAndOnlyTheNameIsSent)
{
    // The server logs the name the client sent in its hello (SNI).
    TempDir dir;
    updtest::write_file(dir.file("www/big.bin"), big);
    Nginx server(dir.path() + "/www", "    access_log " + dir.file("sni.log") + " sni;\n",
                 "  log_format sni \"$request_uri sni=[$ssl_server_name]\";\n", tls_with(pki->good()));
    struct Case {
        const char *host;
        const char *sent;                                          // the name the server saw
    } cases[] = {{"localhost", "localhost"}, {"127.0.0.1", "-"}};  // "-": none
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        const std::string path = std::string("/big.bin?") + c.host;
        const std::string target = local.file(std::string("named-") + c.host);
        Fetch how;
        how.ca = pki->ca_cert().c_str();
        ASSERT_EQ(fetch(server.url_for(c.host, path), target, how), UPD_DL_OK);
        EXPECT_EQ(updtest::read_file(target), big);
        UpdDlReport report;
        UpdDlGetReport(&report);
        EXPECT_EQ(report.code, UPD_DL_OK);
        EXPECT_EQ(report.status, 200);
        EXPECT_EQ(report.tls_verify, 0);
        const std::string line = path + " sni=[" + c.sent + "]";
        const std::string log = updtest::wait_for_text(dir.file("sni.log"), line, 5000);
        EXPECT_NE(log.find(line + "\n"), std::string::npos) << log;
    }
}

TEST_F(TlsOrigin, RefusedCertificatesSendNothingAndSayWhy)
{
    struct Case {
        const char *what;
        const updtest::PkiPair *pair;
        bool use_ca;
        const char *host;
        int code;
        long verify;
    } cases[] = {
        {"expired", &pki->expired(), true, "127.0.0.1", UPD_DL_TLS_UNTRUSTED, X509_V_ERR_CERT_HAS_EXPIRED},
        {"self-signed", &pki->self_signed(), true, "127.0.0.1", UPD_DL_TLS_UNTRUSTED,
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"unknown CA: the system store", &pki->good(), false, "127.0.0.1", UPD_DL_TLS_UNTRUSTED,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"other name, by address", &pki->wrong_name(), true, "127.0.0.1", UPD_DL_TLS_NAME,
         X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"other name, by name", &pki->wrong_name(), true, "localhost", UPD_DL_TLS_NAME, X509_V_ERR_HOSTNAME_MISMATCH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        updtest::write_file(dir.file("www/file.bin"), "must not arrive");
        Nginx server(dir.path() + "/www", "", "", tls_with(*c.pair));
        const std::string target = local.file("refused.bin");
        updtest::write_file(target, "kept as it was");
        Fetch how;
        how.ca = c.use_ca ? pki->ca_cert().c_str() : nullptr;
        how.resume = true;
        EXPECT_EQ(fetch(server.url_for(c.host, "/file.bin"), target, how), c.code);
        UpdDlReport report;
        UpdDlGetReport(&report);
        EXPECT_EQ(report.code, c.code);
        EXPECT_EQ(report.tls_verify, c.verify);
        EXPECT_EQ(report.status, 0);
        EXPECT_EQ(updtest::read_file(target), "kept as it was");
        EXPECT_EQ(server.access_log(), "");
    }
}

TEST_F(TlsOrigin, ACaThatCannotBeUsedIsRefusedBeforeAnythingIsSent)
{
    TempDir cas;
    updtest::write_file(cas.file("empty.pem"), "");
    updtest::write_file(cas.file("no-certificate.pem"), "-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n");
    updtest::write_file(cas.file("unhashed/ca.pem"), updtest::read_file(pki->ca_cert()));
    const std::string paths[] = {cas.file("missing.pem"), cas.file("empty.pem"), cas.file("no-certificate.pem"),
                                 cas.file("unhashed"), cas.file("missing-dir/")};
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        const std::string target = local.file("never.bin");
        Fetch how;
        how.ca = path.c_str();
        EXPECT_EQ(fetch(nginx->url("/big.bin"), target, how), UPD_DL_TLS_CA);
        EXPECT_FALSE(updtest::path_exists(target) && !updtest::read_file(target).empty());
    }
    EXPECT_EQ(nginx->access_log(), "");
}

TEST_F(TlsOrigin, AChangedCaFileIsReadAgain)
{
    // The same path first holds a CA that signed nothing here, then ours.
    TempDir cas;
    const std::string path = cas.file("ca.pem");
    updtest::write_file(path, updtest::read_file(pki->other_ca().cert));
    Fetch how;
    how.ca = path.c_str();
    EXPECT_EQ(fetch(nginx->url("/empty.bin"), local.file("a"), how), UPD_DL_TLS_UNTRUSTED);
    updtest::write_file(path, updtest::read_file(pki->ca_cert()) + "\n");
    EXPECT_EQ(fetch(nginx->url("/empty.bin"), local.file("b"), how), UPD_DL_OK);
}

TEST_F(TlsOrigin, EachProtocolVersionServesAndPlainHttpIsNoHandshake)
{
    struct Case {
        const char *protocols;  // empty: the port speaks plain HTTP
        int code;
    } cases[] = {
        {"TLSv1.2", UPD_DL_OK},
        {"TLSv1.3", UPD_DL_OK},
        {"", UPD_DL_TLS_HANDSHAKE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.protocols);
        TempDir dir;
        updtest::write_file(dir.file("www/file.bin"), big);
        NginxOptions options;
        if (c.protocols[0] != '\0') options = tls_with(pki->good(), c.protocols);
        Nginx server(dir.path() + "/www", "", "", options);
        std::string url = server.url("/file.bin");
        if (url.rfind("http://", 0) == 0) url.replace(0, 4, "https");
        const std::string target = local.file("version.bin");
        Fetch how;
        how.ca = pki->ca_cert().c_str();
        EXPECT_EQ(fetch(url, target, how), c.code);
        if (c.code == UPD_DL_OK) {
            EXPECT_EQ(updtest::read_file(target), big);
        }
    }
}

TEST_F(TlsOrigin, BasicAuthenticationOfTheServerIsAnsweredInsideTls)
{
    updtest::write_file(root.file("www/private/data.bin"), "behind a password");
    struct Case {
        const char *password;
        int code;
    } cases[] = {{"s3cret", UPD_DL_OK}, {"wrong", UPD_DL_AUTH}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.password);
        const std::string target = local.file(std::string("private-") + c.password);
        Fetch how;
        how.ca = pki->ca_cert().c_str();
        how.user = "alice";
        how.password = c.password;
        EXPECT_EQ(fetch(nginx->url("/private/data.bin"), target, how), c.code);
        if (c.code == UPD_DL_OK) {
            EXPECT_EQ(updtest::read_file(target), "behind a password");
        }
    }
    const std::string log = nginx->wait_access_log("\" 401 ");
    EXPECT_NE(log.find("GET /private/data.bin HTTP/1.1\" 200"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /private/data.bin HTTP/1.1\" 401"), std::string::npos) << log;
}

TEST_F(TlsOrigin, CancelThroughTheCallbackEndsATransferOverTls)
{
    Progress progress;
    progress.cancel_at_done = 100000;
    Fetch how;
    how.ca = pki->ca_cert().c_str();
    how.progress = &progress;
    const std::string target = local.file("cancelled.bin");
    EXPECT_EQ(fetch(nginx->url("/big.bin"), target, how), UPD_DL_CANCELLED);
    EXPECT_LT(updtest::read_file(target).size(), big.size());
}

// A TLS peer that ends its responses as told by the path: with or without
// the close alert, after a whole or a cut body.
const char kPythonPeer[] = R"PY(
import socket, ssl, sys
port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(8)
print("ready", flush=True)
body = b"x" * 50
while True:
    raw, _ = listener.accept()
    try:
        tls = context.wrap_socket(raw, server_side=True)
        request = b""
        while b"\r\n\r\n" not in request:
            more = tls.recv(4096)
            if not more:
                break
            request += more
        path = request.split(b" ")[1].decode() if b" " in request else ""
        length = "100" if path.startswith("/long-cut") else "50" if path.startswith("/whole-cut") else None
        header = "HTTP/1.1 200 OK\r\nConnection: close\r\n"
        if length:
            header += "Content-Length: " + length + "\r\n"
        tls.sendall(header.encode() + b"\r\n" + body)
        if path.endswith("-alert"):
            tls.unwrap()
        # Otherwise the socket is closed under the session: no close alert.
        raw.close()
        tls.close()
    except (OSError, ssl.SSLError) as error:
        print("peer:", error, flush=True)
)PY";

TEST_F(TlsOrigin, AConnectionEndedWithoutTheCloseAlertIsACutBody)
{
    TempDir dir;
    updtest::write_file(dir.file("peer.py"), kPythonPeer);
    const int port = updtest::free_port();
    updtest::ChildProcess peer;
    peer.start({"/usr/bin/python3", dir.file("peer.py"), std::to_string(port), pki->good().cert, pki->good().key},
               dir.file("peer.log"));
    const std::string started = updtest::wait_for_text(dir.file("peer.log"), "ready", 20000);
    ASSERT_NE(started.find("ready"), std::string::npos) << "the Python TLS peer did not start: " << started;

    struct Case {
        const char *path;
        int code;
        size_t kept;
    } cases[] = {
        {"/long-cut", UPD_DL_RECEIVE, 50},        // 50 of 100 bytes, no alert
        {"/close-cut", UPD_DL_RECEIVE, 50},       // delimited by a close without the alert
        {"/close-alert", UPD_DL_OK, 50},          // delimited by the alert
        {"/whole-cut", UPD_DL_OK, 50},            // all 50 bytes came before the cut
        {"/long-cut-alert", UPD_DL_RECEIVE, 50},  // the alert does not make a short body whole
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const std::string target = local.file("peer.bin");
        Fetch how;
        how.ca = pki->ca_cert().c_str();
        EXPECT_EQ(fetch("https://127.0.0.1:" + std::to_string(port) + c.path, target, how), c.code)
            << updtest::read_or_empty(dir.file("peer.log"));
        EXPECT_EQ(updtest::read_file(target), std::string(c.kept, 'x'));
    }
}

}  // namespace
