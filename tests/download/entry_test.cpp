// httpgetfile's tag list and the failures found before or while making the
// connection: codes 1, 2, 3, 5, 6, 7 and cancel before connecting.
#include <gtest/gtest.h>

#include <string>

#include "download/download_helpers.h"
#include "support/servers.h"

using updtest::TempDir;

namespace {

// Exercises httpgetfile, directly or through the dltest wrappers, on calls that mostly fail early,
// and checks both the code returned and what became of the target file. Each test works in its own
// TempDir. Where it matters how far a call got, a ScriptedPeer on the loopback address supplies
// the evidence through its recorded requests or its connection count.
TEST(DownloadEntry, TagListIsCheckedBeforeAnythingIsTouched)
{
    TempDir dir;
    const std::string target = dir.file("t");
    const char *url = "http://127.0.0.1:1/x";
    EXPECT_EQ(httpgetfile(UPD_TAG_END), UPD_DL_NO_URL);
    EXPECT_EQ(httpgetfile(UPD_TAG_LOCAL, target.c_str(), UPD_TAG_END), UPD_DL_NO_URL);
    EXPECT_EQ(httpgetfile(UPD_TAG_URL, "", UPD_TAG_LOCAL, target.c_str(), UPD_TAG_END), UPD_DL_NO_URL);
    EXPECT_EQ(httpgetfile(UPD_TAG_URL, static_cast<const char *>(nullptr), UPD_TAG_LOCAL, target.c_str(), UPD_TAG_END),
              UPD_DL_NO_URL);
    EXPECT_EQ(httpgetfile(UPD_TAG_URL, url, UPD_TAG_END), UPD_DL_NO_LOCAL_FILE);
    // Neither a URL nor a target is given here, and the missing URL is the one reported.
    EXPECT_EQ(httpgetfile(UPD_TAG_PROXY, "p:1", UPD_TAG_END), UPD_DL_NO_URL);
    EXPECT_EQ(httpgetfile(UPD_TAG_URL, url, UPD_TAG_LOCAL, target.c_str(), 10, UPD_TAG_END), UPD_DL_BAD_TAG);
    EXPECT_EQ(httpgetfile(UPD_TAG_URL, url, UPD_TAG_LOCAL, target.c_str(), -1, UPD_TAG_END), UPD_DL_BAD_TAG);
    // The unknown tag takes precedence over the missing URL and target.
    EXPECT_EQ(httpgetfile(10, UPD_TAG_END), UPD_DL_BAD_TAG);
    EXPECT_FALSE(updtest::path_exists(target));
}

// The first URL points at a port other than the peer's, so success shows the second one was used.
// UPD_TAG_RESUME stands directly before UPD_TAG_LOCAL: if it consumed a value, the target would be
// lost from the list.
TEST(DownloadEntry, LaterTagReplacesEarlierValueAndResumeTakesNoValue)
{
    TempDir dir;
    const std::string body = "resumed or not, this is the body";
    updtest::ScriptedPeer peer([&](updtest::PeerConnection &c) {
        c.read_request();
        c.send(dltest::ok_response(body));
    });
    const std::string target = dir.file("t");
    EXPECT_EQ(httpgetfile(UPD_TAG_URL, "http://127.0.0.1:1/unused", UPD_TAG_URL, peer.url("/a").c_str(), UPD_TAG_RESUME,
                          UPD_TAG_LOCAL, target.c_str(), UPD_TAG_END),
              UPD_DL_OK);
    EXPECT_EQ(updtest::read_file(target), body);
    ASSERT_EQ(peer.requests().size(), 1u);
    // There is no target yet, so the resumed request starts at byte 0. The peer answers with a
    // plain 200 and the whole body, which must be accepted as well.
    EXPECT_NE(peer.requests()[0].find("Range: bytes=0-\r\n"), std::string::npos) << peer.requests()[0];
}

TEST(DownloadEntry, UnusableUrlsAnswer5AndLeaveTheFileCreatedEmpty)
{
    TempDir dir;
    const std::string too_long = "http://127.0.0.1:1/" + std::string(5000, 'a');
    // The list covers a wrong or absent scheme, a missing path or host, ports outside 1 to 65535,
    // blanks and control characters inside the URL, and one URL of over 5000 characters.
    const char *cases[] = {
        "ftp://server/x",     "server/x",          "http://server",
        "http://server:81",   "http://server:0/x", "http://server:70000/x",
        "http://server:-5/x", "http://ser ver/x",  "http://server/a\r\nX-Injected: 1",
        "http://server/a\tb", "http:///x",         "http://:81/x",
        too_long.c_str(),
    };
    for (const char *url : cases) {
        SCOPED_TRACE(std::string(url).substr(0, 60));
        const std::string target = dir.file("t");
        // Written anew for each URL, so the empty file found below is the result of this call: the
        // target is emptied even though the URL is refused.
        updtest::write_file(target, "previous");
        EXPECT_EQ(dltest::fetch(url, target), UPD_DL_BAD_URL);
        EXPECT_TRUE(updtest::path_exists(target));
        EXPECT_EQ(updtest::read_file(target), "");
    }
}

TEST(DownloadEntry, ProxyThatCannotBeAddressedAnswers5)
{
    TempDir dir;
    const std::string long_host = std::string(100, 'p') + ":3128";
    const std::string longest_host = std::string(99, 'p') + ":1";  // fits; it resolves to nothing
    struct Case {
        std::string proxy;
        int expected;
    } cases[] = {
        {long_host, UPD_DL_BAD_URL},          {":3128", UPD_DL_BAD_URL},          {"127.0.0.1:0", UPD_DL_BAD_URL},
        {"127.0.0.1:99999", UPD_DL_BAD_URL},  {"127.0.0.1:port", UPD_DL_BAD_URL}, {"1.2.3.x:3128", UPD_DL_RESOLVE},
        {"127.0.0.1 x:3128", UPD_DL_RESOLVE}, {"999.1.1.1", UPD_DL_RESOLVE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.proxy.substr(0, 40));
        dltest::Options options;
        options.proxy = c.proxy.c_str();
        EXPECT_EQ(dltest::fetch_with("http://127.0.0.1:1/x", dir.file("t"), options), c.expected);
    }
}

TEST(DownloadEntry, NumericHostsThatAreNotAddressesAnswer6)
{
    TempDir dir;
    const char *cases[] = {"http://1nvalid/x", "http://999.1.1.1/x", "http://1.2.3.4.5/x", "http://-host/x"};
    for (const char *url : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(dltest::fetch(url, dir.file("t")), UPD_DL_RESOLVE);
    }
}

TEST(DownloadEntry, RefusedConnectionAnswers7DirectAndThroughAProxy)
{
    TempDir dir;
    const int closed_port = updtest::free_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x";
    EXPECT_EQ(dltest::fetch(url, dir.file("t")), UPD_DL_CONNECT);
    const std::string proxy = "127.0.0.1:" + std::to_string(closed_port);
    dltest::Options options;
    options.proxy = proxy.c_str();
    // The answer is a failed connection and not a failed lookup of server.example: with a proxy
    // set, the proxy is what the client tries to reach first.
    EXPECT_EQ(dltest::fetch_with("http://server.example/x", dir.file("t"), options), UPD_DL_CONNECT);
}

TEST(DownloadEntry, CancelAtTheFirstCallbackEndsBeforeAnyConnection)
{
    TempDir dir;
    updtest::ScriptedPeer peer([](updtest::PeerConnection &c) { c.read_request(); });
    dltest::Recorder recorder;
    // The recorder sets the cancel flag during its first call, so a second recorded call would
    // mean the flag was noticed late.
    recorder.cancel_call = 1;
    EXPECT_EQ(dltest::fetch_recorded(peer.url("/x"), dir.file("t"), &recorder), UPD_DL_CANCELLED);
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].done, 0);
    // No response has been received at this point, and the unknown total is reported as -1.
    EXPECT_EQ(recorder.calls[0].total, -1);
    EXPECT_EQ(peer.connections(), 0);
    // The target exists but is empty, so it is created before the first callback.
    EXPECT_EQ(updtest::read_file(dir.file("t")), "");
}

TEST(DownloadEntry, TargetThatCannotBeOpenedAnswers11)
{
    TempDir dir;
    // The peer would answer correctly, which leaves the target as the only reason to fail.
    updtest::ScriptedPeer peer([](updtest::PeerConnection &c) {
        c.read_request();
        c.send(dltest::ok_response(""));
    });
    const char *subdirectory = "sub/";
    // The file inside is there to make "sub" exist as a directory.
    updtest::write_file(dir.file(subdirectory) + "keep", "");
    // A directory as the target, and a path through a missing directory.
    EXPECT_EQ(dltest::fetch(peer.url("/x"), dir.file("sub")), UPD_DL_FILE_NOT_OPEN);
    EXPECT_EQ(dltest::fetch(peer.url("/x"), dir.file("missing/t")), UPD_DL_FILE_NOT_OPEN);
}

}  // namespace
