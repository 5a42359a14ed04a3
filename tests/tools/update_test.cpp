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

using tooltest::count_lines_with;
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

    // Already up to date is a success; --exit-code tells it apart.
    const struct {
        std::vector<std::string> extra;
        int status;
    } again[] = {{{}, 0}, {{"--exit-code"}, 1}};
    for (const auto &c : again) {
        const auto second = update(nginx.url("/app/"), c.extra);
        EXPECT_EQ(second.status, c.status) << second.describe();
        EXPECT_NE(second.out.find("already up to date"), std::string::npos) << second.out;
        EXPECT_EQ(second.out.find("fetched"), std::string::npos) << second.out;
    }
}

// --exit-code keeps 0 for a run that changed the tree: an installed file
// and a removal alone each count.
TEST_F(UpdateTest, ExitCodeIsZeroWhenTheRunChangedSomething)
{
    write_file(src + "/a.txt", "alpha\n");
    write_file(src + "/b.txt", "beta\n");
    publish(src, "app");
    updtest::Nginx nginx(www);
    const auto first = update(nginx.url("/app/"), {"--exit-code"});
    EXPECT_EQ(first.status, 0) << first.describe();
    ASSERT_EQ(unlink((src + "/b.txt").c_str()), 0);
    publish(src, "app");
    const auto removal = update(nginx.url("/app/"), {"--exit-code"});
    EXPECT_EQ(removal.status, 0) << removal.describe();
    EXPECT_NE(removal.out.find("removed   b.txt"), std::string::npos) << removal.out;
    EXPECT_FALSE(path_exists(local + "/b.txt"));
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
        {"payload missing", true, "", "the server answered with an unexpected status (update result 17)"},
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

// Locations whose local directories coincide or nest would install into
// each other's trees; they are refused before anything is made or fetched.
// Nothing listens at the remote, so a command line that passes reaches the
// check and fails there with status 2.
TEST_F(UpdateTest, OverlappingLocationsAreRefusedUpFront)
{
    ASSERT_EQ(mkdir(local.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((local + "/real").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real", (local + "/link").c_str()), 0);
    const std::string remote = "http://127.0.0.1:" + std::to_string(updtest::free_port()) + "/apps/";
    const struct {
        std::string first, second;
        int status;
        const char *message;
    } cases[] = {
        {"one", "one", 64, "name the same local directory"},   {"one", "one/", 64, "name the same local directory"},
        {"one", "one/two", 64, "lies inside the other's"},     {"one/two", "one", 64, "lies inside the other's"},
        {"/", "one", 64, "lies inside the other's"},           {"link", "real", 64, "name the same local directory"},
        {"link/two", "real", 64, "lies inside the other's"},   {"one", "one2", 2, "cannot connect to the server"},
        {"one", "two/one", 2, "cannot connect to the server"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first + " and " + c.second);
        const auto r = update(remote, {"--location", c.first, "--location", c.second});
        EXPECT_EQ(r.status, c.status) << r.describe();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.status == 64) {
            EXPECT_FALSE(path_exists(local + "/one")) << "a refused command line made a directory";
        }
        rmdir((local + "/one/two").c_str());
        rmdir((local + "/one").c_str());
    }
}

// The commit renames file after file; when one cannot be put in place (its
// name is a non-empty directory here) the others are in place already, and
// both commands list them instead of claiming that nothing was installed.
TEST_F(UpdateTest, FailedCommitListsWhatWasInstalled)
{
    write_file(src + "/a.txt", "alpha\n");
    write_file(src + "/m", "a file where a directory stands\n");
    write_file(src + "/z.txt", "zulu\n");
    publish(src, "app");
    updtest::Nginx nginx(www);
    const std::string state = dir.file("loop.state");
    const struct {
        const char *label;
        std::vector<std::string> args;
        bool to_log;  // the words go to the log (standard output)
    } cases[] = {
        {"update", {"update", "--remote", nginx.url("/app/"), "--local", local}, false},
        {"loop",
         {"loop", "--remote", nginx.url("/app/"), "--local", local, "--interval", "0", "--state", state, "--once"},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        write_file(local + "/a.txt", "the old alpha\n");
        unlink((local + "/z.txt").c_str());
        write_file(local + "/m/inside", "keeps the directory\n");
        const auto r = run_updctl(c.args);
        EXPECT_EQ(r.status, 2) << r.describe();
        EXPECT_EQ(read_file(local + "/a.txt"), "alpha\n");
        EXPECT_EQ(read_file(local + "/z.txt"), "zulu\n");
        EXPECT_EQ(read_file(local + "/m/inside"), "keeps the directory\n");
        const std::string &words = c.to_log ? r.out : r.err;
        EXPECT_NE(words.find("(update result 14)"), std::string::npos) << r.describe();
        EXPECT_EQ(words.find("nothing was installed"), std::string::npos) << r.describe();
        if (c.to_log) {
            EXPECT_NE(r.out.find("installed a.txt (before the failure)"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("installed z.txt (before the failure)"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("before the failure 2 installed, 0 removed"), std::string::npos) << r.out;
        } else {
            EXPECT_NE(r.out.find("replaced  a.txt (before the failure)"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("installed z.txt (before the failure)"), std::string::npos) << r.out;
            EXPECT_NE(r.err.find("2 files were installed before the failure"), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.out.find("installed m"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("replaced  m"), std::string::npos) << r.out;
    }
}

// A disk that fills while a payload is unpacked is a write failure, not a
// damaged download; nothing is installed and nothing staged is left.
TEST_F(UpdateTest, FullDiskDuringUnpackingIsAWriteFailure)
{
    write_file(src + "/a.txt", "alpha\n");
    write_file(src + "/zeros.bin", std::string(4 * 1024 * 1024, '\0'));  // a small payload
    publish(src, "app");
    updtest::Nginx nginx(www);
    const auto r =
        tooltest::run_updctl_with_file_limit({"update", "--remote", nginx.url("/app/"), "--local", local}, 1024 * 1024);
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_NE(r.err.find("writing a local file failed (update result 15); nothing was installed"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("verification"), std::string::npos) << r.err;
    EXPECT_FALSE(path_exists(local + "/a.txt"));
    EXPECT_FALSE(path_exists(local + "/zeros.bin"));
    EXPECT_TRUE(leftovers().empty()) << tooltest::tree_listing(read_tree(local));
}

// Names come from the server's index; their C1 control characters (CSI,
// OSC as UTF-8, and a raw CSI byte) would steer a terminal. Every line that
// shows a name escapes them, on a terminal and off it.
TEST_F(UpdateTest, NamesFromTheIndexAreShownEscaped)
{
    const std::string names[] = {
        "csi\xc2\x9b"
        "2J.txt",
        "osc\xc2\x9d"
        "0;x.txt",
        "raw\x9b"
        "31m.txt"};
    const std::string shown[] = {"csi\\xc2\\x9b2J.txt", "osc\\xc2\\x9d0;x.txt", "raw\\x9b31m.txt"};
    for (const std::string &name : names) write_file(src + "/" + name, "content of " + name + "\n");
    publish(src, "app");
    updtest::Nginx nginx(www);
    const std::string state = dir.file("loop.state");
    const struct {
        const char *label;
        std::vector<std::string> args;
        bool terminal;
    } cases[] = {
        {"update", {"update", "--remote", nginx.url("/app/"), "--local", local}, false},
        {"update on a terminal", {"update", "--remote", nginx.url("/app/"), "--local", local}, true},
        {"loop on a terminal",
         {"loop", "--remote", nginx.url("/app/"), "--local", local, "--interval", "0", "--state", state, "--once"},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        for (const std::string &name : names) unlink((local + "/" + name).c_str());
        const auto r = c.terminal ? tooltest::run_updctl_on_terminal(c.args, 200) : run_updctl(c.args);
        ASSERT_EQ(r.status, 0) << r.describe();
        EXPECT_EQ(read_tree(local), read_tree(src));
        for (const char raw : {'\x9b', '\x9d'}) {
            EXPECT_EQ(r.out.find(raw), std::string::npos) << r.describe();
            EXPECT_EQ(r.err.find(raw), std::string::npos) << r.describe();
        }
        for (const std::string &text : shown) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
}

// One check or run at a time per directory: a second update of a directory
// whose run is under way (held back by a slow server), and a loop pass, say
// so and fail at once without touching anything.
TEST_F(UpdateTest, SecondUpdateOfABusyDirectoryIsTurnedAway)
{
    write_file(src + "/big.bin", updtest::random_bytes(2 * 1024 * 1024, 13));
    publish(src, "app");
    updtest::Nginx nginx(www, "limit_rate 64k;");
    tooltest::RunningTool first({"update", "--remote", nginx.url("/app/"), "--local", local});
    ASSERT_TRUE(wait_for_path(local + "/big.bin.gzip")) << first.out() << first.err();

    const std::string state = dir.file("loop.state");
    const struct {
        const char *label;
        std::vector<std::string> args;
        bool to_log;
    } cases[] = {
        {"update", {"update", "--remote", nginx.url("/app/"), "--local", local}, false},
        {"loop",
         {"loop", "--remote", nginx.url("/app/"), "--local", local, "--interval", "0", "--state", state, "--once"},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const auto r = run_updctl(c.args);
        EXPECT_EQ(r.status, 2) << r.describe();
        EXPECT_NE((c.to_log ? r.out : r.err).find("another update of " + local + "/ is running"), std::string::npos)
            << r.describe();
        EXPECT_TRUE(path_exists(local + "/big.bin.gzip")) << "the busy directory was touched";
    }
    // The loop keeps its busy outcome for "updctl status", but no check time:
    // it made no check.
    const std::string saved = updtest::read_or_empty(state);
    EXPECT_NE(saved.find(" busy\n"), std::string::npos) << saved;
    EXPECT_TRUE(saved.find("last_check_time") == std::string::npos ||
                saved.find("last_check_time 0\n") != std::string::npos)
        << "a loop that made no check saved a check time\n"
        << saved;
    EXPECT_EQ(count_lines_with(nginx.access_log(), "/app/versions.dat"), 1) << nginx.access_log();

    first.signal(SIGINT);
    ASSERT_TRUE(first.wait(5000)) << "still running 5 s after SIGINT\n" << first.out() << first.err();
    EXPECT_EQ(first.status(), 130) << first.out() << first.err();
}

// An index past the session's limit (64 MiB by default; here a sparse file
// of zeros) ends the check with a code of its own, which has its words.
TEST_F(UpdateTest, IndexPastTheLimitIsReportedAsTooLarge)
{
    const std::string index = www + "/app/versions.dat";
    write_file(index, "");
    ASSERT_EQ(truncate(index.c_str(), 64 * 1024 * 1024 + 1), 0);
    updtest::Nginx nginx(www);
    const auto r = update(nginx.url("/app/"));
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_NE(r.err.find("failed: a download was larger than allowed (update result 21)"), std::string::npos) << r.err;
    EXPECT_FALSE(path_exists(local + "/versions.dat"));
}

}  // namespace
