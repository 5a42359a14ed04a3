// updctl get: one transfer through httpgetfile, with its messages,
// resumption, proxy credentials and cancellation.
#include <gtest/gtest.h>

#include <csignal>

#include "support/servers.h"
#include "tool_fixture.h"
#include "tree_helpers.h"

using tooltest::run_updctl;
using updtest::path_exists;
using updtest::read_file;
using updtest::write_file;

namespace {

// One file under www/files/ and the place to download it to.
class GetTest : public tooltest::ToolTest {
protected:
    // The base class is constructed before this member, so dir can be used here. The down
    // directory itself is made in SetUp.
    std::string target = dir.file("down/file.bin");
    std::string content = updtest::random_bytes(300000, 3);

    void SetUp() override
    {
        write_file(www + "/files/file.bin", content);
        tooltest::make_parent_directories(target);
    }
};

TEST_F(GetTest, DownloadsTheFile)
{
    updtest::Nginx nginx(www);
    // The run ends before the checks start, so the file, its .part and the output are in their
    // final state when they are read.
    const auto r = run_updctl({"get", nginx.url("/files/file.bin"), target});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(read_file(target), content);
    EXPECT_FALSE(path_exists(target + ".part"));
    // The match stops at the opening bracket, so what the tool prints inside the brackets can
    // change without breaking this test.
    EXPECT_NE(r.out.find("fetched " + target + " ("), std::string::npos) << r.out;
}

TEST_F(GetTest, FailuresHaveTheirMessageAndLeaveNoEmptyFile)
{
    updtest::Nginx nginx(www);
    // The second case needs a port on which nothing listens; otherwise the connection would not be
    // refused.
    const int closed_port = updtest::free_port();
    // The cases fail at three stages: the server answers with an error, no connection is made, and
    // the URL itself is rejected. The first message spans two lines, the result text and then the
    // detail with the server's answer.
    const struct {
        std::string url;
        std::string message;
    } cases[] = {
        {nginx.url("/files/missing.bin"),
         "unexpected HTTP status (download result 14)\nupdctl get: server answered 404 Not Found for " +
             nginx.url("/files/missing.bin")},
        {"http://127.0.0.1:" + std::to_string(closed_port) + "/x",
         "cannot connect to the server: Connection refused (download result 7)"},
        {"http://127.0.0.1", "the URL cannot be used"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        // --retry 0: a refused connection is retried by default.
        const auto r = run_updctl({"get", c.url, target, "--retry", "0"});
        EXPECT_EQ(r.status, 2) << r.describe();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // No case may create the target. The loop therefore has to come before the part below that
        // writes an existing file there.
        EXPECT_FALSE(path_exists(target));
        EXPECT_FALSE(path_exists(target + ".part"));
    }

    // An existing file survives a failed transfer unchanged.
    write_file(target, "the good old copy\n");
    const auto r = run_updctl({"get", nginx.url("/files/missing.bin"), target});
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_EQ(read_file(target), "the good old copy\n");
}

TEST_F(GetTest, ResumeAsksForTheRestOnly)
{
    updtest::Nginx nginx(www);
    write_file(target, "the old copy\n");
    // The .part holds a true prefix of the served file, so bytes 100000 to 299999 are missing. The
    // target holds unrelated text, so resuming from it instead would give wrong content.
    write_file(target + ".part", content.substr(0, 100000));
    const auto r = run_updctl({"get", nginx.url("/files/file.bin"), target, "--resume"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(read_file(target), content);
    EXPECT_FALSE(path_exists(target + ".part"));
    // A complete new download would also give the right content. The single 206 (Partial Content)
    // shows that the kept 100000 bytes were used. The quote in the pattern closes the logged
    // request, so the number is matched as the status.
    EXPECT_EQ(tooltest::count_lines_with(nginx.access_log(), "\" 206 "), 1) << nginx.access_log();
}

// Without FILE.part, --resume has nothing to continue: FILE may be a
// finished file (here of the server's length, but another version), and it
// stays whole until a fresh download has arrived in full.
TEST_F(GetTest, ResumeNeverCutsTheFinishedFile)
{
    updtest::Nginx nginx(www);
    const std::string closed = "http://127.0.0.1:" + std::to_string(updtest::free_port()) + "/files/file.bin";
    const struct {
        size_t size;
        bool server_up;
    } cases[] = {{20000, false}, {5000, false}, {20000, true}, {5000, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.server_up ? " bytes, server up" : " bytes, server down"));
        // Both files have the same length but different bytes, so a check of the size alone cannot
        // tell the old version from the new one.
        const std::string served = updtest::random_bytes(c.size, 11);
        const std::string finished = updtest::random_bytes(c.size, 12);
        write_file(www + "/files/file.bin", served);
        write_file(target, finished);
        // One nginx serves all four cases and its log keeps growing, so the count is taken before
        // each run. If it is 1 here, a fresh download must bring it to 2.
        const int fresh_before = tooltest::count_lines_with(nginx.access_log(), "\" 200 ");
        const auto r = run_updctl(
            {"get", c.server_up ? nginx.url("/files/file.bin") : closed, target, "--resume", "--retry", "0"});
        EXPECT_FALSE(path_exists(target + ".part"));
        if (!c.server_up) {
            EXPECT_EQ(r.status, 2) << r.describe();
            const std::string now = read_file(target);
            // Comparing inside EXPECT_TRUE keeps thousands of random bytes out of the failure
            // message, which gives the size instead.
            EXPECT_TRUE(now == finished) << "the finished file was changed: " << now.size() << " bytes now";
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.describe();
        const std::string now = read_file(target);
        EXPECT_TRUE(now == served) << "the old file was resumed instead of replaced: " << now.size() << " bytes, "
                                   << (now.compare(0, 100, finished, 0, 100) == 0 ? "starting with the old" : "");
        // nginx writes its log line when the request is finished, which can be after the client
        // has exited. Without the wait, the exact count below could be read too early.
        tooltest::wait_until([&] { return tooltest::count_lines_with(nginx.access_log(), "\" 200 ") > fresh_before; });
        const std::string log = nginx.access_log();
        EXPECT_EQ(tooltest::count_lines_with(log, "\" 200 "), fresh_before + 1) << log;
        // No case may cause a partial answer, so this count needs no earlier value to compare
        // with.
        EXPECT_EQ(tooltest::count_lines_with(log, "\" 206 "), 0) << log;
    }
}

TEST_F(GetTest, ProxyCredentialsAnswerBasicAuthentication)
{
    updtest::Nginx nginx(www);
    updtest::Squid squid(updtest::ProxyAuth::Basic, "alice", "s3cret");

    const auto good = run_updctl({"get", nginx.url("/files/file.bin"), target, "--proxy", squid.address(), "--user",
                                  "alice", "--password", "s3cret"});
    ASSERT_EQ(good.status, 0) << good.describe();
    EXPECT_EQ(read_file(target), content);
    // Right content alone would not show that the proxy was used. The user name in its log shows
    // that the request passed through it with these credentials.
    EXPECT_NE(squid.access_log().find("alice"), std::string::npos) << squid.access_log();

    const std::string other = dir.file("down/other.bin");
    const auto bad = run_updctl({"get", nginx.url("/files/file.bin"), other, "--proxy", squid.address(), "--user",
                                 "alice", "--password", "wrong"});
    EXPECT_EQ(bad.status, 2) << bad.describe();
    EXPECT_NE(bad.err.find("authentication failed"), std::string::npos) << bad.err;
}

TEST_F(GetTest, SignalCancelsAndKeepsThePartForResume)
{
    // At 64k per second these 4 MiB take about 64 seconds (4194304 / 65536), so the signal arrives
    // while the transfer is still running.
    const std::string big = updtest::random_bytes(4 * 1024 * 1024, 5);
    write_file(www + "/files/big.bin", big);
    const std::string part = target + ".part";
    {
        updtest::Nginx slow(www, "limit_rate 64k;");
        tooltest::RunningTool tool({"get", slow.url("/files/big.bin"), target});
        // Waiting for the first bytes in the part makes sure that there is something to keep. An
        // earlier signal could leave nothing to resume.
        const bool receiving = tooltest::wait_until([&] { return path_exists(part) && read_file(part).size() > 0; });
        ASSERT_TRUE(receiving) << tool.out() << tool.err();
        tool.signal(SIGINT);
        // Five seconds is far less than the whole transfer needs, so an exit within it comes from
        // the signal and not from a finished download.
        ASSERT_TRUE(tool.wait(5000)) << "still running 5 s after SIGINT\n" << tool.out() << tool.err();
        // 130 is the shell convention for a process ended by SIGINT: 128 + 2.
        EXPECT_EQ(tool.status(), 130) << tool.out() << tool.err();
        EXPECT_NE(tool.err().find("cancelled"), std::string::npos) << tool.err();
        EXPECT_NE(tool.err().find("--resume continues it"), std::string::npos) << tool.err();
    }
    EXPECT_FALSE(path_exists(target)) << "an incomplete download under the final name";
    const std::string received = read_file(part);
    EXPECT_GT(received.size(), 0u);
    EXPECT_LT(received.size(), big.size());
    // The part has to be an exact prefix, because the resumed run continues at its length. One
    // wrong byte here would stay in the finished file.
    EXPECT_EQ(received, big.substr(0, received.size()));

    // --resume fetches the rest into the part and puts the whole file in place.
    updtest::Nginx fast(www);
    const auto r = run_updctl({"get", fast.url("/files/big.bin"), target, "--resume"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(read_file(target), big);
    EXPECT_FALSE(path_exists(part));
    // This server was started after the cancelled run, and the one 206 in its log shows that the
    // second run continued the part.
    EXPECT_EQ(tooltest::count_lines_with(fast.access_log(), "\" 206 "), 1) << fast.access_log();
}

}  // namespace
