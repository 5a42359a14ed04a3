// The x_fs_* path functions and x_sock_* functions of the minimal layer.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/servers.h"
#include "upd/platform.h"

namespace {

using updtest::read_file;
using updtest::TempDir;
using updtest::write_file;

// One regular file, one directory and a symbolic link to each are enough to show where the queries
// differ: the file queries look through a link, the directory query does not.
TEST(XFsQueries, SizeExistsAndDirectories)
{
    TempDir dir;
    const std::string file = dir.file("f");
    const std::string sub = dir.file("sub");
    const std::string file_link = dir.file("flink");
    const std::string dir_link = dir.file("dlink");
    write_file(file, "12345");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(symlink(file.c_str(), file_link.c_str()), 0);
    ASSERT_EQ(symlink(sub.c_str(), dir_link.c_str()), 0);

    // Starts at a value no file can have, so the 5 below must have been written by the call.
    int size = -1;
    EXPECT_EQ(x_fs_file_size(file.c_str(), &size), 1);
    EXPECT_EQ(size, 5);
    // Reset, or the 5 left by the first call would hide a call that stores nothing for a link.
    size = -1;
    EXPECT_EQ(x_fs_file_size(file_link.c_str(), &size), 1) << "links are followed";
    EXPECT_EQ(size, 5);
    // The place for the size is optional; the answer alone then tells whether the file could be
    // sized.
    EXPECT_EQ(x_fs_file_size(file.c_str(), nullptr), 1);
    // Neither 0 nor -1, so a failing call that stored either of these as its answer would be
    // noticed.
    size = -9;
    EXPECT_EQ(x_fs_file_size(dir.file("none").c_str(), &size), 0);
    EXPECT_EQ(size, -9) << "the place stays untouched";

    EXPECT_EQ(x_fs_file_exists(file.c_str()), 1);
    EXPECT_EQ(x_fs_file_exists(file_link.c_str()), 1);
    // A directory exists under this path, yet the answer is 0: the query is about files, not about
    // the name being taken.
    EXPECT_EQ(x_fs_file_exists(sub.c_str()), 0);
    EXPECT_EQ(x_fs_file_exists(dir.file("none").c_str()), 0);
    EXPECT_EQ(x_fs_file_exists(nullptr), 0);

    EXPECT_EQ(x_fs_dir_exists(sub.c_str()), 1);
    EXPECT_EQ(x_fs_dir_exists(dir_link.c_str()), 0) << "a link to a directory is not one";
    EXPECT_EQ(x_fs_dir_exists(file.c_str()), 0);
    EXPECT_EQ(x_fs_dir_exists(nullptr), 0);

    EXPECT_EQ(x_fs_path_is_abs("/a"), 1);
    EXPECT_EQ(x_fs_path_is_abs("a/b"), 0);
    // An empty path has no leading slash and so counts as relative, the same answer as for null.
    EXPECT_EQ(x_fs_path_is_abs(""), 0);
    EXPECT_EQ(x_fs_path_is_abs(nullptr), 0);
}

TEST(XFsDirectories, CreateRemoveAndFixedAnswers)
{
    TempDir dir;
    const std::string sub = dir.file("sub");
    EXPECT_EQ(x_fs_dir_create(sub.c_str()), 1);
    struct stat st;
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    // 0077 selects the bits of group and others: 0700 & 0077 is 0 and passes, while 0755 & 0077
    // leaves 0055 and would fail.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "owner only";
    EXPECT_EQ(x_fs_dir_create(sub.c_str()), 0) << "already there";
    // The parent "a" does not exist and is not made on the way, so a caller has to create a deeper
    // path level by level.
    EXPECT_EQ(x_fs_dir_create(dir.file("a/b").c_str()), 0) << "one level only";
    // The source exists and the new name is free, so a real rename would succeed here; the 0 is
    // the fixed answer of a function that leaves the tree alone.
    EXPECT_EQ(x_fs_dir_rename(sub.c_str(), dir.file("other").c_str()), 0);
    EXPECT_EQ(x_fs_dir_exists(sub.c_str()), 1) << "nothing renamed";
    EXPECT_EQ(x_fs_dir_remove(sub.c_str()), 1);
    EXPECT_EQ(x_fs_dir_remove(sub.c_str()), 0);
    // Known content in the buffer makes it visible that the call answers 0 without writing a name.
    char name[32] = "keep";
    EXPECT_EQ(x_fs_gettempname(name, sizeof name), 0);
    EXPECT_STREQ(name, "keep");
}

TEST(XFsFiles, RenameAndRemove)
{
    TempDir dir;
    write_file(dir.file("a"), "A");
    EXPECT_EQ(x_fs_file_rename(dir.file("a").c_str(), dir.file("b").c_str()), 1);
    EXPECT_EQ(read_file(dir.file("b")), "A");
    // The first rename took "a" away, so this one has no source; it would succeed if the steps
    // were swapped.
    EXPECT_EQ(x_fs_file_rename(dir.file("a").c_str(), dir.file("c").c_str()), 0);
    EXPECT_EQ(x_fs_file_remove(dir.file("b").c_str()), 1);
    EXPECT_EQ(x_fs_file_remove(dir.file("b").c_str()), 0);
}

// The copy follows the rule of strncpy: at most the given size is written, a longer buffer is
// filled up with zero bytes, and a shorter one gets no terminator.
TEST(XFsGetTempPath, BoundedCopyRule)
{
    char buf[12];
    // The filler shows both which bytes were zeroed and which were never reached.
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(x_fs_gettemppath(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "/tmp/");
    // "/tmp/" takes indexes 0 to 4, so the terminator and the padding are the seven bytes from 5
    // to 11.
    for (size_t i = 5; i < sizeof buf; i++) EXPECT_EQ(buf[i], '\0') << i;

    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(x_fs_gettemppath(buf, 5), 1);
    // The string is built with an explicit length because the buffer holds no terminator. Five
    // characters fill the size exactly, and the sixth is still the filler.
    EXPECT_EQ(std::string(buf, 6), "/tmp/Z") << "size 5: unterminated, nothing past it";
    memset(buf, 'Z', sizeof buf);
    // A cut path still answers 1, so the result does not tell a caller that the buffer was too
    // small; six bytes are needed for the path and its terminator.
    EXPECT_EQ(x_fs_gettemppath(buf, 3), 1);
    EXPECT_EQ(std::string(buf, 4), "/tmZ");
    EXPECT_EQ(x_fs_gettemppath(nullptr, 10), 0);
}

TEST(XFsCopy, ContentAndEmptyFile)
{
    TempDir dir;
    std::string big;
    // As 7 and 256 share no factor, the bytes run through all 256 values, zero included, so a copy
    // that treated the content as text would be caught.
    for (int i = 0; i < 10000; i++) big.push_back(static_cast<char>(i * 7));
    write_file(dir.file("big"), big);
    // Twice as long as the source: without truncation, 10000 bytes of 'o' would remain behind the
    // copied content.
    write_file(dir.file("old"), std::string(20000, 'o'));
    EXPECT_EQ(x_fs_file_copy(dir.file("big").c_str(), dir.file("old").c_str()), 1);
    EXPECT_EQ(read_file(dir.file("old")), big) << "the destination is emptied first";

    write_file(dir.file("empty"), "");
    EXPECT_EQ(x_fs_file_copy(dir.file("empty").c_str(), dir.file("e2").c_str()), 1);
    EXPECT_EQ(read_file(dir.file("e2")), "");
    struct stat st;
    ASSERT_EQ(stat(dir.file("e2").c_str(), &st), 0);
    // The copy is created for its owner alone, as no bit of group or others may be set.
    EXPECT_EQ(st.st_mode & 0077, 0u);

    EXPECT_EQ(x_fs_file_copy(dir.file("none").c_str(), dir.file("x").c_str()), 0);
    // A missing source must be noticed before the destination is created, or an empty "x" would be
    // left here.
    EXPECT_EQ(x_fs_file_exists(dir.file("x").c_str()), 0);
    EXPECT_EQ(x_fs_file_copy(dir.file("big").c_str(), dir.file("no/dir").c_str()), 0);
    // A directory as the source: the read fails, so the copy does.
    EXPECT_EQ(x_fs_file_copy(dir.path().c_str(), dir.file("y").c_str()), 0);
}

// Since a copy empties its destination first, copying a file onto itself would destroy the content
// before it is read. The case has to be recognised before anything is truncated.
TEST(XFsCopy, OntoItselfKeepsTheFile)
{
    TempDir dir;
    write_file(dir.file("a"), "precious");
    // A second name for the same file: comparing the two path strings would not reveal that they
    // are one.
    ASSERT_EQ(link(dir.file("a").c_str(), dir.file("hard").c_str()), 0);
    EXPECT_EQ(x_fs_file_copy(dir.file("a").c_str(), dir.file("a").c_str()), 0);
    EXPECT_EQ(x_fs_file_copy(dir.file("a").c_str(), dir.file("hard").c_str()), 0);
    // For a move the danger is double, as removing the source afterwards would also remove the
    // only name given.
    EXPECT_EQ(x_fs_file_move(dir.file("a").c_str(), dir.file("a").c_str()), 0);
    EXPECT_EQ(read_file(dir.file("a")), "precious");
}

TEST(XFsMove, CopiesThenRemovesSource)
{
    TempDir dir;
    write_file(dir.file("a"), "payload");
    EXPECT_EQ(x_fs_file_move(dir.file("a").c_str(), dir.file("b").c_str()), 1);
    EXPECT_EQ(read_file(dir.file("b")), "payload");
    EXPECT_EQ(x_fs_file_exists(dir.file("a").c_str()), 0);

    // The destination cannot be created: the source stays.
    EXPECT_EQ(x_fs_file_move(dir.file("b").c_str(), dir.file("no/such").c_str()), 0);
    // The source may be removed only after the copy has succeeded, so a failure at the destination
    // costs nothing.
    EXPECT_EQ(read_file(dir.file("b")), "payload");
}

TEST(XFsMove, SourceThatCannotBeRemovedLeavesNoCopy)
{
    // A file of /proc reads like any other but cannot be unlinked, not even
    // by root.
    TempDir dir;
    const std::string target = dir.file("b");
    // The copy itself works and the removal of the source fails. The move then answers 0 and has
    // to take its copy back, so that the caller finds the tree as it was.
    EXPECT_EQ(x_fs_file_move("/proc/self/status", target.c_str()), 0);
    EXPECT_EQ(x_fs_file_exists(target.c_str()), 0) << "the copy is removed";
    EXPECT_EQ(x_fs_file_exists("/proc/self/status"), 1);
}

// The test plays the part of the search itself: it fills the stream, entry and block of a record
// by hand, which lets it try each reader and the close on states it chooses.
TEST(XFsFind, RecordReadersAndClose)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    write_file(dir.file("file"), "x");
    char *cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    // Names from readdir carry no directory, so the listed directory is made the current one and a
    // bare name leads to the right file. The setting belongs to the whole process and is put back
    // at the end.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);

    EXPECT_EQ(x_fs_findname(nullptr), nullptr);
    EXPECT_EQ(x_fs_findclose(nullptr), 0);
    EXPECT_EQ(x_fs_find_isdir(nullptr), 0);
    EXPECT_EQ(x_fs_find_isfile(nullptr), 0);

    // Zeroed memory stands for a record without stream, entry or block. It comes from the heap
    // because a successful close releases the record too.
    x_fs_find_record *rec = static_cast<x_fs_find_record *>(calloc(1, sizeof *rec));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(x_fs_findname(rec), nullptr);
    // Closing without a stream answers 0 but still frees the block. Its pointer has to be cleared,
    // as the record lives on and is closed again below.
    rec->block = malloc(16);
    EXPECT_EQ(x_fs_findclose(rec), 0) << "no stream: the record stays";
    EXPECT_EQ(rec->block, nullptr) << "the released block is not left dangling";

    rec->stream = opendir(".");
    ASSERT_NE(rec->stream, nullptr);
    int dirs = 0, files = 0;
    // The entry belongs to the stream and is read before the next readdir. The names "." and ".."
    // match neither branch and are passed over.
    while ((rec->entry = readdir(rec->stream)) != nullptr) {
        const std::string name = x_fs_findname(rec);
        if (name == "sub") {
            EXPECT_EQ(x_fs_find_isdir(rec), 1);
            EXPECT_EQ(x_fs_find_isfile(rec), 0);
            dirs++;
        } else if (name == "file") {
            EXPECT_EQ(x_fs_find_isdir(rec), 0);
            EXPECT_EQ(x_fs_find_isfile(rec), 1);
            files++;
        }
    }
    EXPECT_EQ(dirs, 1);
    EXPECT_EQ(files, 1);
    // With stream and block both set, the close now has everything to release; the record must not
    // be touched afterwards.
    rec->block = malloc(16);
    EXPECT_EQ(x_fs_findclose(rec), 1);  // stream closed, block and record released (ASan)

    ASSERT_EQ(chdir(cwd), 0);
    free(cwd);
}

TEST(XSock, StartStopAndClose)
{
    EXPECT_EQ(x_sock_startup_interface(), 0);
    EXPECT_EQ(x_sock_cleanup_interface(), 0);

    // 0 is a valid descriptor for the system, but this function refuses it, so a zeroed socket
    // field cannot close standard input.
    EXPECT_EQ(x_sock_close_socket(0), -1);
    EXPECT_NE(fcntl(0, F_GETFD), -1) << "descriptor 0 stays open";
    EXPECT_EQ(x_sock_close_socket(-3), -1);

    // A connected pair gives real sockets without any network or port.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(x_sock_close_socket(pair[0]), 0);
    // No descriptor may be opened between the close and these checks: the system hands out the
    // lowest free number, and a new one could take the place of the closed one.
    EXPECT_EQ(fcntl(pair[0], F_GETFD), -1) << "closed";
    EXPECT_EQ(x_sock_close_socket(pair[0]), -1) << "the system's answer for a closed one";
    EXPECT_EQ(x_sock_close_socket(pair[1]), 0);
}

}  // namespace
