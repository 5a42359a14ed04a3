// updctl check: what an update would fetch, replace and remove, listed
// without changing the local tree; its exit statuses.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "support/servers.h"
#include "tool_fixture.h"
#include "tree_helpers.h"

using tooltest::read_tree;
using tooltest::run_updctl;
using updtest::path_exists;
using updtest::write_file;

namespace {

// Every entry under `root`: files with size, mtime and content, other
// entries by kind (a directory's own times change with any name made and
// removed in it, so only its presence is compared).
std::map<std::string, std::string> snapshot(const std::string &root, const std::string &prefix = "")
{
    std::map<std::string, std::string> entries;
    DIR *dir = opendir((root + "/" + prefix).c_str());
    if (!dir) return entries;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string relative = prefix + name;
        struct stat info;
        if (lstat((root + "/" + relative).c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            entries[relative + "/"] = "dir";
            for (const auto &inner : snapshot(root, relative + "/")) entries.insert(inner);
        } else {
            entries[relative] = std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
                                std::to_string(info.st_mtim.tv_nsec) + " " +
                                updtest::read_or_empty(root + "/" + relative);
        }
    }
    closedir(dir);
    return entries;
}

std::string listing(const std::map<std::string, std::string> &entries)
{
    std::string text;
    for (const auto &entry : entries) text += entry.first + "\n";
    return text;
}

class CheckTest : public tooltest::ToolTest {
protected:
    tooltest::ToolResult check(const std::string &remote, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args{"check", "--remote", remote, "--local", local};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_updctl(args);
    }
};

// A tree with a file to fetch, one to replace and one to remove: each
// listed, the summary counted, nothing changed; the update that follows
// does what was listed, and a check after it finds nothing.
TEST_F(CheckTest, ListsWhatAnUpdateWouldDoAndChangesNothing)
{
    write_file(src + "/keep.txt", "kept\n");
    write_file(src + "/old.txt", "old\n");
    write_file(src + "/sub/gone.txt", "to be removed\n");
    publish(src, "app");
    updtest::Nginx nginx(www);
    ASSERT_EQ(update(nginx.url("/app/")).status, 0);
    write_file(src + "/old.txt", "new content\n");
    write_file(src + "/sub/new.txt", "new file\n");
    ASSERT_EQ(unlink((src + "/sub/gone.txt").c_str()), 0);
    publish(src, "app");

    const auto before = snapshot(local);
    const int payloads = tooltest::count_lines_with(nginx.access_log(), "/kiv/");
    for (const std::vector<std::string> &extra : {std::vector<std::string>{}, {"--exit-code"}}) {
        SCOPED_TRACE(testing::PrintToString(extra));
        const auto r = check(nginx.url("/app/"), extra);
        EXPECT_EQ(r.status, 0) << r.describe();
        EXPECT_NE(r.out.find("checking " + nginx.url("/app/versions.dat") + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("would replace old.txt\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("would fetch sub/new.txt\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("would remove sub/gone.txt\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("keep.txt"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("would fetch 1, replace 1, remove 1\n"), std::string::npos) << r.out;
        EXPECT_EQ(snapshot(local), before) << listing(snapshot(local));
    }
    EXPECT_EQ(tooltest::count_lines_with(nginx.access_log(), "/kiv/"), payloads) << "a check fetched a payload";

    ASSERT_EQ(update(nginx.url("/app/")).status, 0);
    EXPECT_EQ(read_tree(local), read_tree(src));
    const struct {
        std::vector<std::string> extra;
        int status;
    } up_to_date[] = {{{}, 0}, {{"--exit-code"}, 1}};
    for (const auto &c : up_to_date) {
        const auto r = check(nginx.url("/app/"), c.extra);
        EXPECT_EQ(r.status, c.status) << r.describe();
        EXPECT_NE(r.out.find("up to date\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("would "), std::string::npos) << r.out;
    }
}

// A check that fails, or finds the local directory missing, leaves no
// trace: not the partial index that a cut download leaves, not a
// directory made for it.
TEST_F(CheckTest, AFailedCheckLeavesNoTrace)
{
    write_file(src + "/a.txt", "alpha\n");
    publish(src, "app");
    updtest::ScriptedPeer cut([](updtest::PeerConnection &c) {
        if (c.read_request().empty()) return;
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\nd41d8cd98f00b204e9800998ecf8427e ");
    });
    write_file(local + "/mine.txt", "the user's\n");
    const auto before = snapshot(local);
    const auto r = check(cut.url("/app/"), {"--retry", "0"});
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_EQ(snapshot(local), before) << listing(snapshot(local));

    updtest::Nginx nginx(www);
    const std::string missing = dir.file("missing/deeper");
    const auto fresh = run_updctl(
        {"check", "--remote", nginx.url("/app/"), "--local", missing, "--location", "one", "--location", "two"});
    EXPECT_EQ(fresh.status, 2) << fresh.describe();  // the locations have no index at the server
    EXPECT_FALSE(path_exists(dir.file("missing"))) << listing(snapshot(dir.file("")));
    const auto listed = run_updctl({"check", "--remote", nginx.url("/app/"), "--local", missing});
    EXPECT_EQ(listed.status, 0) << listed.describe();
    EXPECT_NE(listed.out.find("would fetch a.txt\n"), std::string::npos) << listed.out;
    EXPECT_FALSE(path_exists(dir.file("missing"))) << listing(snapshot(dir.file("")));
}

TEST_F(CheckTest, WrongUsageIsReported)
{
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"check", "--local", "x"}, "--remote URL is required"},
        {{"check", "--remote", "http://h/", "--local", "x", "--retry", "many"}, "--retry"},
        {{"check", "--remote", "http://h/", "--local", "x", "--wait=soon"}, "--wait"},
        {{"check", "--remote", "http://h/", "--local", "x", "extra"}, "unexpected argument 'extra'"},
    };
    for (const auto &c : cases) {
        const auto r = run_updctl(c.args);
        EXPECT_EQ(r.status, 64) << r.describe();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
