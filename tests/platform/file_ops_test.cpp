// File queries and changes by path, against real files, links, pipes and
// identities.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform_fixture.h"
#include "upd/platform.h"

namespace {

using upd_test::TempDir;

// Runs the by-path calls in a temporary directory and checks their effects by other means, such as
// access, read_file and mode_of. The calls answer 1 for success or yes and 0 for failure or no.
// Changes of umask and identity affect the whole process, so they happen in a child whose status
// the parent compares with 0; files the child makes stay visible to the parent. Two tests start as
// root and switch to kNobody, because root passes the permission checks they need to see fail.
const uid_t kNobody = 65534;

class FileOps : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    std::string at(const std::string &name) const { return dir_ / name; }
    TempDir dir_;
};

TEST_F(FileOps, QueriesTable)
{
    ASSERT_TRUE(upd_test::write_file(at("file"), "0123456789"));
    ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("file", at("link_file").c_str()), 0);
    ASSERT_EQ(symlink("sub", at("link_dir").c_str()), 0);
    ASSERT_EQ(symlink("missing", at("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(at("pipe").c_str(), 0644), 0);

    // The rows fix which queries follow a symbolic link: the directory test and the size do
    // ("link_dir" is 1, "link_file" gives 10), the file test and the attributes do not
    // ("link_file" is 0, and all three links report 0xA000). "dangling" therefore has attributes
    // although its target is missing.
    struct QueryCase {
        const char *name;
        int dir_exists;
        int file_exists;
        int size_result;
        uint32_t size;
        unsigned int type;  // 0: attributes fail
    } cases[] = {
        {"file", 0, 1, 1, 10, 0x8000},      {"sub", 1, 0, 0, 0, 0x4000},      {"sub/", 1, 0, 0, 0, 0x4000},
        {"link_file", 0, 0, 1, 10, 0xA000}, {"link_dir", 1, 0, 0, 0, 0xA000}, {"dangling", 0, 0, 0, 0, 0xA000},
        {"missing", 0, 0, 0, 0, 0},         {"pipe", 0, 0, 0, 0, 0x1000},
    };
    for (const QueryCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = at(c.name);
        EXPECT_EQ(SysFsDirExists(path.c_str()), c.dir_exists);
        EXPECT_EQ(SysFsFileExists(path.c_str()), c.file_exists);
        SysSize64 size = {7, 7};
        EXPECT_EQ(SysFsFileSize(path.c_str(), &size), c.size_result);
        if (c.size_result) {
            EXPECT_EQ(size.high, 0u);
            EXPECT_EQ(size.low, c.size);
        } else {
            EXPECT_EQ(size.high, 7u) << "the place is not written on failure";
            EXPECT_EQ(size.low, 7u);
        }
        unsigned int mode = 0x12345;
        EXPECT_EQ(SysFsFileGetAttributes(path.c_str(), &mode), c.type ? 1 : 0);
        if (c.type) {
            EXPECT_EQ(mode & 0xF000u, c.type);
            EXPECT_EQ(mode, static_cast<unsigned int>(upd_test::mode_of(path)));
        }
    }
    EXPECT_EQ(SysFsDirExists(""), 0);
    EXPECT_EQ(SysFsDirExists("/"), 1);
}

TEST_F(FileOps, SetAttributesTakesBackTheWordItGave)
{
    ASSERT_TRUE(upd_test::write_file(at("f"), "x", 0600));
    unsigned int mode = 0;
    ASSERT_EQ(SysFsFileGetAttributes(at("f").c_str(), &mode), 1);
    // The word keeps its file type bits, 0100600 turning into 0100640, so the call has to accept
    // them beside the permissions. A caller can thus change some bits and later hand back the
    // saved word.
    EXPECT_EQ(SysFsFileSetAttributes(at("f").c_str(), (mode & ~0777u) | 0640u), 1);
    EXPECT_EQ(upd_test::mode_of(at("f")) & 07777, 0640u);
    EXPECT_EQ(SysFsFileSetAttributes(at("f").c_str(), mode), 1);
    EXPECT_EQ(upd_test::mode_of(at("f")) & 07777, 0600u);
    EXPECT_EQ(SysFsFileSetAttributes(at("missing").c_str(), 0644), 0);
}

TEST_F(FileOps, ReadOnlyAsRoot)
{
    // A missing file may not be written.
    EXPECT_EQ(SysFsFileIsReadOnly(at("missing").c_str()), 1);
    ASSERT_TRUE(upd_test::write_file(at("writable"), "x", 0664));
    EXPECT_EQ(SysFsFileIsReadOnly(at("writable").c_str()), 0);
    EXPECT_EQ(SysFsFileRemoveReadOnly(at("writable").c_str()), 1);
    EXPECT_EQ(upd_test::mode_of(at("writable")) & 07777, 0664u) << "a writable file is left alone";
    EXPECT_EQ(SysFsFileRemoveReadOnly(at("missing").c_str()), 0);
}

// The read-only rules for a process without privileges, in a child that
// takes the identity of nobody; the files owned by root are made here.
TEST_F(FileOps, ReadOnlyForAnUnprivilegedProcess)
{
    ASSERT_EQ(geteuid(), 0u) << "this test changes identity and needs to start as root";
    // The child needs to enter this directory and create its own files there after it has given up
    // root.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    ASSERT_TRUE(upd_test::write_file(at("root_rw"), "r", 0644));
    ASSERT_TRUE(upd_test::write_file(at("root_ro"), "r", 0444));
    int status = upd_test::in_child([&]() {
        // Groups and group id go first: once setuid has dropped root, the process may no longer
        // change them.
        CHILD_CHECK(setgroups(0, nullptr) == 0);
        CHILD_CHECK(setgid(kNobody) == 0);
        CHILD_CHECK(setuid(kNobody) == 0);
        CHILD_CHECK(geteuid() == kNobody);
        // The branch under test is real: the system refuses the write.
        CHILD_CHECK(open(at("root_rw").c_str(), O_WRONLY) < 0 && errno == EACCES);

        CHILD_CHECK(upd_test::write_file(at("own_ro"), "o", 0444));
        CHILD_CHECK(upd_test::write_file(at("own_rw"), "o", 0664));
        CHILD_CHECK(SysFsFileIsReadOnly(at("own_rw").c_str()) == 0);
        CHILD_CHECK(SysFsFileIsReadOnly(at("own_ro").c_str()) == 1);
        // Only the owner may write under 0644, so the answer is 1 for nobody: it depends on who
        // asks, not just on the owner's bit.
        CHILD_CHECK(SysFsFileIsReadOnly(at("root_rw").c_str()) == 1);
        CHILD_CHECK(SysFsFileIsReadOnly(at("root_ro").c_str()) == 1);

        // Own file without the owner's write bit: the bit is added.
        CHILD_CHECK(SysFsFileRemoveReadOnly(at("own_ro").c_str()) == 1);
        // 0444 plus the owner's write bit 0200 gives 0644; group and others gain nothing.
        CHILD_CHECK((upd_test::mode_of(at("own_ro")) & 07777) == 0644);
        CHILD_CHECK(SysFsFileIsReadOnly(at("own_ro").c_str()) == 0);
        // Owner's bit set, still not writable: another reason, not changed.
        CHILD_CHECK(SysFsFileRemoveReadOnly(at("root_rw").c_str()) == 0);
        CHILD_CHECK((upd_test::mode_of(at("root_rw")) & 07777) == 0644);
        // Not the owner: the mode cannot be changed.
        CHILD_CHECK(SysFsFileRemoveReadOnly(at("root_ro").c_str()) == 0);
        CHILD_CHECK((upd_test::mode_of(at("root_ro")) & 07777) == 0444);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(FileOps, RemoveTakesNamesNotDirectories)
{
    ASSERT_TRUE(upd_test::write_file(at("f"), "x"));
    ASSERT_TRUE(upd_test::write_file(at("g"), "x"));
    ASSERT_TRUE(upd_test::write_file(at("target"), "t"));
    ASSERT_EQ(symlink("target", at("link").c_str()), 0);
    ASSERT_EQ(mkdir(at("d").c_str(), 0700), 0);
    EXPECT_EQ(SysFsFileRemove(at("f").c_str()), 1);
    EXPECT_EQ(access(at("f").c_str(), F_OK), -1);
    EXPECT_EQ(SysFsFileRemoveEx(at("g").c_str()), 1);
    EXPECT_EQ(access(at("g").c_str(), F_OK), -1);
    EXPECT_EQ(SysFsFileRemove(at("f").c_str()), 0) << "already gone";
    // The directory is empty, so the refusal is about its type, not its contents.
    EXPECT_EQ(SysFsFileRemove(at("d").c_str()), 0);
    EXPECT_EQ(SysFsDirExists(at("d").c_str()), 1);
    EXPECT_EQ(SysFsFileRemove(at("link").c_str()), 1);
    EXPECT_EQ(upd_test::read_file(at("target")), "t") << "the link goes, not its target";
}

// The content "A" travels from a to b to c. If the second call took its arguments in the order of
// the first, it would look for c, which does not exist yet, and answer 0.
TEST_F(FileOps, RenameInBothArgumentOrders)
{
    ASSERT_TRUE(upd_test::write_file(at("a"), "A"));
    ASSERT_TRUE(upd_test::write_file(at("b"), "old B"));
    EXPECT_EQ(SysFsFileRename(at("a").c_str(), at("b").c_str()), 1);
    EXPECT_EQ(upd_test::read_file(at("b")), "A") << "the existing file is replaced";
    EXPECT_EQ(access(at("a").c_str(), F_OK), -1);
    // The new name comes first.
    EXPECT_EQ(SysFsFileRenameEx(at("c").c_str(), at("b").c_str()), 1);
    EXPECT_EQ(upd_test::read_file(at("c")), "A");
    EXPECT_EQ(access(at("b").c_str(), F_OK), -1);
    EXPECT_EQ(SysFsFileRename(at("missing").c_str(), at("x").c_str()), 0);
    EXPECT_EQ(SysFsFileRenameEx(at("x").c_str(), at("missing").c_str()), 0);
}

TEST_F(FileOps, DirCreateMakesOneLevelWith0700)
{
    int status = upd_test::in_child([&]() {
        umask(0);
        CHILD_CHECK(SysFsDirCreate(at("new").c_str()) == 1);
        CHILD_CHECK((upd_test::mode_of(at("new")) & 07777) == 0700);
        CHILD_CHECK(S_ISDIR(upd_test::mode_of(at("new"))));
        // A mask can only take bits away: 070 leaves 0700 whole because no group bits were
        // requested, while 0300 turns it into 0400. The last case also shows that no later chmod
        // restores the owner's bits.
        umask(070);
        CHILD_CHECK(SysFsDirCreate(at("masked").c_str()) == 1);
        CHILD_CHECK((upd_test::mode_of(at("masked")) & 07777) == 0700);
        umask(0300);
        CHILD_CHECK(SysFsDirCreate(at("owner_masked").c_str()) == 1);
        CHILD_CHECK((upd_test::mode_of(at("owner_masked")) & 07777) == 0400);
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(SysFsDirCreate(at("new").c_str()), 0) << "already there";
    EXPECT_EQ(SysFsDirCreate(at("no/parent").c_str()), 0);
    EXPECT_EQ(SysFsDirExists(at("no").c_str()), 0);
}

// Byte i is (7 * i + i / 251) mod 256. The second term keeps blocks from being alike: byte 0 is 0,
// but byte 4096 is (28672 + 16) mod 256 = 16, so a block that is lost, doubled or out of place
// shows up in a comparison.
std::string pattern_bytes(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

TEST_F(FileOps, CopyContents)
{
    // This makes 12411 bytes, so the copy ends with a part of 123 bytes after three units of 4096
    // and cannot pass by handling full blocks only.
    const std::string data = pattern_bytes(3 * 4096 + 123);
    ASSERT_TRUE(upd_test::write_file(at("src"), data, 0600));
    EXPECT_EQ(SysFsFileCopy(at("src").c_str(), at("dst").c_str()), 1);
    EXPECT_EQ(upd_test::read_file(at("dst")), data);
    // An existing, longer target is emptied first.
    ASSERT_TRUE(upd_test::write_file(at("long"), std::string(20000, 'L')));
    // Without emptying, 20000 - 12411 = 7589 old bytes would remain behind the copied data.
    EXPECT_EQ(SysFsFileCopyEx(at("src").c_str(), at("long").c_str()), 1);
    EXPECT_EQ(upd_test::read_file(at("long")), data);
    // Empty source, empty target.
    ASSERT_TRUE(upd_test::write_file(at("empty"), ""));
    EXPECT_EQ(SysFsFileCopy(at("empty").c_str(), at("empty_copy").c_str()), 1);
    EXPECT_EQ(upd_test::read_file(at("empty_copy")), "");
    // A missing source makes no target.
    EXPECT_EQ(SysFsFileCopy(at("missing").c_str(), at("none").c_str()), 0);
    EXPECT_EQ(access(at("none").c_str(), F_OK), -1);
    EXPECT_EQ(SysFsFileCopy(at("src").c_str(), at("no/dir/dst").c_str()), 0);
}

// Three names lead to one file: its own, a symbolic link and a hard link. Opening the target with
// truncation would empty the source before it is read, and comparing path strings would not
// notice, so the identity of the files has to be compared. The move must refuse as well, or it
// would remove a name without having copied anything.
TEST_F(FileOps, CopyOntoItselfKeepsTheFile)
{
    ASSERT_TRUE(upd_test::write_file(at("self"), "precious"));
    ASSERT_EQ(symlink("self", at("alias").c_str()), 0);
    ASSERT_EQ(link(at("self").c_str(), at("hard").c_str()), 0);
    EXPECT_EQ(SysFsFileCopy(at("self").c_str(), at("self").c_str()), 0);
    EXPECT_EQ(SysFsFileCopy(at("self").c_str(), at("alias").c_str()), 0);
    EXPECT_EQ(SysFsFileMove(at("hard").c_str(), at("self").c_str()), 0);
    EXPECT_EQ(upd_test::read_file(at("self")), "precious");
    EXPECT_EQ(upd_test::read_file(at("hard")), "precious");
}

TEST_F(FileOps, CopyThatFailsMidwayAnswersZero)
{
    ASSERT_TRUE(upd_test::write_file(at("src"), pattern_bytes(10000)));
    // Every write to /dev/full fails.
    EXPECT_EQ(SysFsFileCopy(at("src").c_str(), "/dev/full"), 0);
    // The move depends on the copy's answer: the source may be removed only after the writes have
    // succeeded, or its content would be lost.
    EXPECT_EQ(SysFsFileMove(at("src").c_str(), "/dev/full"), 0);
    EXPECT_EQ(SysFsFileExists(at("src").c_str()), 1) << "a failed move keeps its source";
    // A directory opens but cannot be read.
    ASSERT_EQ(mkdir(at("d").c_str(), 0700), 0);
    EXPECT_EQ(SysFsFileCopy(at("d").c_str(), at("from_dir").c_str()), 0);
}

TEST_F(FileOps, MoveCopiesThenRemoves)
{
    ASSERT_TRUE(upd_test::write_file(at("src"), "moving"));
    EXPECT_EQ(SysFsFileMove(at("src").c_str(), at("dst").c_str()), 1);
    EXPECT_EQ(upd_test::read_file(at("dst")), "moving");
    EXPECT_EQ(access(at("src").c_str(), F_OK), -1);
    EXPECT_EQ(SysFsFileMove(at("src").c_str(), at("again").c_str()), 0);
    EXPECT_EQ(access(at("again").c_str(), F_OK), -1);
}

TEST_F(FileOps, MoveWhoseSourceCannotBeRemovedKeepsBoth)
{
    ASSERT_EQ(geteuid(), 0u) << "this test changes identity and needs to start as root";
    // Removing a name needs write permission on its directory. Mode 0755 lets nobody reach and
    // read the source but not unlink it, so the copy succeeds and the removal fails. A 0 from the
    // move can therefore leave a complete target.
    ASSERT_EQ(mkdir(at("locked").c_str(), 0755), 0);
    ASSERT_TRUE(upd_test::write_file(at("locked/src"), "stays", 0644));
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    int status = upd_test::in_child([&]() {
        CHILD_CHECK(setgroups(0, nullptr) == 0);
        CHILD_CHECK(setgid(kNobody) == 0);
        CHILD_CHECK(setuid(kNobody) == 0);
        CHILD_CHECK(SysFsFileMove(at("locked/src").c_str(), at("dst").c_str()) == 0);
        CHILD_CHECK(upd_test::read_file(at("locked/src")) == "stays");
        CHILD_CHECK(upd_test::read_file(at("dst")) == "stays");
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// The call takes over the handle and closes it on success, on a missing source and on a failed
// write. A caller must not use or close h afterwards, since the number may already belong to
// another file.
TEST_F(FileOps, CopyToFileDescriptorClosesTheHandle)
{
    const std::string data = pattern_bytes(9000);
    ASSERT_TRUE(upd_test::write_file(at("src"), data));
    int h = open(at("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(h, 0);
    EXPECT_EQ(SysFsFileCopyToFileDescriptor(at("src").c_str(), h), 1);
    EXPECT_EQ(fcntl(h, F_GETFD), -1) << "the handle is closed";
    EXPECT_EQ(upd_test::read_file(at("out")), data);

    h = open(at("out2").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(h, 0);
    EXPECT_EQ(SysFsFileCopyToFileDescriptor(at("missing").c_str(), h), 0);
    EXPECT_EQ(fcntl(h, F_GETFD), -1) << "closed on failure too";

    h = open("/dev/full", O_WRONLY);
    ASSERT_GE(h, 0);
    EXPECT_EQ(SysFsFileCopyToFileDescriptor(at("src").c_str(), h), 0) << "a failed write is reported";
    EXPECT_EQ(fcntl(h, F_GETFD), -1);
}

}  // namespace
