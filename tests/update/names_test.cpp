// Names with subdirectories, and names that would reach outside the local
// directory: nothing outside it is ever created, replaced or removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "update_helpers.h"

namespace {

using updtest::Host;
using updtest::PublishedTree;
using Names = std::vector<std::string>;

// Two places show an escape: the canary sits one level above the local directory, where
// "../canary" points, and the victim in an unrelated directory, reached by absolute paths and
// links. Each test calls ExpectOutsideUntouched once its runs are over.
class NameSafety : public testing::Test {
protected:
    NameSafety() : tree(server_root.path()), nginx(server_root.path())
    {
        // The local directory lies inside a sandbox; the canary beside it.
        local_path = sandbox.file("local");
        // EXPECT rather than ASSERT, because the fatal macros of GoogleTest cannot be used in a
        // constructor.
        EXPECT_EQ(mkdir(local_path.c_str(), 0755), 0);
        updtest::write_file(sandbox.file("canary"), "canary");
        updtest::write_file(outside.file("victim"), "victim");
    }

    std::string local(const std::string &name) const { return local_path + "/" + name; }
    std::string base() const { return nginx.url("/"); }

    // Everything outside the local directory is as the fixture made it.
    void ExpectOutsideUntouched() const
    {
        // The sandbox count takes in the files of the local directory, which a test may change
        // freely, so the one file more has to be the canary.
        EXPECT_EQ(updtest::files_under(sandbox.path()).size(), updtest::files_under(local_path).size() + 1)
            << "something appeared beside the local directory";
        EXPECT_EQ(updtest::read_file(sandbox.file("canary")), "canary");
        EXPECT_EQ(updtest::files_under(outside.path()), Names({"victim"}));
        EXPECT_EQ(updtest::read_file(outside.file("victim")), "victim");
    }

    updtest::TempDir sandbox;
    updtest::TempDir outside;
    updtest::TempDir server_root;
    std::string local_path;
    PublishedTree tree;
    updtest::Nginx nginx;
};

TEST_F(NameSafety, SubdirectoriesAreCreatedAndFilled)
{
    updtest::write_file(local("bin/old"), "old");
    tree.add("bin/tool", "tool");
    tree.add("bin/old", "", '-');
    tree.add("share/doc/deep/readme", "readme");
    tree.publish();

    // The mask takes part in the mode of new directories; fixed at 022, it makes the 0755 expected
    // below independent of who runs the test.
    const mode_t old_mask = umask(022);
    Host host(base(), local_path);
    ASSERT_EQ(UpdCheck(host.s), UPD_OK);
    // The answer is kept aside so that the mask is restored before it is asserted on, as a failing
    // ASSERT leaves the test at once.
    const int ran = UpdRun(host.s);
    umask(old_mask);
    ASSERT_EQ(ran, UPD_OK);
    EXPECT_EQ(updtest::read_file(local("bin/tool")), "tool");
    EXPECT_EQ(updtest::read_file(local("share/doc/deep/readme")), "readme");
    EXPECT_FALSE(updtest::path_exists(local("bin/old")));
    struct stat st;
    ASSERT_EQ(stat(local("share/doc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(updtest::work_files_under(local_path), Names());
    EXPECT_NE(nginx.access_log().find("/kiv/share/doc/deep/readme.gzip"), std::string::npos);
    ExpectOutsideUntouched();
}

TEST_F(NameSafety, UnsafeIndexNamesAreNeverListed)
{
    const std::string canary = sandbox.file("canary");
    const std::string victim = outside.file("victim");
    const std::string d = updtest::md5_hex("evil");
    // The rule is on the form of the name, not on where it leads: "a/../b" would stay inside and
    // is refused as well. So are absolute paths, empty and "." parts, a trailing slash, ".."
    // between backslashes and a control byte.
    const std::vector<std::string> unsafe = {
        "../canary", "../../canary", "a/../../canary", "..", canary,       victim,       "/etc/hostname", "a//b",
        "a/",        "./x",          "a/./b",          ".",  "dir\\..\\x", "..\\canary", "x\x01y",        "sub/..",
        "a/../b",
    };
    std::string index;
    for (const std::string &name : unsafe) {
        for (char action : {'+', '0', '-'}) {
            index += std::string(1, action) + " " + d + " " + name + " 4\n";
        }
    }
    // This one good line comes after all 51 refused ones (17 names, three actions), so it also
    // shows that a refused line is skipped without ending the check.
    index += "+ " + d + " fine 4\n";
    tree.publish_raw(index);
    tree.payload("fine", updtest::gzip_bytes("evil"));

    Host host(base(), local_path);
    ASSERT_EQ(UpdCheck(host.s), UPD_OK);
    EXPECT_EQ(host.listed(), Names({"+fine"}));
    ASSERT_EQ(UpdRun(host.s), UPD_OK);
    EXPECT_EQ(updtest::files_under(local_path), Names({"fine"}));
    ExpectOutsideUntouched();
}

// VerAddFile puts entries straight into the list without going through UpdCheck, so the run has to
// test the names itself. One bad entry refuses the whole run: "fine", listed before it, is not
// installed either.
TEST_F(NameSafety, UnsafeHostEntriesAreRefusedByTheRun)
{
    const std::string d = updtest::md5_hex("evil");
    tree.payload("fine", updtest::gzip_bytes("evil"));
    const std::vector<std::string> unsafe = {"../canary", outside.file("victim"), "a//b", "x/.."};
    for (const std::string &name : unsafe) {
        for (char action : {'+', '-'}) {
            SCOPED_TRACE(name + " " + action);
            Host host(base(), local_path);
            SysSize64 size = {0, 4};
            ASSERT_EQ(VerAddFile(host.location(), "fine", size, '+', d.c_str()), 1);
            ASSERT_EQ(VerAddFile(host.location(), name.c_str(), size, action, d.c_str()), 1);
            EXPECT_EQ(UpdRun(host.s), UPD_NOTHING_TO_DO);
            EXPECT_FALSE(updtest::path_exists(local("fine")));
            ExpectOutsideUntouched();
        }
    }
}

TEST_F(NameSafety, SymbolicLinksOnTheWayAreNotFollowed)
{
    // One link sits directly in the local directory and the other below a real directory, so each
    // part of a path has to be looked at, not just the first.
    ASSERT_EQ(symlink(outside.path().c_str(), local("link").c_str()), 0);
    ASSERT_EQ(mkdir(local("real").c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), local("real/inner").c_str()), 0);

    struct Case {
        std::string name;
        char action;
    } cases[] = {
        {"link/victim", '-'},         {"link/victim", '+'},       {"link/newfile", '+'},
        {"link/newdir/newfile", '+'}, {"real/inner/victim", '-'}, {"real/inner/newfile", '+'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + " " + c.action);
        tree.clear();
        tree.add(c.name, "evil", c.action);
        tree.publish();
        Host host(base(), local_path);
        // The check may list the line (the file under the link differs); the
        // run refuses to go through the link.
        const int checked = UpdCheck(host.s);
        ASSERT_TRUE(checked == UPD_OK || checked == UPD_NOTHING_TO_DO) << checked;
        if (checked == UPD_OK) {
            // Deletions have to answer this too: '-' on "link/victim" would otherwise remove the
            // file outside.
            EXPECT_EQ(UpdRun(host.s), UPD_FILE_OPEN);
        }
        ExpectOutsideUntouched();
    }
    // A link standing as the file itself is replaced, not written through.
    ASSERT_EQ(symlink(outside.file("victim").c_str(), local("as_file").c_str()), 0);
    tree.clear();
    tree.add("as_file", "replaced");
    tree.publish();
    Host host(base(), local_path);
    ASSERT_EQ(UpdCheck(host.s), UPD_OK);
    EXPECT_EQ(UpdRun(host.s), UPD_OK);
    struct stat st;
    // lstat looks at the entry itself; stat would follow a link still in place and report on the
    // victim, which is a regular file too.
    ASSERT_EQ(lstat(local("as_file").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(updtest::read_file(local("as_file")), "replaced");
    ExpectOutsideUntouched();
}

TEST_F(NameSafety, LeftoversUnderWorkNamesAreNotWrittenThrough)
{
    // Links planted under the download target and the staged name.
    ASSERT_EQ(symlink(outside.file("victim").c_str(), local("f.gzip").c_str()), 0);
    // Opening either name for writing while the link is still there would overwrite the victim
    // through it.
    ASSERT_EQ(symlink(outside.file("victim").c_str(), local("f.updpnd").c_str()), 0);
    tree.add("f", "fresh");
    tree.publish();
    Host host(base(), local_path);
    ASSERT_EQ(UpdCheck(host.s), UPD_OK);
    EXPECT_EQ(UpdRun(host.s), UPD_OK);
    EXPECT_EQ(updtest::read_file(local("f")), "fresh");
    EXPECT_EQ(updtest::work_files_under(local_path), Names());
    ExpectOutsideUntouched();
}

}  // namespace
