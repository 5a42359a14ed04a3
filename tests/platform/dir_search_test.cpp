// Directory search, plain and extended, against real directories, links and
// this process's own /proc entry.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform_fixture.h"
#include "upd/platform.h"

namespace {

using upd_test::TempDir;
using Names = std::multiset<std::string>;

// All names a plain search reports, in a multiset (stream order is the
// system's); *started tells whether the start answered 1.
Names plain_search(const std::string &pattern, bool *started = nullptr)
{
    Names names;
    char name[256];
    // A marker that is never dereferenced: if it is unchanged after a failed start, the call did
    // not touch the handle place.
    SysFsFindRecord *handle = reinterpret_cast<SysFsFindRecord *>(0x1);
    int ok = SysFsFindFirst(pattern.c_str(), name, sizeof name, &handle);
    if (started) *started = ok == 1;
    if (!ok) {
        EXPECT_EQ(handle, reinterpret_cast<SysFsFindRecord *>(0x1)) << "no handle on failure";
        return names;
    }
    // The start already delivers the first match, so the name is recorded before SysFsFindNext()
    // is asked for another.
    do {
        names.insert(name);
        EXPECT_EQ(SysFsFindIsDir(handle), 0) << "a plain search examines nothing";
        EXPECT_EQ(SysFsFindIsFile(handle), 0);
    } while (SysFsFindNext(name, sizeof name, handle));
    // Reaching the end does not release the handle. It can still be asked, and it stays open until
    // SysFsFindClose().
    EXPECT_EQ(SysFsFindNext(name, sizeof name, handle), 0) << "stays exhausted";
    SysFsFindClose(handle);
    return names;
}

// The same through the extended search, with the kind of every entry.
Names extended_search(const std::string &pattern, std::vector<std::pair<std::string, int>> *kinds = nullptr,
                      bool *started = nullptr)
{
    Names names;
    char name[256];
    SysFsFindRecord *handle = reinterpret_cast<SysFsFindRecord *>(0x1);
    // 9 and -5 are values the search does not report, so they show whether a call wrote to its
    // places. The size is expected to come back as zero for every entry, while the kind may stay
    // at -5.
    SysSize64 size = {9, 9};
    int kind = -5;
    int ok = SysFsFindFirstEx(pattern.c_str(), name, sizeof name, &handle, &size, &kind);
    if (started) *started = ok == 1;
    if (!ok) {
        EXPECT_EQ(handle, reinterpret_cast<SysFsFindRecord *>(0x1)) << "no handle on failure";
        return names;
    }
    do {
        names.insert(name);
        EXPECT_EQ(size.high, 0u);
        EXPECT_EQ(size.low, 0u);
        // The handle and the kind must agree. For an entry that is neither directory nor regular
        // file, kind is still -5 and both questions answer 0.
        EXPECT_EQ(SysFsFindIsDir(handle), kind == SYSFS_KIND_DIR ? 1 : 0) << name;
        EXPECT_EQ(SysFsFindIsFile(handle), kind == SYSFS_KIND_FILE ? 1 : 0) << name;
        if (kinds) kinds->emplace_back(name, kind);
        // Without this reset, an entry whose kind is not written would seem to have the kind of
        // the entry before it.
        size = {9, 9};
        kind = -5;
    } while (SysFsFindNextEx(name, sizeof name, handle, &size, &kind));
    SysFsFindClose(handle);
    return names;
}

// One directory holding each sort of entry the search tells apart: regular files, a directory,
// links to both, and a fifo. The link targets are relative, so they resolve inside dir_.
class DirSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.ok());
        for (const char *f : {"a.txt", "b.txt", "c.log", ".hidden.txt", "back\\slash", "star*name"})
            ASSERT_TRUE(upd_test::write_file(at(f), "x"));
        ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
        ASSERT_TRUE(upd_test::write_file(at("sub/inner.txt"), "x"));
        ASSERT_EQ(symlink("sub", at("link").c_str()), 0);
        ASSERT_EQ(symlink("a.txt", at("flink").c_str()), 0);
        ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
    }
    std::string at(const std::string &name) const { return dir_ / name; }
    // An empty pattern leaves a path that ends in a slash, which is how the table asks for a
    // directory with no pattern at all.
    std::string pat(const std::string &name_pattern) const { return dir_.path() + "/" + name_pattern; }
    // Must be kept in step with SetUp(). It includes "." and "..", which the search reports too,
    // but not sub/inner.txt, because a search does not descend.
    static Names all_entries()
    {
        return {".",           "..",        "a.txt", "b.txt", "c.log", ".hidden.txt",
                "back\\slash", "star*name", "sub",   "link",  "flink", "fifo"};
    }
    TempDir dir_;
};

TEST_F(DirSearch, PatternsTable)
{
    // In "star\*name" the backslash has to be matched by a backslash in the name, so the file
    // "star*name" does not fit. An empty pattern selects the same entries as "*".
    struct PatternCase {
        const char *pattern;
        Names expected;
    } cases[] = {
        {"*.txt", {"a.txt", "b.txt", ".hidden.txt"}},  // a wildcard matches a leading '.'
        {"", all_entries()},
        {"*", all_entries()},
        {"?.log", {"c.log"}},
        {"[ab].txt", {"a.txt", "b.txt"}},
        {"back\\*", {"back\\slash"}},  // the backslash is an ordinary character
        {"star\\*name", {}},           // ... so it escapes nothing
        {"star*", {"star*name"}},
        {"sub", {"sub"}},
        {"*.none", {}},
    };
    for (const PatternCase &c : cases) {
        SCOPED_TRACE(std::string("pattern '") + c.pattern + "'");
        bool started = false;
        EXPECT_EQ(plain_search(pat(c.pattern), &started), c.expected);
        // A search without any match fails at the start; there is no such thing as a handle on an
        // empty result.
        EXPECT_EQ(started, !c.expected.empty());
        EXPECT_EQ(extended_search(pat(c.pattern), nullptr, &started), c.expected);
        EXPECT_EQ(started, !c.expected.empty());
    }
}

TEST_F(DirSearch, MissingDirectoryMakesNoHandle)
{
    bool started = true;
    // The directory part is opened before any name is compared, so a missing one ends like a
    // search without matches: answer 0 and no handle.
    EXPECT_TRUE(plain_search(at("missing/*"), &started).empty());
    EXPECT_FALSE(started);
    EXPECT_TRUE(extended_search(at("missing/*"), nullptr, &started).empty());
    EXPECT_FALSE(started);
    EXPECT_TRUE(plain_search(at("a.txt/*"), &started).empty()) << "a file is no directory";
    EXPECT_FALSE(started);
}

TEST_F(DirSearch, StartWithoutHandleReportsFirstMatchAndLeavesNothingOpen)
{
    // open() returns the lowest free descriptor. If the searches below close all they open, a
    // second open() gets the same number; a stream left open would push it higher.
    const int free_before = open("/dev/null", O_RDONLY);
    ASSERT_GE(free_before, 0);
    close(free_before);
    char name[256] = "";
    // With no place for a handle the caller could never close the search, so the call has to do it
    // before it returns.
    EXPECT_EQ(SysFsFindFirst(pat("*.log").c_str(), name, sizeof name, nullptr), 1);
    EXPECT_STREQ(name, "c.log");
    // Clears the name, so the next check cannot pass on the result of the previous call.
    strcpy(name, "");
    // Without a handle place, the extended start writes neither place.
    SysSize64 size = {9, 9};
    int kind = -5;
    EXPECT_EQ(SysFsFindFirstEx(pat("*.log").c_str(), name, sizeof name, nullptr, &size, &kind), 1);
    EXPECT_STREQ(name, "c.log");
    EXPECT_EQ(size.low, 9u);
    EXPECT_EQ(kind, -5);
    EXPECT_EQ(SysFsFindFirstEx(pat("*.log").c_str(), name, sizeof name, nullptr, nullptr, nullptr), 1);
    const int free_after = open("/dev/null", O_RDONLY);
    EXPECT_EQ(free_after, free_before) << "a directory stream was left open";
    close(free_after);
}

TEST_F(DirSearch, WithoutSlashTheWholeWorkingDirectoryIsListed)
{
    // The working directory belongs to the whole process, so it is changed in a child and later
    // tests keep theirs.
    int status = upd_test::in_child([&]() {
        CHILD_CHECK(chdir(dir_.path().c_str()) == 0);
        CHILD_CHECK(plain_search("notes") == all_entries());
        // Without a slash the text is not used as a pattern either: "*.txt" lists c.log and the
        // directories as well.
        CHILD_CHECK(plain_search("*.txt") == all_entries());
        CHILD_CHECK(extended_search("notes") == all_entries());
        // Failures recorded by the search helpers stay in the child's memory, so they reach the
        // parent through the exit status.
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(DirSearch, ExtendedKinds)
{
    std::vector<std::pair<std::string, int>> kinds;
    extended_search(pat("*"), &kinds);
    // Names are unique within a directory, so no entry is lost in the map, and the size check
    // would reveal one that is missing.
    std::map<std::string, int> by_name(kinds.begin(), kinds.end());
    EXPECT_EQ(by_name.size(), all_entries().size());
    EXPECT_EQ(by_name["."], SYSFS_KIND_DIR);
    EXPECT_EQ(by_name[".."], SYSFS_KIND_DIR);
    EXPECT_EQ(by_name["sub"], SYSFS_KIND_DIR);
    EXPECT_EQ(by_name["a.txt"], SYSFS_KIND_FILE);
    EXPECT_EQ(by_name["back\\slash"], SYSFS_KIND_FILE);
    // Neither directory nor regular file: the kind place is not written.
    EXPECT_EQ(by_name["link"], -5);
    // Entries are examined without following links: flink points to a regular file and still gets
    // no kind.
    EXPECT_EQ(by_name["flink"], -5);
    EXPECT_EQ(by_name["fifo"], -5);
}

TEST_F(DirSearch, SymbolicLinkDirectory)
{
    bool started = true;
    EXPECT_TRUE(extended_search(at("link/*"), nullptr, &started).empty());
    EXPECT_FALSE(started) << "the extended start refuses a linked directory";
    // The trailing slash with an empty pattern is refused as well, though for many system calls
    // such a slash makes a link resolve to its target.
    EXPECT_TRUE(extended_search(at("link/"), nullptr, &started).empty());
    EXPECT_FALSE(started);
    EXPECT_EQ(plain_search(at("link/*.txt")), Names{"inner.txt"}) << "the plain start follows the link";
    // The same directory under its real name is searched, so the refusal above is due to the link
    // alone.
    EXPECT_EQ(extended_search(at("sub/*.txt")), Names{"inner.txt"});
}

TEST_F(DirSearch, NameBufferIsNeverOverrun)
{
    char name[8];
    // The filler shows which bytes were written. It also means that a name may be unterminated, so
    // the checks below give explicit lengths.
    memset(name, '#', sizeof name);
    SysFsFindRecord *handle = nullptr;
    SysSize64 size;
    int kind = -5;
    // "c.log" in three bytes: cut and unterminated, nothing written beyond.
    ASSERT_EQ(SysFsFindFirstEx(pat("c.*").c_str(), name, 3, &handle, &size, &kind), 1);
    // Size 3 takes "c.l" and the fourth byte keeps its '#'. A name that fills the buffer has no
    // terminator, so a caller must allow for that.
    EXPECT_EQ(std::string(name, 4), "c.l#");
    EXPECT_EQ(kind, SYSFS_KIND_FILE) << "the entry is examined by its own name";
    EXPECT_EQ(SysFsFindIsFile(handle), 1);
    SysFsFindClose(handle);
    memset(name, '#', sizeof name);
    // Size 0 writes nothing, yet the match is found and a handle is returned, which must be closed
    // as usual.
    ASSERT_EQ(SysFsFindFirst(pat("c.*").c_str(), name, 0, &handle), 1);
    EXPECT_EQ(name[0], '#');
    SysFsFindClose(handle);
    memset(name, '#', sizeof name);
    ASSERT_EQ(SysFsFindFirst(pat("c.*").c_str(), name, sizeof name, nullptr), 1);
    // The five letters of "c.log" are followed by three zero bytes, the way strncpy() fills its
    // target.
    EXPECT_EQ(std::string(name, 8), std::string("c.log\0\0\0", 8)) << "zero fill up to the size";
}

TEST_F(DirSearch, AnyBytesInNames)
{
    // A byte that is not valid UTF-8, a control character, spaces and shell syntax: the name must
    // come back byte for byte.
    const std::string odd = "we\xff\x01ird; $(touch x) `y` |z";
    ASSERT_TRUE(upd_test::write_file(at(odd), "x"));
    EXPECT_EQ(plain_search(pat("we*")), Names{odd});
    std::vector<std::pair<std::string, int>> kinds;
    EXPECT_EQ(extended_search(pat("we*"), &kinds), Names{odd});
    ASSERT_EQ(kinds.size(), 1u);
    // Finding the kind means looking the entry up again by this name, so the odd bytes must
    // survive that step too.
    EXPECT_EQ(kinds[0].second, SYSFS_KIND_FILE);
    EXPECT_EQ(access(at("x").c_str(), F_OK), -1) << "nothing went through a shell";
}

TEST_F(DirSearch, OverlongDirectoryPartFails)
{
    // Each "/." leads back to the same directory, so the path names a real place and only its
    // length is at fault. 4200 bytes exceed the 4096 of Linux's PATH_MAX.
    std::string pattern = dir_.path();
    while (pattern.size() < 4200) pattern += "/.";
    pattern += "/*";
    char name[256];
    SysFsFindRecord *handle = nullptr;
    SysSize64 size;
    int kind;
    EXPECT_EQ(SysFsFindFirst(pattern.c_str(), name, sizeof name, &handle), 0);
    EXPECT_EQ(SysFsFindFirstEx(pattern.c_str(), name, sizeof name, &handle, &size, &kind), 0);
    // The handle was null beforehand, and neither failed start may have set it.
    EXPECT_EQ(handle, nullptr);
}

TEST_F(DirSearch, NullHandlesAreHarmless)
{
    char name[16];
    SysSize64 size;
    int kind;
    // Closing null does nothing, and every other call answers 0 for it, the same answer as for an
    // exhausted search or an unexamined entry.
    SysFsFindClose(nullptr);
    EXPECT_EQ(SysFsFindNext(name, sizeof name, nullptr), 0);
    EXPECT_EQ(SysFsFindNextEx(name, sizeof name, nullptr, &size, &kind), 0);
    EXPECT_EQ(SysFsFindIsDir(nullptr), 0);
    EXPECT_EQ(SysFsFindIsFile(nullptr), 0);
    EXPECT_EQ(SysFsFindFirst(nullptr, name, sizeof name, nullptr), 0);
}

// The extended start refuses this process's own /proc entry, however the
// path is spelled; the plain start shows that the directories are there.
TEST(DirSearchProc, OwnEntryIsRefused)
{
    const std::string own = "/proc/" + std::to_string(getpid());
    // The plain search finds entries in these places, so an empty extended result below cannot
    // come from a missing directory.
    ASSERT_FALSE(plain_search("/proc/self/fd/*").empty());
    ASSERT_FALSE(plain_search(own + "/fd/*").empty());
    const std::string refused[] = {
        "/proc/self/fd/*",   "/proc/self/",          own + "/*",
        own + "/fd/",        own + "/task/*",        "/proc/./self/fd/*",
        "//proc//self/fd/*", "/proc/1/../self/fd/*", "/proc/thread-self/fd/*",
        own + "0/*",  // a longer number with the same first digits
    };
    for (const std::string &p : refused) {
        SCOPED_TRACE(p);
        bool started = true;
        // errno is cleared so that EACCES must stem from this search. A directory that does not
        // exist would give ENOENT instead.
        errno = 0;
        EXPECT_TRUE(extended_search(p, nullptr, &started).empty());
        EXPECT_FALSE(started);
        EXPECT_EQ(errno, EACCES) << "refused, not merely missing";
    }
    // Another process's entry is searched.
    ASSERT_NE(getpid(), 1);
    bool started = false;
    // The path passes through this process's own entry but ends at that of process 1. What counts
    // is where it leads, not that "self" occurs in it.
    EXPECT_FALSE(extended_search("/proc/self/../1/*", nullptr, &started).empty());
    EXPECT_TRUE(started);
}

TEST(DirSearchProc, RelativePathsIntoOwnEntryAreRefused)
{
    int status = upd_test::in_child([]() {
        // After the fork, /proc/self is the child's own entry, and that is the one the relative
        // paths below lead to.
        CHILD_CHECK(chdir("/proc") == 0);
        CHILD_CHECK(!plain_search("self/fd/*").empty());
        bool started = true;
        CHILD_CHECK(extended_search("self/fd/*", nullptr, &started).empty() && !started);
        CHILD_CHECK(chdir("/proc/self/fd") == 0);
        // "notes" has no slash, so the search would list the working directory, here the child's
        // own fd directory. The refusal therefore covers the implied directory as well.
        CHILD_CHECK(extended_search("notes", nullptr, &started).empty() && !started);
        CHILD_CHECK(chdir("/proc/1") == 0);
        // The same kind of search works from the entry of process 1, so being below /proc is not
        // in itself a reason to refuse.
        CHILD_CHECK(!extended_search("*").empty());
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
