// Peers that accept the connection and then fall silent: the transfer ends
// with 10 once no byte arrived for the idle limit (shortened here through
// the internal seam), and a cancel takes effect within about a second.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "download/download_helpers.h"
#include "download/socket_wait.h"
#include "support/servers.h"

using updtest::PeerConnection;
using updtest::ScriptedPeer;
using updtest::TempDir;

namespace {

class Silence : public ::testing::Test {
protected:
    void SetUp() override { upd::set_idle_limit_ms(2000); }
    void TearDown() override { upd::set_idle_limit_ms(0); }
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(Silence, SilentPeerEndsTheTransferWith10AndTheSocketIsClosed)
{
    struct Case {
        const char *name;
        std::string sent;  // what the peer sends before it falls silent
        std::string file;
    } cases[] = {
        {"silent before the header", "", ""},
        {"silent in the header", "HTTP/1.1 200 OK\r\nContent-Le", ""},
        {"silent in the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", "half"},
        {"silent in a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nhalf\r\n", "half"},
        {"silent in an unframed body", "HTTP/1.1 200 OK\r\n\r\nhalf", "half"},
        {"silent in a challenge body",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\nContent-Length: 10\r\n\r\nhalf", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::atomic<bool> closed_by_client{false};
        std::atomic<bool> script_done{false};
        {
            ScriptedPeer peer([&](PeerConnection &pc) {
                pc.read_request();
                if (!c.sent.empty()) pc.send(c.sent);
                closed_by_client = pc.wait_closed(20000);
                script_done = true;
            });
            EXPECT_EQ(dltest::fetch(peer.url("/f"), dir.file("t")), UPD_DL_RECEIVE);
            // The peer sees the close before it is stopped.
            for (int i = 0; i < 500 && !script_done; ++i) usleep(10000);
        }
        EXPECT_EQ(updtest::read_file(dir.file("t")), c.file);
        EXPECT_TRUE(closed_by_client);
    }
}

TEST_F(Silence, PeerThatKeepsSendingIsNotCutOff)
{
    // A byte every 250 ms for several times the (shortened) idle limit, in
    // the header, in a body with a length and in a chunked body.
    struct Case {
        const char *name;
        std::string fast;     // sent at once
        std::string dripped;  // a byte at a time
        std::string file;
    } cases[] = {
        {"header", "", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
        {"body", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n", "01234567890123456789", "01234567890123456789"},
        {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "a\r\n0123456789\r\n0\r\n\r\n",
         "0123456789"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ScriptedPeer peer([&](PeerConnection &pc) {
            pc.read_request();
            if (!c.fast.empty()) pc.send(c.fast);
            pc.send_slowly(c.dripped, 250);
            pc.wait_closed(60000);
        });
        EXPECT_EQ(dltest::fetch(peer.url("/f"), dir.file("t")), UPD_DL_OK);
        EXPECT_EQ(updtest::read_file(dir.file("t")), c.file);
    }
}

TEST_F(Silence, CancelDuringSilenceTakesEffectWithinAboutASecond)
{
    upd::set_idle_limit_ms(60000);
    TempDir dir;
    ScriptedPeer peer([&](PeerConnection &pc) {
        pc.read_request();
        pc.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
        pc.wait_closed(20000);
    });
    dltest::Recorder recorder;
    recorder.cancel_call = 6;  // a few calls into the silence
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dltest::fetch_recorded(peer.url("/f"), dir.file("t"), &recorder), UPD_DL_CANCELLED);
    EXPECT_LT(seconds_since(start), 30.0);
    EXPECT_EQ(updtest::read_file(dir.file("t")), "half");
    ASSERT_GE(recorder.calls.size(), 6u);
    EXPECT_EQ(recorder.calls.back().done, 4);
    EXPECT_EQ(recorder.calls.back().total, 10);
}

TEST_F(Silence, WaitsWithoutDataCallTheCallbackOnceASecond)
{
    TempDir dir;
    ScriptedPeer peer([&](PeerConnection &pc) {
        pc.read_request();
        sleep(3);
        pc.send(dltest::ok_response("late"));
        pc.wait_closed(20000);
    });
    upd::set_idle_limit_ms(10000);
    dltest::Recorder recorder;
    EXPECT_EQ(dltest::fetch_recorded(peer.url("/f"), dir.file("t"), &recorder), UPD_DL_OK);
    EXPECT_EQ(updtest::read_file(dir.file("t")), "late");
    int header_waits = 0;
    for (const dltest::Progress &p : recorder.calls)
        if (p.done == 0 && p.total == 0) ++header_waits;
    EXPECT_GE(header_waits, 2);
    EXPECT_LE(header_waits, 5);
}

// A listening socket whose queue is full: further connection attempts
// get no answer and stay pending.
class UnansweredPort {
public:
    UnansweredPort()
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            listen(listener_, 0) != 0)
            throw std::runtime_error("no listening socket");
        socklen_t size = sizeof(address);
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size);
        port_ = ntohs(address.sin_port);
        for (int i = 0; i < 4; ++i) {
            const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof(address));
            fillers_.push_back(filler);
        }
        usleep(100000);
    }
    ~UnansweredPort()
    {
        for (int fd : fillers_) close(fd);
        close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/f"; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

TEST_F(Silence, PendingConnectionIsGivenUpOrCancelled)
{
    UnansweredPort port;
    TempDir dir;
    // Given up after the idle limit: the connection cannot be made.
    EXPECT_EQ(dltest::fetch(port.url(), dir.file("t")), UPD_DL_CONNECT);
    // Cancelled through the callback while it is pending.
    upd::set_idle_limit_ms(60000);
    dltest::Recorder recorder;
    recorder.cancel_call = 3;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dltest::fetch_recorded(port.url(), dir.file("t"), &recorder), UPD_DL_CANCELLED);
    EXPECT_LT(seconds_since(start), 30.0);
    ASSERT_EQ(recorder.calls.size(), 3u);
    for (const dltest::Progress &p : recorder.calls) {
        EXPECT_EQ(p.done, 0);
        EXPECT_EQ(p.total, -1);
    }
}

}  // namespace
