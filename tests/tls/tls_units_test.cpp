// The TLS engine from inside: peers that never finish the handshake (with
// the idle limit shortened through the internal seam), cancel during the
// handshake, a server silent after it (openssl s_server), and the cache of
// client contexts.
#include <unistd.h>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "download/download_helpers.h"
#include "download/socket_wait.h"
#include "download/tls_context.h"
#include "support/servers.h"
#include "support/test_pki.h"

using updtest::PeerConnection;
using updtest::ScriptedPeer;
using updtest::TempDir;
using updtest::TestPki;

namespace {

class TlsEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki = new TestPki(); }
    static void TearDownTestSuite()
    {
        delete pki;
        pki = nullptr;
    }
    void SetUp() override { upd::set_idle_limit_ms(2000); }
    void TearDown() override { upd::set_idle_limit_ms(0); }

    int fetch(const std::string &url, const std::string &target, dltest::Recorder *recorder)
    {
        return httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, target.c_str(), UPD_TAG_CA, pki->ca_cert().c_str(),
                           UPD_TAG_CALLBACK, &dltest::Recorder::callback, UPD_TAG_CONTEXT, recorder, UPD_TAG_END);
    }

    static TestPki *pki;
    TempDir local;
};

TestPki *TlsEngine::pki = nullptr;

std::string https_url(int port)
{
    return "https://127.0.0.1:" + std::to_string(port) + "/f";
}

TEST_F(TlsEngine, APeerThatNeverFinishesTheHandshakeEndsItWithTheHandshakeCode)
{
    struct Case {
        const char *name;
        std::string answer;  // sent after the client's first bytes; empty: nothing
        bool close;          // closes then, instead of falling silent
    } cases[] = {
        {"silent", "", false},
        {"closes", "", true},
        {"speaks plain HTTP", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", true},
        {"sends a partial record and falls silent", std::string("\x16\x03\x03\x00\x40\x02", 6), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> closed_by_client{false};
        std::atomic<bool> done{false};
        dltest::Recorder recorder;
        {
            ScriptedPeer peer([&](PeerConnection &pc) {
                pc.read_request(300);  // the client's hello has no blank line: this just waits for it
                if (!c.answer.empty()) pc.send(c.answer);
                if (c.close)
                    pc.close();
                else
                    closed_by_client = pc.wait_closed(20000);
                done = true;
            });
            EXPECT_EQ(fetch(https_url(peer.port()), local.file("t"), &recorder), UPD_DL_TLS_HANDSHAKE);
            for (int i = 0; i < 500 && !done; ++i) usleep(10000);
        }
        if (!c.close) {
            EXPECT_TRUE(closed_by_client);
        }
        EXPECT_FALSE(updtest::path_exists(local.file("t")) && !updtest::read_file(local.file("t")).empty());
        UpdDlReport report;
        UpdDlGetReport(&report);
        EXPECT_EQ(report.tls_verify, 0);
        EXPECT_EQ(report.status, 0);
    }
}

TEST_F(TlsEngine, ACancelThroughTheCallbackTakesEffectDuringTheHandshake)
{
    std::atomic<bool> closed_by_client{false};
    dltest::Recorder recorder;
    recorder.cancel_call = 2;
    {
        ScriptedPeer peer([&](PeerConnection &pc) { closed_by_client = pc.wait_closed(20000); });
        // The idle limit is long here: only the cancel can end the wait.
        upd::set_idle_limit_ms(60000);
        EXPECT_EQ(fetch(https_url(peer.port()), local.file("t"), &recorder), UPD_DL_CANCELLED);
        for (int i = 0; i < 500 && !closed_by_client; ++i) usleep(10000);
    }
    EXPECT_TRUE(closed_by_client);
    EXPECT_GE(recorder.calls.size(), 2u);
}

TEST_F(TlsEngine, AServerSilentAfterTheHandshakeIsGivenUpAtTheIdleLimit)
{
    // openssl s_server completes the handshake, then only prints what it
    // receives (unbuffered) and answers nothing.
    const int port = updtest::free_port();
    TempDir dir;
    updtest::ChildProcess server;
    // Its input stays open (at its end s_server would stop serving).
    server.start({"/bin/sh", "-c",
                  "sleep 600 | exec openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) + " -cert '" +
                      pki->good().cert + "' -key '" + pki->good().key + "'"},
                 dir.file("server.log"));
    for (int i = 0; i < 500 && !updtest::port_accepts(port); ++i) usleep(10000);
    ASSERT_TRUE(updtest::port_accepts(port))
        << "openssl s_server did not start: " << updtest::read_or_empty(dir.file("server.log"));
    dltest::Recorder recorder;
    EXPECT_EQ(fetch(https_url(port), local.file("t"), &recorder), UPD_DL_RECEIVE);
    // The request went inside the session, and the silence came after it.
    const std::string log = updtest::wait_for_text(dir.file("server.log"), "GET /f HTTP/1.1", 5000);
    EXPECT_NE(log.find("GET /f HTTP/1.1"), std::string::npos) << log;
    bool awaited_header = false;  // a total of 0: sent, the header awaited
    for (const dltest::Progress &call : recorder.calls) awaited_header = awaited_header || call.total == 0;
    EXPECT_TRUE(awaited_header);
}

TEST_F(TlsEngine, AContextServesWhileItsPathIsUnchangedAndOutlivesItsReplacement)
{
    TempDir cas;
    const std::string path = cas.file("ca.pem");
    updtest::write_file(path, updtest::read_file(pki->ca_cert()));
    SSL_CTX *first = nullptr;
    SSL_CTX *again = nullptr;
    SSL_CTX *changed = nullptr;
    ASSERT_EQ(upd::client_tls_context(path, &first), upd::DlCode::kOk);
    ASSERT_EQ(upd::client_tls_context(path, &again), upd::DlCode::kOk);
    EXPECT_EQ(first, again);
    updtest::write_file(path, updtest::read_file(pki->ca_cert()) + updtest::read_file(pki->other_ca().cert));
    ASSERT_EQ(upd::client_tls_context(path, &changed), upd::DlCode::kOk);
    EXPECT_NE(changed, first);

    // More paths than the cache keeps push the first ones out; contexts
    // handed out before stay usable by their holders.
    std::vector<SSL_CTX *> others;
    for (int i = 0; i < 12; ++i) {
        const std::string other = cas.file("ca" + std::to_string(i) + ".pem");
        updtest::write_file(other, updtest::read_file(pki->ca_cert()));
        SSL_CTX *context = nullptr;
        ASSERT_EQ(upd::client_tls_context(other, &context), upd::DlCode::kOk);
        others.push_back(context);
    }
    for (SSL_CTX *context : {first, changed}) {
        SSL *session = SSL_new(context);
        EXPECT_NE(session, nullptr);
        SSL_free(session);
    }
    SSL_CTX_free(first);
    SSL_CTX_free(again);
    SSL_CTX_free(changed);
    for (SSL_CTX *context : others) SSL_CTX_free(context);
}

}  // namespace
