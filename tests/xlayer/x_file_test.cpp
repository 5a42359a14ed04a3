// The x_fileex_* handle functions of the minimal file layer.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/servers.h"
#include "upd/platform.h"

namespace {

using updtest::read_file;
using updtest::TempDir;
using updtest::write_file;

// Tests the handle functions of the file layer on real files, above all where their answers differ
// from the C library's. The mode table feeds two parameterised tests, one on an existing file and
// one on a missing path and a directory. The remaining tests cover permissions, special files,
// seeking, reading, writing, lines, truncation and sizes. Many calls report twice, through a
// return value and through a count, so the tests check both.
struct ModeCase {
    // The rows for "x" and the empty mode behave like "r+": read and write, without creating or
    // emptying the file.
    const char *mode;
    bool opens_existing;  // an existing file "hello" opens
    // Only the rows starting with "w" create a file. Unlike with fopen, "a" and "a+" need the file
    // to exist.
    bool creates;         // a missing file is created
    bool readable;
    // Only the "w+" modes empty the file. Plain "w" keeps "hello", so writing "XY" at the start
    // gives "XYllo", where fopen would have left just "XY".
    const char *after_open;   // content right after the open
    const char *after_write;  // content after writing "XY"
};

// Existing file holds "hello"; each mode is opened, read once, written once.
const ModeCase kModes[] = {
    {"r", true, false, true, "hello", "hello"},
    {"rb", true, false, true, "hello", "hello"},
    {"r+", true, false, true, "hello", "XYllo"},
    {"w", true, true, false, "hello", "XYllo"},
    {"w+", true, true, true, "", "XY"},
    {"w+b", true, true, true, "", "XY"},
    {"a", true, false, false, "hello", "helloXY"},
    {"a+", true, false, true, "hello", "helloXY"},
    {"x", true, false, true, "hello", "XYllo"},
    {"", true, false, true, "hello", "XYllo"},
};

class ModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeTest, ExistingFile)
{
    const ModeCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.file("f");
    write_file(path, "hello");

    x_fileex_file *f = x_fileex_open(path.c_str(), c.mode);
    ASSERT_NE(f, nullptr) << "mode '" << c.mode << "'";
    EXPECT_EQ(read_file(path), c.after_open);
    // The position starts at 0 for the append modes too; their writes still land at the end.
    EXPECT_EQ(x_fileex_tell(f), 0);

    if (c.readable) {
        // A read moves the position; put it back so that writes start at 0.
        char buf[8] = {0};
        // An impossible count as a marker, so a read that never sets it is noticed.
        int got = -7;
        // After "w+" the file is empty, so the read answers 0 with a count of 0. The other
        // readable modes answer 1 and deliver 2 of the 5 bytes.
        EXPECT_EQ(x_fileex_read(f, buf, 2, &got), strlen(c.after_open) ? 1 : 0);
        EXPECT_EQ(got, static_cast<int>(strlen(c.after_open) < 2 ? strlen(c.after_open) : 2));
        EXPECT_EQ(x_filexex_seek(f, 0, SEEK_SET), 1);
    } else {
        char buf[8];
        int got = 0;
        EXPECT_EQ(x_fileex_read(f, buf, 2, &got), 1) << "a failed read answers 1";
        EXPECT_EQ(got, -1);
    }
    int put = 0;
    EXPECT_EQ(x_fileex_write(f, "XY", 2, &put), 1);
    // Equal contents before and after mark a mode that cannot write. The write call still answers
    // 1 there, and only the count of -1 reveals the failure.
    EXPECT_EQ(put, strcmp(c.after_write, c.after_open) == 0 ? -1 : 2);
    EXPECT_EQ(x_fileex_close(f), 1);
    EXPECT_EQ(read_file(path), c.after_write);
}

TEST_P(ModeTest, MissingFileAndDirectory)
{
    const ModeCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.file("missing");
    x_fileex_file *f = x_fileex_open(path.c_str(), c.mode);
    EXPECT_EQ(f != nullptr, c.creates) << "mode '" << c.mode << "'";
    if (f) {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
        x_fileex_close(f);
    } else {
        // Checks the disk as well as the null handle, since a refused open could still leave an
        // empty file behind.
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "nothing is created";
    }
    EXPECT_EQ(x_fileex_open(dir.path().c_str(), c.mode), nullptr) << "a directory never opens";
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTest, ::testing::ValuesIn(kModes));

TEST(XFileOpen, CreatedFileHasOwnerOnlyPermissions)
{
    TempDir dir;
    const std::string path = dir.file("new");
    // With this mask, a file created with 0666 would end up as 0644. Finding 0600 shows that the
    // open itself asks for owner-only rights. The old mask is put back at once because it applies
    // to the whole process.
    const mode_t old = umask(022);
    x_fileex_file *f = x_fileex_open(path.c_str(), "w");
    umask(old);
    ASSERT_NE(f, nullptr);
    x_fileex_close(f);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(XFileOpen, RefusesNonRegularFilesWithoutBlocking)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Neither end has a partner: a plain open would wait for ever here.
    for (const char *mode : {"r", "r+", "w", "a+"}) EXPECT_EQ(x_fileex_open(fifo.c_str(), mode), nullptr) << mode;
    // A device can be opened without waiting, so this refusal must come from the check for a
    // regular file.
    EXPECT_EQ(x_fileex_open("/dev/null", "r"), nullptr);
    EXPECT_EQ(x_fileex_open(nullptr, "r"), nullptr);
    EXPECT_EQ(x_fileex_open(fifo.c_str(), nullptr), nullptr);
}

TEST(XFileOpen, RegularFileDescriptorIsBlocking)
{
    TempDir dir;
    const std::string path = dir.file("f");
    write_file(path, "x");
    x_fileex_file *f = x_fileex_open(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // The handle is opaque, but its one field is the descriptor.
    const int fd = *reinterpret_cast<int *>(f);
    // Opening a FIFO must not wait, but non-blocking mode must not remain set on the descriptor of
    // a regular file.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // Close-on-exec keeps the descriptor from being passed on to a program started with exec.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    x_fileex_close(f);
}

TEST(XFileSeek, BeforeStartIsRefusedAndPositionKept)
{
    TempDir dir;
    const std::string path = dir.file("f");
    write_file(path, std::string(100, 'a'));
    x_fileex_file *f = x_fileex_open(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(x_fileex_seek(f, 40, SEEK_SET), 40);
    // From the end of 100 bytes, -8096 would land at -7996. The move is refused and the position
    // stays at 40.
    EXPECT_EQ(x_fileex_seek(f, -8096, SEEK_END), -1);
    EXPECT_EQ(x_fileex_tell(f), 40);
    // The two seek functions differ in their answers: x_fileex_seek gives the new position or -1,
    // x_filexex_seek gives 1 or 0.
    EXPECT_EQ(x_filexex_seek(f, -8096, SEEK_END), 0);
    EXPECT_EQ(x_fileex_tell(f), 40);
    EXPECT_EQ(x_fileex_seek(f, -10, SEEK_END), 90);
    // Relative to the 90 reached by the line before, so 95.
    EXPECT_EQ(x_fileex_seek(f, 5, SEEK_CUR), 95);
    EXPECT_EQ(x_filexex_seek(f, 0, SEEK_SET), 1);
    EXPECT_EQ(x_fileex_tell(f), 0);
    EXPECT_EQ(x_fileex_size(f), 100);
    x_fileex_close(f);
}

TEST(XFileReadWrite, EndOfFileAndWrongDirection)
{
    TempDir dir;
    const std::string path = dir.file("f");
    write_file(path, "abc");
    x_fileex_file *r = x_fileex_open(path.c_str(), "r");
    ASSERT_NE(r, nullptr);
    char buf[16];
    int n = -5;
    // A short read is a success: 16 bytes are asked for, 3 arrive and the answer is 1. Only the
    // next read, with nothing left, answers 0.
    EXPECT_EQ(x_fileex_read(r, buf, sizeof buf, &n), 1);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(x_fileex_read(r, buf, sizeof buf, &n), 0);
    EXPECT_EQ(n, 0);
    // The count pointer may be null; the return value still tells the end of the file.
    EXPECT_EQ(x_fileex_read(r, buf, sizeof buf, nullptr), 0);
    EXPECT_EQ(x_fileex_write(r, "zz", 2, &n), 1) << "write always answers 1";
    EXPECT_EQ(n, -1);
    EXPECT_EQ(x_fileex_write(r, "zz", 2, nullptr), 1);
    // A negative count is refused, never handed to the system as a huge size.
    EXPECT_EQ(x_fileex_read(r, buf, -1, &n), 1);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(x_fileex_close(r), 1);
    EXPECT_EQ(read_file(path), "abc");
}

TEST(XFilePuts, WritesLineWithCrLf)
{
    TempDir dir;
    const std::string path = dir.file("f");
    x_fileex_file *f = x_fileex_open(path.c_str(), "w+");
    ASSERT_NE(f, nullptr);
    // The count includes the added line end: 3 characters and CR LF make 5, and the empty text
    // still writes 2. Null writes nothing, not even a line end.
    EXPECT_EQ(x_fileex_puts(f, "abc"), 5);
    EXPECT_EQ(x_fileex_puts(f, nullptr), 0);
    EXPECT_EQ(x_fileex_puts(f, ""), 2);
    x_fileex_close(f);
    EXPECT_EQ(read_file(path), "abc\r\n\r\n");

    x_fileex_file *r = x_fileex_open(path.c_str(), "r");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(x_fileex_puts(r, "abc"), -1) << "a failed write is not counted as written";
    x_fileex_close(r);
}

TEST(XFileGets, LinesAndLimits)
{
    TempDir dir;
    const std::string path = dir.file("f");
    char buf[10];

    write_file(path, "abcdef");
    x_fileex_file *f = x_fileex_open(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    memset(buf, 'Z', sizeof buf);
    // A size of 4 leaves room for 3 characters and the terminator, so the position moves to 3.
    EXPECT_EQ(x_fileex_gets(f, buf, 4), buf);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], 'Z') << "nothing past the size";
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(x_fileex_gets(f, buf, 1), buf) << "size 1 answers the empty text";
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(x_fileex_tell(f), 3) << "size 1 reads nothing";
    // With size 0 there is no room even for a terminator, so the call is refused.
    EXPECT_EQ(x_fileex_gets(f, buf, 0), nullptr);
    EXPECT_EQ(x_fileex_gets(f, nullptr, 10), nullptr);
    x_fileex_close(f);

    write_file(path, "a\r\nb");
    f = x_fileex_open(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(x_fileex_gets(f, buf, 10), buf);
    // The line end is kept in full, CR and LF. The last line has none and comes back as it is.
    EXPECT_STREQ(buf, "a\r\n");
    EXPECT_EQ(x_fileex_gets(f, buf, 10), buf);
    EXPECT_STREQ(buf, "b");
    // At the end of the file the buffer is emptied as well as null returned, so the previous line
    // cannot be taken for a new one.
    EXPECT_EQ(x_fileex_gets(f, buf, 10), nullptr);
    EXPECT_STREQ(buf, "");
    x_fileex_close(f);

    // A handle that cannot read: the read fails and the line is empty.
    f = x_fileex_open(path.c_str(), "a");
    ASSERT_NE(f, nullptr);
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(x_fileex_gets(f, buf, 10), nullptr);
    EXPECT_STREQ(buf, "");
    x_fileex_close(f);
}

// The truncate call takes no length: it cuts at the current position, so a seek must come first.
// Position 4 leaves "0123".
TEST(XFileTruncate, CutsAtPosition)
{
    TempDir dir;
    const std::string path = dir.file("f");
    write_file(path, "0123456789");
    x_fileex_file *f = x_fileex_open(path.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(x_fileex_seek(f, 4, SEEK_SET), 4);
    EXPECT_EQ(x_fileex_truncate(f), 1);
    EXPECT_EQ(x_fileex_size(f), 4);
    x_fileex_close(f);
    EXPECT_EQ(read_file(path), "0123");

    f = x_fileex_open(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(x_fileex_truncate(f), 0) << "read-only descriptor cannot be cut";
    x_fileex_close(f);
    EXPECT_EQ(read_file(path), "0123");
}

TEST(XFileSizes, BeyondTwoGibibytesIsAFailureNotAWrongNumber)
{
    TempDir dir;
    const std::string path = dir.file("sparse");
    write_file(path, "");
    // 3 GiB is 3221225472, above the int maximum of 2147483647. The file is sparse, so it takes
    // hardly any disk space, and truncate64 accepts the length even where off_t has 32 bits.
    ASSERT_EQ(truncate64(path.c_str(), 3LL << 30), 0);
    int size = 7;
    EXPECT_EQ(x_fs_file_size(path.c_str(), &size), 0);
    // On failure the caller's variable keeps its old value.
    EXPECT_EQ(size, 7);
    // A build with 32-bit offsets cannot open it at all; otherwise the size
    // and the position at its end do not fit an int.
    x_fileex_file *f = x_fileex_open(path.c_str(), "r");
    if (f != nullptr) {
        EXPECT_EQ(x_fileex_size(f), -1);
        EXPECT_EQ(x_fileex_seek(f, 0, SEEK_END), -1);
        EXPECT_EQ(x_filexex_seek(f, 0, SEEK_END), 0);
        // The seek to the end can't be reported in an int, so it must not leave the handle there
        // either.
        EXPECT_EQ(x_fileex_tell(f), 0) << "the refused move is undone";
        x_fileex_close(f);
    } else {
        EXPECT_EQ(sizeof(off_t), 4u) << "only a 32-bit offset build refuses the open";
    }
}

TEST(XFileMisc, FixedAnswersAndHandleChecks)
{
    TempDir dir;
    const std::string path = dir.file("f");
    x_fileex_file *f = x_fileex_open(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(x_fileex_valid(f), 1);
    EXPECT_EQ(x_fileex_flush(f), 1);
    // Flush answers 1 even for null, so its answer doesn't prove that a handle is usable.
    EXPECT_EQ(x_fileex_flush(nullptr), 1);
    EXPECT_EQ(x_fileex_invalid(), -1);
    EXPECT_EQ(x_fileex_close(f), 1);
    // Closing null answers -1 while a real close answers 1; the validity check below reports null
    // as 0 instead.
    EXPECT_EQ(x_fileex_close(nullptr), -1);
    EXPECT_EQ(x_fileex_valid(nullptr), 0);
}

}  // namespace
