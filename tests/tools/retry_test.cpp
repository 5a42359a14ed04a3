// Transient failures retried by update and check: refused and cut
// connections and 503 from a scripted origin, 503 with Retry-After from
// nginx, and a tree republished between the check and the run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "support/servers.h"
#include "tool_fixture.h"
#include "tree_helpers.h"

using tooltest::count_lines_with;
using tooltest::read_tree;
using tooltest::run_updctl;
using updtest::path_exists;
using updtest::read_or_empty;
using updtest::write_file;

namespace {

// "/app/versions.dat" from "GET /app/versions.dat HTTP/1.1\r\n...".
std::string request_path(const std::string &request)
{
    const size_t start = request.find(' ');
    const size_t end = request.find(' ', start + 1);
    if (start == std::string::npos || end == std::string::npos) return std::string();
    return request.substr(start + 1, end - start - 1);
}

void send_file(updtest::PeerConnection &c, const std::string &path)
{
    if (!path_exists(path)) {
        c.send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    const std::string body = updtest::read_file(path);
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body);
}

// How the scripted origin answers one request.
enum class Answer { kServe, kClose, kCut, kUnavailable };

// An origin that serves `root` (files by their URL path), one request per
// connection, but answers the requests that `plan` picks otherwise; `plan`
// sees the path and how many requests for that path came before.
class FlakyOrigin {
public:
    using Plan = std::function<Answer(const std::string &path, int earlier)>;
    FlakyOrigin(std::string root, Plan plan)
        : m_root(std::move(root)), m_plan(std::move(plan)), m_peer([this](updtest::PeerConnection &c) { answer(c); })
    {
    }
    std::string url(const std::string &path) const { return m_peer.url(path); }
    int requests_for(const std::string &path) const
    {
        int n = 0;
        for (const std::string &request : m_peer.requests()) n += request_path(request) == path;
        return n;
    }

private:
    void answer(updtest::PeerConnection &c)
    {
        const std::string path = request_path(c.read_request());
        if (path.empty()) return;
        int earlier;
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            earlier = m_seen[path]++;
        }
        switch (m_plan(path, earlier)) {
        case Answer::kServe: send_file(c, m_root + path); break;
        case Answer::kClose: c.close(); break;
        case Answer::kCut:
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 20\r\nConnection: close\r\n\r\nstart");
            c.close();
            break;
        case Answer::kUnavailable:
            c.send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            break;
        }
    }

    std::string m_root;
    Plan m_plan;
    std::mutex m_mutex;
    std::map<std::string, int> m_seen;
    updtest::ScriptedPeer m_peer;  // last: its threads use the members above
};

int count_of(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class RetryTest : public tooltest::ToolTest {
protected:
    void SetUp() override
    {
        write_file(src + "/a.txt", "alpha\n");
        write_file(src + "/sub/b.txt", "beta\n");
        publish(src, "app");
    }
};

// Each failure is retried; the whole update is repeated (the index is asked
// again after a payload failed), and the tree ends installed.
TEST_F(RetryTest, TransientFailuresAreRetriedUntilTheUpdateSucceeds)
{
    const std::string index = "/app/versions.dat", payload = "/app/kiv/a.txt.gzip";
    const struct {
        const char *label;
        std::string path;  // the path that fails
        Answer answer;
        int failures;  // of its first requests
        const char *reason;
    } cases[] = {
        {"index connection closed twice", index, Answer::kClose, 2, "receiv"},
        {"index answered 503 twice", index, Answer::kUnavailable, 2, "status"},
        {"payload cut once", payload, Answer::kCut, 1, "receiv"},
        {"payload answered 503 once", payload, Answer::kUnavailable, 1, "status"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        updtest::TempDir fresh;
        FlakyOrigin origin(www, [&](const std::string &path, int earlier) {
            return path == c.path && earlier < c.failures ? c.answer : Answer::kServe;
        });
        const auto r = run_updctl({"update", "--remote", origin.url("/app/"), "--local", fresh.file("local")});
        ASSERT_EQ(r.status, 0) << r.describe();
        EXPECT_EQ(read_tree(fresh.file("local")), read_tree(src));
        EXPECT_EQ(count_of(r.err, "updctl update: retrying in "), c.failures) << r.err;
        for (int attempt = 2; attempt <= c.failures + 1; ++attempt)
            EXPECT_NE(r.err.find("(attempt " + std::to_string(attempt) + " of 4): "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(origin.requests_for(index), c.failures + 1) << "the whole update is repeated";
    }
}

// --retry N makes N retries and no more; 0 none. Non-transient failures
// (404) are not retried at all.  check retries as update does.
TEST_F(RetryTest, RetriesStopAtTheirNumber)
{
    const struct {
        const char *command;
        std::vector<std::string> retry;
        Answer answer;
        int requests;
    } cases[] = {
        {"update", {"--retry", "0"}, Answer::kClose, 1},
        {"update", {"--retry=1"}, Answer::kUnavailable, 2},
        {"check", {"--retry", "2"}, Answer::kClose, 3},
        {"update", {}, Answer::kServe, 1},  // 404: the index is missing
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + testing::PrintToString(c.retry));
        updtest::TempDir fresh;
        FlakyOrigin origin(fresh.file("nothing"), [&](const std::string &, int) { return c.answer; });
        std::vector<std::string> args{c.command, "--remote", origin.url("/app/"), "--local", fresh.file("local")};
        args.insert(args.end(), c.retry.begin(), c.retry.end());
        const auto r = run_updctl(args);
        EXPECT_EQ(r.status, 2) << r.describe();
        EXPECT_EQ(origin.requests_for("/app/versions.dat"), c.requests) << r.describe();
        EXPECT_EQ(count_of(r.err, "retrying in "), c.requests - 1) << r.err;
        EXPECT_NE(r.err.find("check of " + origin.url("/app/versions.dat") + " failed"), std::string::npos) << r.err;
    }
}

// nginx answers 503 with Retry-After while a flag file exists: the retry
// waits what the server asked (at least), then succeeds; a Retry-After
// past the longest wait ends the update at once.
TEST_F(RetryTest, RetryAfterIsHonoured)
{
    const std::string flag = dir.file("unavailable");
    for (const int seconds : {2, 3600}) {
        SCOPED_TRACE(seconds);
        const std::string target = dir.file("local-" + std::to_string(seconds));
        write_file(flag, "");
        updtest::Nginx nginx(www, "location = /app/versions.dat { if (-f " + flag + ") { add_header Retry-After " +
                                      std::to_string(seconds) + " always; return 503; } }");
        const auto started = std::chrono::steady_clock::now();
        tooltest::RunningTool tool({"update", "--remote", nginx.url("/app/"), "--local", target});
        ASSERT_NE(nginx.wait_access_log("\" 503 ", 30000).find("/app/versions.dat"), std::string::npos)
            << nginx.access_log();
        unlink(flag.c_str());
        ASSERT_TRUE(tool.wait(60000)) << tool.out() << tool.err();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (seconds == 2) {
            EXPECT_EQ(tool.status(), 0) << tool.out() << tool.err();
            EXPECT_NE(tool.err().find("updctl update: retrying in 2.0 s (attempt 2 of 4): "), std::string::npos)
                << tool.err();
            EXPECT_GE(elapsed, 2.0);
            EXPECT_EQ(read_tree(target), read_tree(src));
        } else {
            EXPECT_EQ(tool.status(), 2) << tool.out() << tool.err();
            EXPECT_NE(tool.err().find("not retrying: the server asked to wait 3600 s"), std::string::npos)
                << tool.err();
            EXPECT_EQ(count_lines_with(nginx.access_log(), "/app/versions.dat"), 1) << nginx.access_log();
            EXPECT_FALSE(path_exists(target + "/a.txt"));
        }
    }
}

// The publisher replaced the tree between the index and the payloads: the
// payload does not match the index that was read.  One fresh check and one
// more run heal it; when the next run does not match either, the update
// fails and installs nothing.
TEST_F(RetryTest, ATreeRepublishedDuringTheUpdateIsCheckedOnceMore)
{
    const std::string old_www = dir.file("old-www");
    write_file(src + "/a.txt", "alpha, first edition\n");
    ASSERT_EQ(run_updctl({"publish", src, old_www + "/app"}).status, 0);
    write_file(src + "/a.txt", "alpha, second edition\n");
    publish(src, "app");
    const std::string again =
        "updctl update: a file did not match its index; checking again (the tree may have "
        "been republished)\n";
    const struct {
        const char *label;
        int old_indexes;  // requests of the index answered from the old tree
        int status;
    } cases[] = {
        {"republished once", 1, 0},
        {"the index never matches", 1000, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        updtest::TempDir fresh;
        const std::string target = fresh.file("local");
        // The index from the old tree for the first requests, payloads from
        // the new one.
        updtest::ScriptedPeer origin([&, served = std::make_shared<std::atomic<int>>(0)](updtest::PeerConnection &p) {
            const std::string path = request_path(p.read_request());
            if (path.empty()) return;
            const bool old_index = path == "/app/versions.dat" && (*served)++ < c.old_indexes;
            send_file(p, (old_index ? old_www : www) + path);
        });
        const auto r = run_updctl({"update", "--remote", origin.url("/app/"), "--local", target});
        EXPECT_EQ(r.status, c.status) << r.describe();
        EXPECT_EQ(count_of(r.err, again), 1) << r.err;
        EXPECT_EQ(r.err.find("retrying in"), std::string::npos) << "counted as a retry\n" << r.err;
        if (c.status == 0) {
            EXPECT_EQ(read_tree(target), read_tree(src));
        } else {
            EXPECT_NE(r.err.find("(update result 2); nothing was installed"), std::string::npos) << r.err;
            EXPECT_FALSE(path_exists(target + "/a.txt"));
        }
    }
}

}  // namespace
