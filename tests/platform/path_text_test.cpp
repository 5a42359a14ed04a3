// Path text: temporary directory, splitting and joining, current directory,
// temporary file names.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform_fixture.h"
#include "upd/platform.h"

namespace {

using upd_test::TempDir;

// Sets or unsets TMP for one test and restores the old value afterwards.
class TmpVariable {
public:
    // getenv gives a pointer into the environment, which a later setenv may invalidate, so the
    // value is copied. had_ keeps an unset TMP apart from one set to an empty text.
    TmpVariable()
    {
        const char *old = getenv("TMP");
        had_ = old != nullptr;
        if (had_) old_ = old;
    }
    // An unset variable is removed again, not set to an empty text, because SysFsGetTempPath
    // answers /tmp/ for the first and an empty path for the second.
    ~TmpVariable()
    {
        if (had_) {
            setenv("TMP", old_.c_str(), 1);
        } else {
            unsetenv("TMP");
        }
    }

private:
    bool had_ = false;
    std::string old_;
};

// The lowest free descriptor: equal before and after a call means nothing
// was left open.
int lowest_free_descriptor()
{
    // POSIX open hands out the lowest number not in use, and closing it at once leaves the table
    // as it was. The result is a number to compare, not a descriptor to use.
    int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0) close(fd);
    return fd;
}

// The variable is used as it stands when set, even when empty; the default /tmp/ applies only when
// it is unset. The buffer is not cleared between calls, so the checks rely on each call writing
// its own terminator.
TEST(TempPath, FromTmpOrDefault)
{
    TmpVariable restore;
    char buf[64];
    unsetenv("TMP");
    EXPECT_EQ(SysFsGetTempPath(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "/tmp/");
    setenv("TMP", "/var/spool/tmpdir", 1);
    EXPECT_EQ(SysFsGetTempPath(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "/var/spool/tmpdir") << "no '/' is added";
    setenv("TMP", "", 1);
    EXPECT_EQ(SysFsGetTempPath(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "");
}

// The copy behaves like strncpy: short text is padded with zeros up to the size, and text that
// fills the size gets no terminator. A size of 0 or below writes nothing and still answers 1.
TEST(TempPath, BoundedCopyNeverWritesPastTheSize)
{
    TmpVariable restore;
    unsetenv("TMP");
    char buf[10];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(SysFsGetTempPath(buf, 8), 1);
    EXPECT_EQ(std::string(buf, 10), std::string("/tmp/\0\0\0##", 10)) << "zero fill up to the size";
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(SysFsGetTempPath(buf, 3), 1);
    EXPECT_EQ(std::string(buf, 4), "/tm#") << "cut, unterminated, nothing beyond";
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(SysFsGetTempPath(buf, 0), 1);
    EXPECT_EQ(SysFsGetTempPath(buf, -4), 1);
    EXPECT_EQ(buf[0], '#');
}

TEST(PathText, IsAbsolute)
{
    EXPECT_EQ(SysFsPathIsAbsolute("/etc"), 1);
    EXPECT_EQ(SysFsPathIsAbsolute("etc/x"), 0);
    EXPECT_EQ(SysFsPathIsAbsolute(""), 0);
    EXPECT_EQ(SysFsPathIsAbsolute("./x"), 0);
}

struct ExtractCase {
    const char *path;
    int size;
    int result;
    const char *text;  // null: the buffer is not written
};

// The directory part runs up to and including the last '/'. Size 5 leaves four characters and the
// terminator, so dir/sub/ becomes dir/; size 1 leaves just the terminator and still answers 1,
// while a size of 0 or less or a path without '/' answers 0.
TEST(PathText, ExtractPathTable)
{
    const ExtractCase cases[] = {
        {"dir/sub/file", 64, 1, "dir/sub/"},
        {"file", 64, 0, nullptr},
        {"/file", 64, 1, "/"},
        {"dir/", 64, 1, "dir/"},
        {"dir/sub/file", 5, 1, "dir/"},  // cut to size - 1 and terminated
        {"dir/sub/file", 1, 1, ""},
        {"dir/sub/file", 0, 0, nullptr},
        {"dir/sub/file", -1, 0, nullptr},
    };
    for (const ExtractCase &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " size " + std::to_string(c.size));
        char buf[80];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(SysFsExtractPath(c.path, buf, c.size), c.result);
        if (c.text) {
            EXPECT_STREQ(buf, c.text);
        } else {
            EXPECT_EQ(buf[0], '#');
        }
        if (c.size >= 0) {
            EXPECT_EQ(buf[c.size], '#') << "written past the size";
        }
    }
}

// Everything after the last '/' is the name, so a path ending in '/' has an empty one.
// SysFsExtractName and SysFsExtractBaseName must agree on every row.
TEST(PathText, ExtractNameTable)
{
    struct NameCase {
        const char *path;
        const char *name;
    } cases[] = {
        {"dir/file", "file"}, {"file", "file"}, {"dir/", ""}, {"/a/b/c.txt", "c.txt"}, {"", ""},
    };
    for (const NameCase &c : cases) {
        char buf[32];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(SysFsExtractName(c.path, buf, sizeof buf), 1);
        EXPECT_STREQ(buf, c.name) << c.path;
        EXPECT_EQ(buf[31], '\0') << "zero fill to the size";
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(SysFsExtractBaseName(c.path, buf, sizeof buf), 1);
        EXPECT_STREQ(buf, c.name) << c.path;
    }
    char small[6];
    memset(small, '#', sizeof small);
    EXPECT_EQ(SysFsExtractName("dir/longname", small, 4), 1);
    EXPECT_EQ(std::string(small, 5), "long#");
}

TEST(PathText, BaseNamePointsIntoThePath)
{
    const char *path = "dir/sub/file";
    // dir/ and sub/ take four characters each, so the name starts at offset 8. A path without '/'
    // gives null here, where SysFsExtractName copies the whole text, so callers must handle the
    // null.
    EXPECT_EQ(SysFsGetBaseName(path), path + 8);
    EXPECT_STREQ(SysFsGetBaseName("dir/"), "");
    EXPECT_EQ(SysFsGetBaseName("file"), nullptr);
    char buf[16];
    EXPECT_EQ(SysFsExtractName("file", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "file");
}

// A '/' is put in only when the directory lacks one. Joining directory and file gives 14
// characters, which size 8 cuts to the seven of directo plus a terminator, still with answer 1. An
// empty directory or a size of 0 answers 0 and writes nothing.
TEST(PathText, BuildNameTable)
{
    struct BuildCase {
        const char *dir;
        const char *name;
        int size;
        int result;
        const char *text;
    } cases[] = {
        {"dir/", "f", 32, 1, "dir/f"}, {"dir", "f", 32, 1, "dir/f"},
        {"/", "etc", 32, 1, "/etc"},   {"", "f", 32, 0, nullptr},
        {"dir", "", 32, 1, "dir/"},    {"directory", "file", 8, 1, "directo"},  // cut, still terminated
        {"dir", "f", 0, 0, nullptr},
    };
    for (const BuildCase &c : cases) {
        SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
        char buf[40];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(SysFsBuildName(c.dir, c.name, buf, c.size), c.result);
        if (c.text) {
            EXPECT_STREQ(buf, c.text);
        } else {
            EXPECT_EQ(buf[0], '#');
        }
        EXPECT_EQ(buf[c.size], '#') << "written past the size";
    }
}

TEST(CurrentDir, RootAndElsewhere)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The working directory is changed in a child only.
    int status = upd_test::in_child([&]() {
        char buf[4096];
        CHILD_CHECK(chdir("/") == 0);
        CHILD_CHECK(SysFsGetCurrentDir(buf, sizeof buf) == 1);
        CHILD_CHECK(strcmp(buf, "/") == 0);
        CHILD_CHECK(chdir(dir.path().c_str()) == 0);
        char real[4096];
        // getcwd gives the name to compare with, since the temporary directory's own path may lead
        // through a symbolic link.
        CHILD_CHECK(getcwd(real, sizeof real) != nullptr);
        CHILD_CHECK(SysFsGetCurrentDir(buf, sizeof buf) == 1);
        CHILD_CHECK(std::string(buf) == std::string(real) + "/");
        // Exactly room for the name, the '/' and the terminator.
        const int fit = static_cast<int>(strlen(real)) + 2;
        memset(buf, '#', sizeof buf);
        CHILD_CHECK(SysFsGetCurrentDir(buf, fit) == 1);
        CHILD_CHECK(std::string(buf) == std::string(real) + "/");
        // Room for the name and terminator, but not for the '/'.
        memset(buf, '#', sizeof buf);
        CHILD_CHECK(SysFsGetCurrentDir(buf, fit - 1) == 0);
        CHILD_CHECK(buf[fit - 1] == '#');
        CHILD_CHECK(SysFsGetCurrentDir(buf, 4) == 0);
        CHILD_CHECK(SysFsGetCurrentDir(buf, 0) == 0);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(TempFileName, PlainFormLeavesAnEmptyClosedFile)
{
    TmpVariable restore;
    setenv("TMP", "/nonexistent-dir/", 1);  // the directory is always /tmp/
    char buf[64];
    memset(buf, '#', sizeof buf);
    const int free_before = lowest_free_descriptor();
    ASSERT_EQ(SysFsGetTempFileName("ignored", buf, sizeof buf), 1);
    EXPECT_EQ(lowest_free_descriptor(), free_before) << "the descriptor was left open";
    std::string name = buf;
    EXPECT_EQ(name.size(), 14u);
    EXPECT_EQ(name.compare(0, 8, "/tmp/tmp"), 0) << name;
    struct stat st;
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    char again[64];
    ASSERT_EQ(SysFsGetTempFileName(nullptr, again, sizeof again), 1);
    EXPECT_STRNE(buf, again) << "every call makes a new file";
    unlink(name.c_str());
    unlink(again);
}

// The caller owns both the open handle and the file, so the test closes the one and unlinks the
// other. With a null handle pointer only the file is left to remove.
TEST(TempFileName, ExtendedFormHandsOutTheOpenFile)
{
    char buf[64];
    int h = -1;
    ASSERT_EQ(SysFsGetTempFileNameEx(nullptr, buf, sizeof buf, &h), 1);
    std::string name = buf;
    EXPECT_EQ(name.compare(0, 9, "/tmp/ctmp"), 0) << name;
    EXPECT_EQ(name.size(), 15u);
    ASSERT_GE(h, 0);
    EXPECT_EQ(SysWrite(h, "data", 4), 4);
    EXPECT_EQ(SysClose(h), 0);
    EXPECT_EQ(upd_test::read_file(name), "data");
    unlink(name.c_str());

    const int free_before = lowest_free_descriptor();
    ASSERT_EQ(SysFsGetTempFileNameEx(nullptr, buf, sizeof buf, nullptr), 1);
    EXPECT_EQ(lowest_free_descriptor(), free_before) << "without a place the handle is closed";
    unlink(buf);
}

TEST(TempFileName, NameThatDoesNotFitIsRefused)
{
    char buf[20];
    memset(buf, '#', sizeof buf);
    const int free_before = lowest_free_descriptor();
    // -77 is a mark no call would give, so finding it afterwards shows that the refused call did
    // not store a handle. The refusals must also leave the buffer and the descriptor table as they
    // were.
    int h = -77;
    EXPECT_EQ(SysFsGetTempFileNameEx(nullptr, buf, 15, &h), 0) << "15 bytes leave no room for the terminator";
    EXPECT_EQ(h, -77);
    EXPECT_EQ(SysFsGetTempFileName(nullptr, buf, 14), 0);
    EXPECT_EQ(SysFsGetTempFileName(nullptr, buf, 0), 0);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(lowest_free_descriptor(), free_before);
    ASSERT_EQ(SysFsGetTempFileName(nullptr, buf, 15), 1) << "exactly enough room";
    EXPECT_EQ(strlen(buf), 14u);
    unlink(buf);
}

TEST(TempFileName, DescriptorZeroIsAValidHandle)
{
    // With standard input closed, the new file gets descriptor 0.
    int status = upd_test::in_child([]() {
        close(0);
        char buf[32];
        int h = -1;
        CHILD_CHECK(SysFsGetTempFileNameEx(nullptr, buf, sizeof buf, &h) == 1);
        CHILD_CHECK(h == 0);
        CHILD_CHECK(SysWrite(h, "z", 1) == 1);
        CHILD_CHECK(SysClose(h) == 0);
        CHILD_CHECK(upd_test::read_file(buf) == "z");
        unlink(buf);
        CHILD_CHECK(SysFsGetTempFileName(nullptr, buf, sizeof buf) == 1);
        unlink(buf);
        // The plain form also received descriptor 0; finding 0 free again shows that it was
        // closed.
        CHILD_CHECK(lowest_free_descriptor() == 0);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
