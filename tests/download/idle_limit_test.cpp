// A transfer without a callback from a peer that falls silent ends by
// itself after the library's idle limit of a minute.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "download/download_helpers.h"
#include "support/servers.h"

using updtest::PeerConnection;
using updtest::ScriptedPeer;
using updtest::TempDir;

namespace {

TEST(IdleLimit, SilentPeerWithoutCallbackEndsWith10AfterAMinute)
{
    TempDir dir;
    std::atomic<bool> closed_by_client{false};
    std::atomic<bool> script_done{false};
    {
        ScriptedPeer peer([&](PeerConnection &pc) {
            pc.read_request();
            pc.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome");
            closed_by_client = pc.wait_closed(200000);
            script_done = true;
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(dltest::fetch(peer.url("/f"), dir.file("t")), UPD_DL_RECEIVE);
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(waited, 59.0);
        EXPECT_LT(waited, 120.0);
        // The peer sees the close before it is stopped.
        for (int i = 0; i < 500 && !script_done; ++i) usleep(10000);
    }
    EXPECT_TRUE(closed_by_client);
    EXPECT_EQ(updtest::read_file(dir.file("t")), "some");
}

}  // namespace
