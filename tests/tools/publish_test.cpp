// updctl publish: the server tree it writes, checked byte by byte and by
// updating a local directory from it through the library and nginx.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/servers.h"
#include "tool_fixture.h"
#include "tree_helpers.h"

using tooltest::read_tree;
using tooltest::run_updctl;
using updtest::md5_hex;
using updtest::read_file;
using updtest::write_file;

namespace {

// Publishes into www/app and updates from there; its publish and update
// take the place of the fixture's.
class PublishTest : public tooltest::ToolTest {
protected:
    std::string out = www + "/app";

    void write_sample()
    {
        write_file(src + "/readme.txt", "hello, world\n");
        write_file(src + "/bin/tool", updtest::random_bytes(150000, 1));
        write_file(src + "/share/doc/deep/notes.txt", std::string(5000, 'n'));
        write_file(src + "/a.txt", "sorted before the directories\n");
    }

    tooltest::ToolResult publish(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args{"publish", src, out};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_updctl(args);
    }

    tooltest::ToolResult update(const updtest::Nginx &nginx) { return ToolTest::update(nginx.url("/app/")); }
};

std::string index_line(char action, const std::string &content, const std::string &name)
{
    return std::string(1, action) + " " + md5_hex(content) + " " + name + " " + std::to_string(content.size()) + "\n";
}

TEST_F(PublishTest, WritesSortedIndexAndGzipPayloadsOfEveryFile)
{
    write_sample();
    const auto r = publish();
    ASSERT_EQ(r.status, 0) << r.describe();

    const auto sources = read_tree(src);
    std::string expected;
    for (const auto &entry : sources) expected += index_line('+', entry.second, entry.first);
    EXPECT_EQ(read_file(out + "/versions.dat"), expected);

    // Exactly the index and one payload per file: no temporary files left.
    std::map<std::string, std::string> expected_tree;
    for (const auto &entry : sources) expected_tree["kiv/" + entry.first + ".gzip"] = "";
    expected_tree["versions.dat"] = "";
    const auto published = read_tree(out);
    ASSERT_EQ(published.size(), expected_tree.size()) << tooltest::tree_listing(published);
    for (const auto &entry : sources) {
        const std::string payload = published.at("kiv/" + entry.first + ".gzip");
        EXPECT_EQ(tooltest::gunzip(payload), entry.second) << entry.first;
        // gzip magic, deflate, no flags, modification time 0.
        ASSERT_GE(payload.size(), 10u);
        EXPECT_EQ(payload.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8)) << entry.first;
    }
}

TEST_F(PublishTest, PublishedTreeRoundTripsThroughUpdate)
{
    write_sample();
    ASSERT_EQ(publish().status, 0);
    updtest::Nginx nginx(www);
    const auto r = update(nginx);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(read_tree(local), read_tree(src)) << tooltest::tree_listing(read_tree(local));
}

TEST_F(PublishTest, RepublishingGivesIdenticalBytes)
{
    write_sample();
    ASSERT_EQ(publish().status, 0);
    const auto first = read_tree(out);

    // Again into the same directory: nothing changes.
    const auto again = publish();
    ASSERT_EQ(again.status, 0) << again.describe();
    EXPECT_EQ(read_tree(out), first);
    EXPECT_NE(again.out.find("0 compressed, 4 unchanged"), std::string::npos) << again.out;

    // Into a fresh directory: the same bytes, payloads included.
    const std::string other = dir.file("other");
    const auto fresh = run_updctl({"publish", src, other});
    ASSERT_EQ(fresh.status, 0) << fresh.describe();
    EXPECT_EQ(read_tree(other), first);
}

TEST_F(PublishTest, ChangedFileIsCompressedAgainAndReplacedOnUpdate)
{
    write_sample();
    ASSERT_EQ(publish().status, 0);
    updtest::Nginx nginx(www);
    ASSERT_EQ(update(nginx).status, 0);

    write_file(src + "/bin/tool", "a new tool\n");
    const auto r = publish();
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_NE(r.out.find("changed  bin/tool"), std::string::npos) << r.out;
    EXPECT_EQ(tooltest::gunzip(read_file(out + "/kiv/bin/tool.gzip")), "a new tool\n");

    const auto u = update(nginx);
    ASSERT_EQ(u.status, 0) << u.describe();
    EXPECT_NE(u.out.find("replaced  bin/tool"), std::string::npos) << u.out;
    EXPECT_EQ(read_tree(local), read_tree(src));
}

TEST_F(PublishTest, RemovedFileGetsMinusLineAndIsDeletedOnUpdate)
{
    write_sample();
    ASSERT_EQ(publish().status, 0);
    updtest::Nginx nginx(www);
    ASSERT_EQ(update(nginx).status, 0);
    ASSERT_TRUE(updtest::path_exists(local + "/share/doc/deep/notes.txt"));

    const std::string notes = read_file(src + "/share/doc/deep/notes.txt");
    ASSERT_EQ(unlink((src + "/share/doc/deep/notes.txt").c_str()), 0);
    const auto r = publish();
    ASSERT_EQ(r.status, 0) << r.describe();
    const std::string index = read_file(out + "/versions.dat");
    EXPECT_NE(index.find(index_line('-', notes, "share/doc/deep/notes.txt")), std::string::npos) << index;
    EXPECT_FALSE(updtest::path_exists(out + "/kiv/share/doc/deep/notes.txt.gzip"))
        << "the payload of a removed file stays on the server";

    const auto u = update(nginx);
    ASSERT_EQ(u.status, 0) << u.describe();
    EXPECT_NE(u.out.find("removed   share/doc/deep/notes.txt"), std::string::npos) << u.out;
    EXPECT_FALSE(updtest::path_exists(local + "/share/doc/deep/notes.txt"));
    EXPECT_EQ(read_tree(local), read_tree(src));

    // The '-' line stays on later publications, for clients that skipped one.
    ASSERT_EQ(publish().status, 0);
    EXPECT_EQ(read_file(out + "/versions.dat"), index);
    EXPECT_EQ(update(nginx).status, 1);
}

TEST_F(PublishTest, PreviousIndexGivesMinusLinesInFreshOutput)
{
    write_sample();
    ASSERT_EQ(publish().status, 0);
    const std::string old_index = dir.file("old-versions.dat");
    write_file(old_index, read_file(out + "/versions.dat"));
    const std::string readme = read_file(src + "/readme.txt");
    ASSERT_EQ(unlink((src + "/readme.txt").c_str()), 0);

    const std::string fresh = dir.file("fresh");
    const auto r = run_updctl({"publish", src, fresh, "--previous", old_index});
    ASSERT_EQ(r.status, 0) << r.describe();
    const std::string index = read_file(fresh + "/versions.dat");
    EXPECT_NE(index.find(index_line('-', readme, "readme.txt")), std::string::npos) << index;
    EXPECT_NE(index.find(index_line('+', read_file(src + "/a.txt"), "a.txt")), std::string::npos) << index;
}

struct RefusedCase {
    const char *label;
    std::string name;  // relative to SRC_DIR
    std::string content;
    std::string shown;  // how the message names it
};

TEST_F(PublishTest, RefusedNamesAreReportedAndNothingIsWritten)
{
    const std::vector<RefusedCase> cases = {
        {"space", "with space.txt", "x", "with space.txt"},
        {"tab", "tab\tname", "x", "tab\\x09name"},
        {"control", "bell\x07name", "x", "bell\\x07name"},
        {"backslash", "back\\slash", "x", "back\\x5cslash"},
        {"percent", "100%.txt", "x", "100%.txt"},
        {"question", "what?.txt", "x", "what?.txt"},
        {"hash", "issue#1", "x", "issue#1"},
        {"staged suffix", "sub/file.updpnd", "x", "sub/file.updpnd"},
        {"index name", "versions.dat", "x", "versions.dat"},
        {"download name", "readme.txt.gzip", "x", "readme.txt.gzip"},
        {"too long", "d/" + std::string(255, 'l'), "x", "d/" + std::string(255, 'l')},
        {"empty file", "sub/empty", "", "sub/empty"},
    };
    for (const RefusedCase &c : cases) {
        SCOPED_TRACE(c.label);
        updtest::TempDir tree;
        const std::string case_src = tree.file("src");
        const std::string case_out = tree.file("out");
        write_file(case_src + "/readme.txt", "fine\n");
        write_file(case_src + "/" + c.name, c.content);
        const auto r = run_updctl({"publish", case_src, case_out});
        EXPECT_EQ(r.status, 2) << r.describe();
        EXPECT_NE(r.err.find("refusing " + case_src + "/" + c.shown + ":"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
        EXPECT_FALSE(updtest::path_exists(case_out)) << "output written for a refused tree";
    }
}

TEST_F(PublishTest, FileTooLargeForTheIndexIsRefused)
{
    write_sample();
    // A sparse file one byte past what 32 bits describe; nothing is read.
    const std::string huge = src + "/huge.img";
    const int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(4294967296LL)), 0);
    close(fd);
    const auto r = publish();
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_NE(r.err.find("refusing " + huge + ": the file has 4294967296 bytes"), std::string::npos) << r.err;
    EXPECT_FALSE(updtest::path_exists(out));
}

TEST_F(PublishTest, RefusalLeavesAnEarlierPublicationUntouched)
{
    write_sample();
    ASSERT_EQ(publish().status, 0);
    const auto before = read_tree(out);
    write_file(src + "/bad name", "x");
    write_file(src + "/readme.txt", "changed\n");
    const auto r = publish();
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_EQ(read_tree(out), before);
}

TEST_F(PublishTest, SymbolicLinksAreSkippedWithAWarning)
{
    write_sample();
    ASSERT_EQ(symlink("readme.txt", (src + "/link.txt").c_str()), 0);
    ASSERT_EQ(symlink("/", (src + "/root").c_str()), 0);
    const auto r = publish();
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_NE(r.err.find("skipping the symbolic link link.txt"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("skipping the symbolic link root"), std::string::npos) << r.err;
    const std::string index = read_file(out + "/versions.dat");
    EXPECT_EQ(index.find("link.txt"), std::string::npos) << index;
    EXPECT_EQ(index.find(" root"), std::string::npos) << index;
}

TEST_F(PublishTest, OutputDirectoryInsideTheSourceIsNotPublished)
{
    write_sample();
    const std::string inside = src + "/public";
    ASSERT_EQ(run_updctl({"publish", src, inside}).status, 0);
    const auto r = run_updctl({"publish", src, inside});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(read_file(inside + "/versions.dat").find("public/"), std::string::npos);
}

}  // namespace
