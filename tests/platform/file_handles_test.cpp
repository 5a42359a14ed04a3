// File handles (modes, reads, writes, seeks, sizes) and mapped views.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform_fixture.h"
#include "upd/platform.h"

namespace {

using upd_test::TempDir;

// Checks the handle calls and the mapped views against real files, each test in its own temporary
// directory. Handles are plain descriptors here, so the tests pass them to fcntl, fstat and lseek
// to see the state behind an answer, while access and mincore show whether a file or a mapping
// exists. ModeCase is one row of the table behind the first test: a mode, the state before opening
// and the state expected after it. The mapping tests share a fixture that keeps the handle and
// closes it at the end.
struct ModeCase {
    const char *mode;
    bool existing;  // the file is there (holding "0123456789") beforehand
    bool opens;
    int access;  // O_RDONLY, O_WRONLY or O_RDWR
    bool emptied;
    bool at_end;  // position at the old end after opening
};

TEST(SysCreateFile, ModesTable)
{
    // The plus sign counts in these rows when it directly follows the first letter: "r+b" is
    // expected to give O_RDWR, but "rb+" only O_RDONLY. The letter "x" opens an existing file for
    // reading and writing without emptying it, and creates nothing when the file is missing.
    const ModeCase cases[] = {
        {"r", true, true, O_RDONLY, false, false},  {"r", false, false, 0, false, false},
        {"r+", true, true, O_RDWR, false, false},   {"r+", false, false, 0, false, false},
        {"w", true, true, O_WRONLY, true, false},   {"w", false, true, O_WRONLY, true, false},
        {"w+", true, true, O_RDWR, true, false},    {"w+", false, true, O_RDWR, true, false},
        {"a", true, true, O_WRONLY, false, true},   {"a", false, true, O_WRONLY, false, false},
        {"a+", true, true, O_RDWR, false, true},    {"a+", false, true, O_RDWR, false, false},
        {"rb", true, true, O_RDONLY, false, false}, {"wb", true, true, O_WRONLY, true, false},
        {"r+b", true, true, O_RDWR, false, false},  {"rb+", true, true, O_RDONLY, false, false},
        {"x", true, true, O_RDWR, false, false},    {"x", false, false, 0, false, false},
        {"", true, true, O_RDWR, false, false},
    };
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(std::string("mode '") + c.mode + "'" +
                     (c.existing ? " on an existing file" : " on a missing file"));
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        const std::string path = dir / "f";
        if (c.existing) {
            ASSERT_TRUE(upd_test::write_file(path, "0123456789"));
        }
        // No descriptor is negative, so a handle still at -77 proves that a refused call left the
        // place alone.
        int handle = -77;
        int opened = SysCreateFile(path.c_str(), c.mode, &handle);
        ASSERT_EQ(opened, c.opens ? 1 : 0);
        if (!c.opens) {
            EXPECT_EQ(handle, -77) << "the handle place is written only on success";
            EXPECT_NE(access(path.c_str(), F_OK), 0) << "no file may be created";
            continue;
        }
        ASSERT_GE(handle, 0);
        int flags = fcntl(handle, F_GETFL);
        EXPECT_EQ(flags & O_ACCMODE, c.access);
        EXPECT_EQ(flags & O_APPEND, 0) << "no append flag: writes go where the position is";
        struct stat st;
        ASSERT_EQ(fstat(handle, &st), 0);
        const off_t expected_size = (c.existing && !c.emptied) ? 10 : 0;
        EXPECT_EQ(st.st_size, expected_size);
        // at_end is false for the append modes on a missing file because the old end of a new file
        // is 0, the same as its start.
        EXPECT_EQ(lseek(handle, 0, SEEK_CUR), c.at_end ? 10 : 0);
        EXPECT_EQ(SysClose(handle), 0);
    }
}

TEST(SysCreateFile, AppendModeWritesAtTheOldEndOnceThenWherePositioned)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir / "log";
    ASSERT_TRUE(upd_test::write_file(path, "0123456789"));
    int h = -1;
    ASSERT_EQ(SysCreateFile(path.c_str(), "a", &h), 1);
    // Opening with "a" puts the position at 10, so X lands there and gives "0123456789X". After
    // the seek to 0, Y replaces the first digit; with O_APPEND set it would have gone behind the
    // X.
    EXPECT_EQ(SysWrite(h, "X", 1), 1);
    EXPECT_EQ(SysSeek(h, 0, 0).low, 0);
    EXPECT_EQ(SysWrite(h, "Y", 1), 1);
    EXPECT_EQ(SysClose(h), 0);
    EXPECT_EQ(upd_test::read_file(path), "Y123456789X");
}

TEST(SysCreateFile, CreatedFilesGet0644LessTheMask)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The mask is changed in a child only.
    int status = upd_test::in_child([&]() {
        umask(0);
        int h = -1;
        CHILD_CHECK(SysCreateFile((dir / "open").c_str(), "w", &h) == 1);
        SysClose(h);
        CHILD_CHECK((upd_test::mode_of(dir / "open") & 07777) == 0644);
        umask(077);
        CHILD_CHECK(SysCreateFile((dir / "masked").c_str(), "a+", &h) == 1);
        SysClose(h);
        CHILD_CHECK((upd_test::mode_of(dir / "masked") & 07777) == 0600);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(SysCreateFile, WithoutHandlePlaceTheFileIsMadeAndNothingLeaks)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The lowest free descriptor before and after tells whether one leaked.
    int before = open("/dev/null", O_RDONLY);
    ASSERT_GE(before, 0);
    close(before);
    EXPECT_EQ(SysCreateFile((dir / "made").c_str(), "w", nullptr), 1);
    EXPECT_EQ(access((dir / "made").c_str(), F_OK), 0);
    int after = open("/dev/null", O_RDONLY);
    EXPECT_EQ(after, before) << "the descriptor of the opened file was not closed";
    close(after);
    EXPECT_EQ(SysCreateFile(nullptr, "r", nullptr), 0);
    EXPECT_EQ(SysCreateFile((dir / "made").c_str(), nullptr, nullptr), 0);
}

TEST(FileHandles, ReadWriteAndTheirErrors)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    int h = -1;
    ASSERT_EQ(SysCreateFile((dir / "rw").c_str(), "w+", &h), 1);
    EXPECT_EQ(SysWrite(h, "hello world", 11), 11);
    EXPECT_EQ(SysWrite(h, "", 0), 0);
    EXPECT_EQ(SysSeek(h, 0, 0).low, 0);
    char buf[8];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(SysRead(h, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 6), "hello#");
    // Of the 11 bytes written, 5 are consumed, so a request for 8 comes back short with the 6 of "
    // world".
    EXPECT_EQ(SysRead(h, buf, 8), 6);
    EXPECT_EQ(SysRead(h, buf, 8), 0) << "end of file";
    // A negative count is refused before any byte is touched.
    memset(buf, '#', sizeof buf);
    // Going back to the start gives the refused read data it could deliver; at the end of the file
    // the filler would survive a read anyway.
    EXPECT_EQ(SysSeek(h, 0, 0).low, 0);
    EXPECT_EQ(SysRead(h, buf, -1), -1);
    EXPECT_EQ(SysWrite(h, buf, -5), -1);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(SysClose(h), 0);
    EXPECT_EQ(SysClose(h), -1) << "closing twice";
    EXPECT_EQ(SysRead(h, buf, 1), -1);
    EXPECT_EQ(SysWrite(h, "x", 1), -1);
}

TEST(FileHandles, SeekAnswersTheNewPosition)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(upd_test::write_file(dir / "ten", "0123456789"));
    int h = -1;
    ASSERT_EQ(SysCreateFile((dir / "ten").c_str(), "r", &h), 1);
    // The last argument picks the origin: 0 is the start, 1 the current position, 2 the end. On
    // ten bytes the seeks give 5, then 5 + 2 = 7, then 10 - 2 = 8.
    SysOffset64 at = SysSeek(h, 5, 0);
    EXPECT_EQ(at.low, 5);
    EXPECT_EQ(at.high, 0u);
    EXPECT_EQ(SysSeek(h, 2, 1).low, 7);
    EXPECT_EQ(SysSeek(h, -2, 2).low, 8);
    SysOffset64 failed = SysSeek(h, -1, 0);
    EXPECT_EQ(failed.low, -1);
    EXPECT_EQ(failed.high, 0u);
    EXPECT_EQ(SysSeek(h, 0, 1).low, 8) << "a failed seek leaves the position";
    SysClose(h);
    failed = SysSeek(h, 0, 0);
    EXPECT_EQ(failed.low, -1);
    EXPECT_EQ(failed.high, 0u);
}

TEST(FileHandles, SizeOfAnOpenFileKeepsThePosition)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(upd_test::write_file(dir / "ten", "0123456789"));
    int h = -1;
    ASSERT_EQ(SysCreateFile((dir / "ten").c_str(), "r", &h), 1);
    // A position away from both ends exposes a size call that seeks to the end and stays there or
    // returns to the start.
    ASSERT_EQ(SysSeek(h, 3, 0).low, 3);
    SysSize64 size = SysFileSize(h);
    EXPECT_EQ(size.high, 0u);
    EXPECT_EQ(size.low, 10u);
    EXPECT_EQ(lseek(h, 0, SEEK_CUR), 3);
    SysClose(h);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    size = SysFileSize(fds[0]);
    EXPECT_EQ(size.high, 0u);
    EXPECT_EQ(size.low, 0u) << "a pipe has no position, so no size";
    close(fds[0]);
    close(fds[1]);
    size = SysFileSize(-1);
    EXPECT_EQ(size.low, 0u);
}

class MappedFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    void TearDown() override
    {
        if (handle_ >= 0) SysClose(handle_);
    }
    // Writes the content, opens the file read-only and keeps the handle in handle_, which is also
    // returned; -1 means that either step failed. A second call overwrites handle_, so the earlier
    // handle has to be closed first.
    int open_with(const std::string &content)
    {
        const std::string path = dir_ / "mapped";
        if (!upd_test::write_file(path, content)) return -1;
        if (!SysCreateFile(path.c_str(), "r", &handle_)) return -1;
        return handle_;
    }
    // mincore fails on a page that is not mapped, which lets a test probe an address without
    // touching its memory. It needs a page-aligned start, so the low bits are masked off: with
    // 4096-byte pages 0x12345 becomes 0x12000. One byte of length covers one page and so fills one
    // byte of vec.
    static bool mapped(const void *address)
    {
        unsigned char vec;
        long page = sysconf(_SC_PAGESIZE);
        void *aligned =
            reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(address) & ~static_cast<uintptr_t>(page - 1));
        return mincore(aligned, 1, &vec) == 0;
    }
    TempDir dir_;
    int handle_ = -1;
};

TEST_F(MappedFile, WholeFileView)
{
    int h = open_with("version index\n");
    ASSERT_GE(h, 0);
    int mapping = SysCreateMmapFile(h);
    ASSERT_EQ(mapping, h);
    const char *view = static_cast<const char *>(SysMapViewMmapFile(mapping, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(view, 14), "version index\n");
    EXPECT_TRUE(mapped(view));
    SysUnmapViewMmapFile(mapping, const_cast<char *>(view));
    EXPECT_FALSE(mapped(view));
    SysCloseMmapFile(mapping);
    EXPECT_EQ(fcntl(h, F_GETFD), FD_CLOEXEC) << "the file handle stays open";
}

TEST_F(MappedFile, RefusedViews)
{
    int h = open_with("");
    ASSERT_GE(h, 0);
    EXPECT_EQ(SysMapViewMmapFile(h, 0, 0, 0), nullptr) << "an empty file";
    SysClose(h);
    // open_with can fail before it stores a new handle; without the reset TearDown would then
    // close the old number a second time.
    handle_ = -1;
    h = open_with("0123456789");
    ASSERT_GE(h, 0);
    // mmap itself accepts a length or an offset beyond the end of the file, and access to pages
    // past the end then raises SIGBUS, so these refusals depend on a check against the file size.
    EXPECT_EQ(SysMapViewMmapFile(h, 0, 0, 11), nullptr) << "longer than the file";
    const long page = sysconf(_SC_PAGESIZE);
    EXPECT_EQ(SysMapViewMmapFile(h, static_cast<uint32_t>(page), 0, 1), nullptr) << "a view past the end of the file";
    EXPECT_EQ(SysMapViewMmapFile(-1, 0, 0, 0), nullptr);
    void *part = SysMapViewMmapFile(h, 0, 0, 4);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(std::string(static_cast<char *>(part), 4), "0123");
    SysUnmapViewMmapFile(h, part);
    EXPECT_FALSE(mapped(part));
    SysUnmapViewMmapFile(h, nullptr);
}

TEST_F(MappedFile, ViewAtPageOffset)
{
    // mmap takes offsets only in multiples of the page size, so the content is laid out with its
    // second part starting exactly at that boundary.
    const long page = sysconf(_SC_PAGESIZE);
    std::string content(static_cast<size_t>(page), 'a');
    content += "second page";
    int h = open_with(content);
    ASSERT_GE(h, 0);
    char *view = static_cast<char *>(SysMapViewMmapFile(h, static_cast<uint32_t>(page), 0, 11));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(view, 11), "second page");
    SysUnmapViewMmapFile(h, view);
    EXPECT_FALSE(mapped(view));
}

// The view is one page long, but the file has three pages by the time of the release. A length
// taken from the current file size would unmap three pages, so the release has to use the length
// from mapping time.
TEST_F(MappedFile, ReleaseAfterTheFileGrewLeavesNeighboursAlone)
{
    const long page = sysconf(_SC_PAGESIZE);
    int h = open_with(std::string(static_cast<size_t>(page), 'x'));
    ASSERT_GE(h, 0);
    char *view = static_cast<char *>(SysMapViewMmapFile(h, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    // Make sure the page after the view is in use by someone else.
    void *neighbour = mmap(view + page, static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    bool own_neighbour = neighbour == view + page;
    // A kernel that does not know MAP_FIXED_NOREPLACE treats the address as a hint and may map
    // elsewhere; that mapping is of no use. If the call failed because the page is taken, its
    // present owner serves as the neighbour.
    if (neighbour != MAP_FAILED && !own_neighbour) munmap(neighbour, static_cast<size_t>(page));
    ASSERT_TRUE(mapped(view + page));
    ASSERT_EQ(truncate((dir_ / "mapped").c_str(), 3 * page), 0);
    SysUnmapViewMmapFile(h, view);
    EXPECT_FALSE(mapped(view));
    EXPECT_TRUE(mapped(view + page)) << "the release went beyond the view";
    if (own_neighbour) munmap(view + page, static_cast<size_t>(page));
}

// With the file cut to 0 bytes, a length taken from its current size would release nothing. The
// first and the third page are probed but not read, since reading past the new end raises SIGBUS.
TEST_F(MappedFile, ReleaseAfterTheFileShrankReleasesTheWholeView)
{
    const long page = sysconf(_SC_PAGESIZE);
    int h = open_with(std::string(static_cast<size_t>(3 * page), 'x'));
    ASSERT_GE(h, 0);
    char *view = static_cast<char *>(SysMapViewMmapFile(h, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(truncate((dir_ / "mapped").c_str(), 0), 0);
    SysUnmapViewMmapFile(h, view);
    EXPECT_FALSE(mapped(view));
    EXPECT_FALSE(mapped(view + 2 * page)) << "part of the view stayed mapped";
}

}  // namespace
