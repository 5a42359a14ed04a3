// updctl update: exit statuses, messages, output forms and cancellation,
// against nginx serving a tree written by updctl publish.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <thread>

#include "support/servers.h"
#include "tool_fixture.h"
#include "tree_helpers.h"

using tooltest::read_tree;
using tooltest::run_updctl;
using tooltest::wait_for_path;
using updtest::path_exists;
using updtest::read_file;
using updtest::write_file;

namespace {

class UpdateTest : public tooltest::ToolTest {
protected:
    // Names in the local tree that only a run in progress leaves.
    std::vector<std::string> leftovers()
    {
        std::vector<std::string> found;
        if (!path_exists(local)) return found;
        for (const auto &entry : read_tree(local)) {
            const std::string &name = entry.first;
            for (const char *suffix : {".gzip", ".updpnd", "versions.dat"})
                if (name.size() >= strlen(suffix) &&
                    name.compare(name.size() - strlen(suffix), std::string::npos, suffix) == 0)
                    found.push_back(name);
        }
        return found;
    }
};

TEST_F(UpdateTest, UpdatedThenUpToDateWithPlainLinesWhenNotATerminal)
{
    write_file(src + "/a.txt", "alpha\n");
    write_file(src + "/sub/b.txt", "beta\n");
    publish(src, "app");
    updtest::Nginx nginx(www);

    const auto first = update(nginx.url("/app"));  // the '/' is added
    ASSERT_EQ(first.status, 0) << first.describe();
    EXPECT_NE(first.out.find("2 files to fetch, 0 to remove"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("fetched a.txt ("), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("fetched sub/b.txt ("), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("installed sub/b.txt\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("updated: 2 installed, 0 replaced, 0 removed\n"), std::string::npos) << first.out;
    EXPECT_EQ(first.out.find('\r'), std::string::npos) << "terminal redraws in redirected output";
    EXPECT_EQ(first.out.find('\033'), std::string::npos) << "terminal escapes in redirected output";
    EXPECT_EQ(read_tree(local), read_tree(src));

    const auto second = update(nginx.url("/app/"));
    EXPECT_EQ(second.status, 1) << second.describe();
    EXPECT_NE(second.out.find("already up to date"), std::string::npos) << second.out;
    EXPECT_EQ(second.out.find("fetched"), std::string::npos) << second.out;
}

TEST_F(UpdateTest, TerminalShowsARedrawnBarPerFile)
{
    write_file(src + "/a.txt", "alpha\n");
    write_file(src + "/sub/big.bin", updtest::random_bytes(300000, 2));
    publish(src, "app");
    updtest::Nginx nginx(www);

    const auto r = tooltest::run_updctl_on_terminal({"update", "--remote", nginx.url("/app/"), "--local", local}, 100);
    ASSERT_EQ(r.status, 0) << r.describe();
    const std::string &out = r.out;
    // Each bar is redrawn in place and ends full, with its line end.
    EXPECT_NE(out.find("\rsub/big.bin"), std::string::npos) << out;
    EXPECT_NE(out.find("[==========]  100%"), std::string::npos) << out;
    EXPECT_NE(out.find("\ra.txt"), std::string::npos) << out;
    EXPECT_EQ(out.find("fetched "), std::string::npos) << "plain lines on a terminal\n" << out;
    // No drawn line is wider than the terminal.
    std::string line;
    for (char c : out) {
        if (c == '\r' || c == '\n') {
            const std::string::size_type escape = line.find("\033[K");
            EXPECT_LT((escape == std::string::npos ? line : line.substr(0, escape)).size(), 100u) << line;
            line.clear();
        } else {
            line += c;
        }
    }
    EXPECT_EQ(read_tree(local), read_tree(src));
}

TEST_F(UpdateTest, UnreachableServerIsAConnectionFailure)
{
    const int port = updtest::free_port();  // nothing listens there
    const auto r = update("http://127.0.0.1:" + std::to_string(port) + "/app/");
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_NE(r.err.find("cannot connect to the server"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(update result 10)"), std::string::npos) << r.err;
}

// A run that fails on its second file installs neither file and leaves no
// work files behind; the message tells what went wrong.
TEST_F(UpdateTest, FailedRunInstallsNothingAndSaysWhy)
{
    write_file(src + "/a.txt", "alpha\n");
    write_file(src + "/z.txt", "zulu\n");
    publish(src, "app");
    const std::string payload = www + "/app/kiv/z.txt.gzip";
    const std::string good_payload = read_file(payload);
    const struct {
        const char *label;
        bool remove;
        std::string content;
        const char *message;
    } cases[] = {
        {"payload missing", true, "",
         "the server answered with an unexpected status (file missing?) (update result 17)"},
        {"payload of other content", false, updtest::gzip_bytes("not zulu\n"),
         "a downloaded file failed verification (damaged payload, digest not matching the index, or not flushed to "
         "disk) (update result 2)"},
    };
    updtest::Nginx nginx(www);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.remove)
            ASSERT_EQ(unlink(payload.c_str()), 0);
        else
            write_file(payload, c.content);
        const auto r = update(nginx.url("/app/"));
        EXPECT_EQ(r.status, 2) << r.describe();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("nothing was installed"), std::string::npos) << r.err;
        EXPECT_FALSE(path_exists(local + "/a.txt")) << "a file was installed by a failed run";
        EXPECT_TRUE(leftovers().empty()) << tooltest::tree_listing(read_tree(local));
    }
    // With the payload back in place the same directory updates.
    write_file(payload, good_payload);
    const auto r = update(nginx.url("/app/"));
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(read_tree(local), read_tree(src));
}

TEST_F(UpdateTest, WrongUsageIsReported)
{
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"update", "--local", "x"}, "--remote URL is required"},
        {{"update", "--remote", "http://h/"}, "--local DIR is required"},
        {{"update", "--remote", "ftp://h/", "--local", "x"}, "must be an http:// URL"},
        {{"update", "--remote", "http://h/", "--local", "x", "--bogus"}, "unknown option '--bogus'"},
        {{"update", "--remote", "http://h/", "--local", "x", "--location", "../up"}, "component"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
    };
    for (const auto &c : cases) {
        const auto r = run_updctl(c.args);
        EXPECT_EQ(r.status, 64) << r.describe();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST_F(UpdateTest, LocationsAreSubTreesWithTheirOwnIndex)
{
    const std::string one = dir.file("one"), two = dir.file("two");
    write_file(one + "/x.txt", "one x\n");
    write_file(two + "/deep/y.txt", "two y\n");
    publish(one, "apps/one");
    publish(two, "apps/two");
    updtest::Nginx nginx(www);

    const auto r = update(nginx.url("/apps/"), {"--location", "one", "--location", "two"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_NE(r.out.find("installed two/deep/y.txt"), std::string::npos) << r.out;
    EXPECT_EQ(read_tree(local + "/one"), read_tree(one));
    EXPECT_EQ(read_tree(local + "/two"), read_tree(two));
}

TEST_F(UpdateTest, ProxyStringReachesTheLibrary)
{
    write_file(src + "/a.txt", "through the proxy\n");
    publish(src, "app");
    updtest::Nginx nginx(www);
    updtest::Squid squid;

    const auto r = update(nginx.url("/app/"), {"--proxy", squid.address()});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(read_tree(local), read_tree(src));
    const std::string log = squid.access_log();
    EXPECT_NE(log.find(nginx.url("/app/versions.dat")), std::string::npos) << log;
    EXPECT_NE(log.find(nginx.url("/app/kiv/a.txt.gzip")), std::string::npos) << log;
}

TEST_F(UpdateTest, ProxyStringCredentialsAnswerTheProxy)
{
    write_file(src + "/a.txt", "behind an authenticating proxy\n");
    publish(src, "app");
    updtest::Nginx nginx(www);
    updtest::Squid squid(updtest::ProxyAuth::Basic, "alice", "pa:ss");

    // The password may hold ':' in the library's proxy format.
    const auto good = update(nginx.url("/app/"), {"--proxy", "alice:pa:ss@" + squid.address()});
    ASSERT_EQ(good.status, 0) << good.describe();
    EXPECT_EQ(read_tree(local), read_tree(src));
    EXPECT_NE(squid.access_log().find("alice"), std::string::npos) << squid.access_log();

    write_file(src + "/a.txt", "changed\n");
    publish(src, "app");
    const auto bad = update(nginx.url("/app/"), {"--proxy", "alice:wrong@" + squid.address()});
    EXPECT_EQ(bad.status, 2) << bad.describe();
    EXPECT_NE(bad.err.find("authentication failed"), std::string::npos) << bad.err;
    EXPECT_EQ(read_file(local + "/a.txt"), "behind an authenticating proxy\n");
}

// A signal while a large payload arrives slowly: the transfer is cancelled
// within moments, the file fetched before it is not installed either, and
// nothing staged is left behind.
TEST_F(UpdateTest, SignalDuringSlowDownloadInstallsNothing)
{
    write_file(src + "/a.txt", "fetched first\n");
    write_file(src + "/big.bin", updtest::random_bytes(4 * 1024 * 1024, 7));
    publish(src, "app");
    updtest::Nginx nginx(www, "limit_rate 64k;");

    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number == SIGINT ? "SIGINT" : "SIGTERM");
        tooltest::RunningTool tool({"update", "--remote", nginx.url("/app/"), "--local", local});
        ASSERT_TRUE(wait_for_path(local + "/big.bin.gzip")) << tool.out() << tool.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // bytes are arriving
        tool.signal(signal_number);
        ASSERT_TRUE(tool.wait(5000)) << "still running 5 s after the signal\n" << tool.out() << tool.err();
        EXPECT_EQ(tool.status(), 130) << tool.out() << tool.err();
        EXPECT_NE(tool.err().find("cancelled; nothing was installed"), std::string::npos) << tool.err();
        EXPECT_FALSE(path_exists(local + "/big.bin"));
        EXPECT_FALSE(path_exists(local + "/a.txt"));
        EXPECT_TRUE(leftovers().empty()) << tooltest::tree_listing(read_tree(local));
    }
}

// The index download reports no progress; a signal then ends the process
// at once and removes the partial index.
TEST_F(UpdateTest, SignalDuringIndexDownloadEndsPromptly)
{
    updtest::Nginx nginx(www, "location = /app/versions.dat { echo_sleep 60; echo late; }");
    tooltest::RunningTool tool({"update", "--remote", nginx.url("/app/"), "--local", local});
    ASSERT_TRUE(wait_for_path(local + "/versions.dat")) << tool.out() << tool.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tool.signal(SIGINT);
    ASSERT_TRUE(tool.wait(5000)) << "still running 5 s after the signal\n" << tool.out() << tool.err();
    EXPECT_EQ(tool.status(), 130) << tool.out() << tool.err();
    EXPECT_FALSE(path_exists(local + "/versions.dat")) << tool.out() << tool.err();
}

}  // namespace
