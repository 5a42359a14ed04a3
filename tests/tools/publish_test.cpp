// updctl publish: the server tree it writes, checked byte by byte and by
// updating a local directory from it through the library and nginx.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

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

// Name and digest of every file under `root`: a compact tree to compare.
std::map<std::string, std::string> tree_digests(const std::string &root)
{
    std::map<std::string, std::string> digests;
    for (const auto &entry : read_tree(root)) digests[entry.first] = md5_hex(entry.second);
    return digests;
}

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
    EXPECT_EQ(update(nginx).status, 0);  // already up to date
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

// The whole of a publication: its index holds a '+' line for every file of
// `sources` and a '-' line for every one of `removed`, sorted by name, and
// beside it lies exactly one payload per source file, holding that file.
void expect_publication(const std::string &out, const std::map<std::string, std::string> &sources,
                        const std::map<std::string, std::string> &removed)
{
    std::map<std::string, std::string> lines;
    for (const auto &entry : sources) lines[entry.first] = index_line('+', entry.second, entry.first);
    for (const auto &entry : removed) lines[entry.first] = index_line('-', entry.second, entry.first);
    std::string expected_index;
    for (const auto &entry : lines) expected_index += entry.second;
    auto published = read_tree(out);
    EXPECT_EQ(published["versions.dat"], expected_index);
    published.erase("versions.dat");
    std::map<std::string, std::string> payloads;
    for (const auto &entry : published) payloads[entry.first] = tooltest::gunzip(entry.second);
    std::map<std::string, std::string> expected_payloads;
    for (const auto &entry : sources) expected_payloads["kiv/" + entry.first + ".gzip"] = entry.second;
    EXPECT_EQ(payloads, expected_payloads) << tooltest::tree_listing(published);
}

// Names whose payloads or work names lie side by side: X and X.gzip (kiv/X.gzip
// and kiv/X.gzip.gzip), a and a.updpnd, and file names as long as a client
// can stage. Each publication lists and holds exactly its own files.
TEST_F(PublishTest, NeighbouringNamesKeepTheirOwnPayloadsAcrossPublications)
{
    const std::string longest(248, 'l');
    const std::string nested = "d/" + std::string(245, 'n');
    const std::map<std::string, std::string> first = {
        {"X", "the file\n"},          {"X.gzip", "its neighbour\n"}, {"a", "plain\n"},
        {"a.updpnd", "not staged\n"}, {longest, "longest name\n"},   {nested, "nested long name\n"},
    };
    struct Step {
        const char *label;
        std::vector<std::string> drop;               // removed from the tree
        std::map<std::string, std::string> put;      // written (new or changed)
        std::map<std::string, std::string> removed;  // the '-' lines the index holds then
    };
    const std::vector<Step> steps = {
        {"first", {}, first, {}},
        {"X removed", {"X"}, {}, {{"X", "the file\n"}}},
        {"X back, X.gzip removed", {"X.gzip"}, {{"X", "the file again\n"}}, {{"X.gzip", "its neighbour\n"}}},
        {"a.updpnd removed, a changed",
         {"a.updpnd"},
         {{"a", "changed\n"}},
         {{"X.gzip", "its neighbour\n"}, {"a.updpnd", "not staged\n"}}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.label);
        for (const std::string &name : step.drop) ASSERT_EQ(unlink((src + "/" + name).c_str()), 0) << name;
        for (const auto &entry : step.put) write_file(src + "/" + entry.first, entry.second);
        const auto r = publish();
        ASSERT_EQ(r.status, 0) << r.describe();
        expect_publication(out, read_tree(src), step.removed);
    }
}

// The same neighbours reach a client intact through nginx and update.
TEST_F(PublishTest, NeighbouringNamesAreInstalledIntact)
{
    write_file(src + "/X", "the file\n");
    // A gzip stream of its own, as a payload of X would be.
    write_file(src + "/X.gzip", updtest::gzip_bytes("not the payload of X\n"));
    write_file(src + "/a", "plain\n");
    write_file(src + "/a.updpnd", "not staged\n");
    write_file(src + "/" + std::string(248, 'l'), "longest name\n");
    ASSERT_EQ(publish().status, 0);
    updtest::Nginx nginx(www);
    const auto r = update(nginx);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(tree_digests(local), tree_digests(src)) << tooltest::tree_listing(read_tree(local));

    write_file(src + "/X", "the file, changed\n");
    write_file(src + "/a.updpnd", "changed too\n");
    ASSERT_EQ(publish().status, 0);
    const auto again = update(nginx);
    ASSERT_EQ(again.status, 0) << again.describe();
    EXPECT_EQ(tree_digests(local), tree_digests(src)) << tooltest::tree_listing(read_tree(local));
}

// updctl with a limit on the size of every file it writes (RLIMIT_FSIZE,
// SIGXFSZ ignored): a write past it fails with EFBIG, as on a full disk.
tooltest::ToolResult run_with_file_size_limit(const std::vector<std::string> &args, rlim_t bytes)
{
    updtest::TempDir io;
    const std::string out_path = io.file("out"), err_path = io.file("err");
    std::vector<std::string> words{UPDCTL_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    tooltest::ToolResult result;
    if (out_fd < 0 || err_fd < 0) {
        result.err = "cannot create the output files of updctl";
        return result;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const struct rlimit limit = {bytes, bytes};
        signal(SIGXFSZ, SIG_IGN);
        if (dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_fd);
    close(err_fd);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        result.err = "cannot run updctl";
        return result;
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

// Sets the immutable flag of a file, which even root can neither replace
// nor remove, and clears it again when it goes.
class ImmutableFile {
public:
    ImmutableFile() = default;
    ImmutableFile(const ImmutableFile &) = delete;
    ImmutableFile &operator=(const ImmutableFile &) = delete;
    ~ImmutableFile()
    {
        std::string ignored;
        if (!m_path.empty()) change(false, ignored);
    }
    // Empty when it worked, otherwise why not.
    std::string set(const std::string &path)
    {
        std::string why;
        if (change_path(path, true, why)) m_path = path;
        return why;
    }

private:
    bool change(bool on, std::string &why) { return change_path(m_path, on, why); }
    static bool change_path(const std::string &path, bool on, std::string &why)
    {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        const bool ok =
            fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
            (flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        if (!ok) why = "cannot change the immutable flag of " + path + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return ok;
    }
    std::string m_path;
};

// A publication that fails once it has started writing leaves the earlier
// publication exactly as it was: no new payload beside the old index, and
// no temporary file. Writes fail through a file size limit, renames
// through an immutable file in the way (the payloads renamed before it are
// put back).
TEST_F(PublishTest, FailureWhileWritingLeavesTheEarlierPublicationWhole)
{
    struct FailureCase {
        const char *label;
        std::function<void(const std::string &root, int version)> write_tree;
        rlim_t limit;           // allows the small payloads, not the big file / index; 0: none
        std::string immutable;  // relative to OUT_DIR
        std::string error;
    };
    // a and b change, c is new: one replaced payload is renamed before b's,
    // and all of them before the index.
    const auto three_files = [](const std::string &root, int version) {
        write_file(root + "/a", "a, version " + std::to_string(version) + "\n");
        write_file(root + "/b", "b, version " + std::to_string(version) + "\n");
        if (version == 2) write_file(root + "/c", "new\n");
    };
    const std::vector<FailureCase> cases = {
        {"a payload does not fit",
         [](const std::string &root, int version) {
             write_file(root + "/a", "small, version " + std::to_string(version) + "\n");
             write_file(root + "/big", updtest::random_bytes(200000, static_cast<unsigned>(version)));
         },
         100000, "", "File too large"},
        {"the index does not fit",
         [](const std::string &root, int version) {
             for (int i = 0; i < 20; ++i)
                 write_file(root + "/n/" + std::string(200, 'f') + std::to_string(i),
                            "version " + std::to_string(version) + "\n");
         },
         4096, "", "File too large"},
        {"a payload cannot be replaced", three_files, 0, "kiv/b.gzip", "Operation not permitted"},
        {"the index cannot be replaced", three_files, 0, "versions.dat", "Operation not permitted"},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.label);
        updtest::TempDir tree;
        const std::string case_src = tree.file("src");
        const std::string case_out = tree.file("out");
        c.write_tree(case_src, 1);
        const auto first = run_updctl({"publish", case_src, case_out});
        ASSERT_EQ(first.status, 0) << first.describe();
        const auto before = tree_digests(case_out);

        c.write_tree(case_src, 2);
        ImmutableFile in_the_way;
        if (!c.immutable.empty()) {
            const std::string why = in_the_way.set(case_out + "/" + c.immutable);
            ASSERT_EQ(why, "");
        }
        const std::vector<std::string> args{"publish", case_src, case_out};
        const auto r = c.limit ? run_with_file_size_limit(args, c.limit) : run_updctl(args);
        EXPECT_EQ(r.status, 2) << r.describe();
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the earlier publication is unchanged"), std::string::npos) << r.err;
        EXPECT_EQ(tree_digests(case_out), before);
    }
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
        {"stand-in suffix", "sub/file.kivpnd", "x", "sub/file.kivpnd"},
        {"index name", "versions.dat", "x", "versions.dat"},
        {"index name as a directory", "versions.dat/x", "x", "versions.dat/x"},
        {"work record", ".updwork", "x", ".updwork"},
        {"work record as a directory", ".updwork/x", "x", ".updwork/x"},
        {"payload directory beside its file", "readme.txt.gzip/inner", "x", "readme.txt"},
        {"too long", "d/" + std::string(255, 'l'), "x", "d/" + std::string(255, 'l')},
        // NAME.updpnd must fit the 255 bytes of a file name on the client.
        {"file name 249 bytes", "d/" + std::string(249, 'l'), "x", "d/" + std::string(249, 'l')},
        {"file name 255 bytes", std::string(255, 'l'), "x", std::string(255, 'l')},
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
