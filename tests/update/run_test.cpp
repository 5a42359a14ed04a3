// Installation against nginx: the check and the run driven as a host would,
// the outcomes of failures, and what each leaves on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "update_helpers.h"

namespace {

using updtest::Host;
using updtest::PublishedTree;
using Names = std::vector<std::string>;

// Checks how UpdCheck and UpdRun behave together against a local nginx, judged by their return
// codes and by the files found on disk afterwards. A test fills the tree with index entries and
// payloads and publishes it; UpdCheck then compares the index with the local directory and builds
// the lists that UpdRun works through. The check therefore has to come before the run, and a
// second check shows whether anything is still outstanding. Failures before installation leave the
// old files standing, and work_files() confirms that no staging files remain.
class Run : public testing::Test {
protected:
    Run() : tree(server_root.path()), nginx(new updtest::Nginx(server_root.path())) {}

    std::string local(const std::string &name) const { return local_dir.file(name); }
    // The URL ends in a slash, so callers append paths such as "kiv/a.gzip" directly. It
    // dereferences nginx and cannot be called once a test has reset that pointer.
    std::string base() const { return nginx->url("/"); }
    Names work_files() const { return updtest::work_files_under(local_dir.path()); }

    // Members are constructed in declaration order: server_root has to come before tree and nginx,
    // which both take its path, and it outlives them on destruction.
    updtest::TempDir server_root;
    updtest::TempDir local_dir;
    PublishedTree tree;
    // Held by pointer so that a test can stop the server between the check and the run.
    std::unique_ptr<updtest::Nginx> nginx;
};

TEST_F(Run, FirstUpdateInstallsEverythingByteForByte)
{
    const std::string big = updtest::random_bytes(200000, 1);  // several unpack buffers
    const std::string text(50000, 'z');                        // compresses well
    tree.add("big.bin", big);
    tree.add("text.txt", text);
    tree.add("one", "1");
    tree.publish();

    Host host(base(), local_dir.path());
    ASSERT_EQ(UpdCheck(host.s), UPD_OK);
    // The list follows the order in which entries were added, not the alphabet; the first
    // character is the action of the entry.
    EXPECT_EQ(host.listed(), Names({"+big.bin", "+text.txt", "+one"}));
    ASSERT_EQ(UpdRun(host.s), UPD_OK);
    EXPECT_EQ(updtest::read_file(local("big.bin")), big);
    EXPECT_EQ(updtest::read_file(local("text.txt")), text);
    EXPECT_EQ(updtest::read_file(local("one")), "1");
    EXPECT_EQ(work_files(), Names());
    // The same session checks again and compares with what was just installed, so its list shrinks
    // from three files to none.
    EXPECT_EQ(UpdCheck(host.s), UPD_NOTHING_TO_DO);
    EXPECT_EQ(host.location()->file_count, 0);
}

TEST_F(Run, EveryActionOnAnExistingTree)
{
    updtest::write_file(local("changed"), "old version");
    updtest::write_file(local("kept"), "kept");
    updtest::write_file(local("replace_only"), "old");
    updtest::write_file(local("doomed"), "to be removed");
    updtest::write_file(local("staged_elsewhere"), "old");
    // This pending copy already holds the content the index asks for, so the entry is not listed
    // although staged_elsewhere itself still reads "old".
    updtest::write_file(local("staged_elsewhere.kivpnd"), "pending");

    tree.add("changed", "new version");
    tree.add("kept", "kept");
    // Action '0' replaces a file only where one exists: this one is listed, while
    // absent_replace_only below is left out because there is nothing to replace.
    tree.add("replace_only", "newer", '0');
    tree.add("absent_replace_only", "never fetched", '0');
    tree.add("doomed", "", '-');
    tree.add("staged_elsewhere", "pending");
    tree.publish();

    Host host(base(), local_dir.path());
    ASSERT_EQ(UpdCheck(host.s), UPD_OK);
    // Three of the six entries remain: kept already matches, absent_replace_only has no local
    // file, and staged_elsewhere has its content pending.
    EXPECT_EQ(host.listed(), Names({"+changed", "0replace_only", "-doomed"}));
    ASSERT_EQ(UpdRun(host.s), UPD_OK);
    EXPECT_EQ(updtest::read_file(local("changed")), "new version");
    EXPECT_EQ(updtest::read_file(local("kept")), "kept");
    EXPECT_EQ(updtest::read_file(local("replace_only")), "newer");
    EXPECT_FALSE(updtest::path_exists(local("absent_replace_only")));
    EXPECT_FALSE(updtest::path_exists(local("doomed")));
    EXPECT_EQ(updtest::read_file(local("staged_elsewhere")), "old");
    EXPECT_EQ(updtest::read_file(local("staged_elsewhere.kivpnd")), "pending");
    // The .kivpnd file read just above still exists, so work_files() does not count that kind of
    // name.
    EXPECT_EQ(work_files(), Names());
    // Nothing but the index and the three payloads was asked for.
    const std::string log = nginx->access_log();
    EXPECT_NE(log.find("/kiv/changed.gzip"), std::string::npos);
    EXPECT_EQ(log.find("/kiv/kept.gzip"), std::string::npos);
    // A deletion needs no payload, so its name never shows up in a request.
    EXPECT_EQ(log.find("doomed"), std::string::npos);
}

TEST_F(Run, ReplacedFilesKeepTheirPermissions)
{
    updtest::write_file(local("tool"), "old tool");
    // The set-user-ID bit is there to be lost: mode 04750 is expected back as 0750, so new content
    // does not inherit the privilege.
    ASSERT_EQ(chmod(local("tool").c_str(), 04750), 0);
    updtest::write_file(local("private"), "old");
    ASSERT_EQ(chmod(local("private").c_str(), 0600), 0);
    tree.add("tool", "new tool");
    tree.add("private", "new");
    tree.add("fresh", "fresh");
    tree.publish();

    // A file without a predecessor gets its mode from the umask: 0666 without the bits of 022
    // gives the 0644 expected for fresh. The umask belongs to the whole process, so the old value
    // is kept for restoring.
    const mode_t old_mask = umask(022);
    Host host(base(), local_dir.path());
    ASSERT_EQ(UpdCheck(host.s), UPD_OK);
    // The result is held until the umask is back, because a failing ASSERT returns from the test
    // at once.
    const int ran = UpdRun(host.s);
    umask(old_mask);
    ASSERT_EQ(ran, UPD_OK);
    struct Case {
        const char *name;
        mode_t mode;
    } cases[] = {{"tool", 0750}, {"private", 0600}, {"fresh", 0644}};
    for (const Case &c : cases) {
        struct stat st;
        ASSERT_EQ(stat(local(c.name).c_str(), &st), 0);
        // The mask 07777 keeps the set-ID and sticky bits in the comparison; with 0777 a surviving
        // 04000 would go unnoticed.
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    }
    EXPECT_EQ(updtest::read_file(local("tool")), "new tool");
}

TEST_F(Run, EmptyListsTouchNothing)
{
    updtest::write_file(local("a"), "a");
    Host host(base(), local_dir.path());
    // No check has run, so there are no lists to work through, and that counts as success. The
    // same holds below for a session without any location.
    EXPECT_EQ(UpdRun(host.s), UPD_OK);
    EXPECT_EQ(updtest::files_under(local_dir.path()), Names({"a"}));
    UpdSession *bare = UpdInit();
    EXPECT_EQ(UpdRun(bare), UPD_OK);
    UpdUninit(bare);
}

TEST_F(Run, DigestMismatchInTheSecondFileInstallsNothing)
{
    updtest::write_file(local("first"), "first old");
    updtest::write_file(local("second"), "second old");
    tree.add("first", "first new");
    // The index line and the payload are written separately so that they can disagree: the line
    // promises the 10 bytes of "second new", while the payload is valid gzip of 14 other bytes.
    // Unpacking succeeds and only the comparison with the index can fail.
    tree.line("+ " + updtest::md5_hex("second new") + " second 10");
    tree.payload("second", updtest::gzip_bytes("something else"));
    tree.publish();

    Host host(base(), local_dir.path());
    ASSERT_EQ(UpdCheck(host.s), UPD_OK);
    EXPECT_EQ(UpdRun(host.s), UPD_BAD_DIGEST);
    // The first file was good, yet it stays old: nothing is renamed into place until all downloads
    // of the run have been verified.
    EXPECT_EQ(updtest::read_file(local("first")), "first old");
    EXPECT_EQ(updtest::read_file(local("second")), "second old");
    EXPECT_EQ(work_files(), Names());
    // The lists stay: a second run tries the same files again.
    EXPECT_EQ(host.listed(), Names({"+first", "+second"}));
    EXPECT_EQ(UpdRun(host.s), UPD_BAD_DIGEST);
}

TEST_F(Run, NameThatCannotBeReplacedKeepsWhatStandsThere)
{
    // A directory with content stands where a file is to be installed: the
    // commit cannot rename over it and must neither remove it nor leave the
    // staged copy behind; the other file of the run is installed.
    ASSERT_EQ(mkdir(local("blocked").c_str(), 0755), 0);
    // The content matters, since rename and rmdir both refuse a directory that is not empty.
    updtest::write_file(local("blocked") + "/inside", "kept");
    tree.add("blocked", "new file");
    tree.add("other", "other new");
    tree.publish();

    Host host(base(), local_dir.path());
    ASSERT_EQ(UpdCheck(host.s), UPD_OK);
    // Unlike a bad digest, this failure comes during the commit, when all payloads are already
    // verified. The run reports it but still installs the remaining files.
    EXPECT_EQ(UpdRun(host.s), UPD_FILE_OPEN);
    EXPECT_EQ(updtest::read_file(local("blocked") + "/inside"), "kept");
    EXPECT_EQ(updtest::read_file(local("other")), "other new");
    EXPECT_EQ(work_files(), Names());
}

TEST_F(Run, DeletionStaysWhenTheRunFails)
{
    updtest::write_file(local("doomed"), "x");
    updtest::write_file(local("wanted"), "old");
    tree.add("doomed", "", '-');
    tree.line("+ " + updtest::md5_hex("new") + " wanted 3");  // no payload published
    tree.publish();

    Host host(base(), local_dir.path());
    ASSERT_EQ(UpdCheck(host.s), UPD_OK);
    EXPECT_EQ(UpdRun(host.s), UPD_FETCH_STATUS);
    // A deletion is not undone when a later download fails; only replacements are held back until
    // everything has arrived.
    EXPECT_FALSE(updtest::path_exists(local("doomed")));
    EXPECT_EQ(updtest::read_file(local("wanted")), "old");
    EXPECT_EQ(work_files(), Names());
}

TEST_F(Run, PayloadFaultsAnswerTheirCodes)
{
    const std::string content = updtest::random_bytes(60000, 3);
    const std::string gz = updtest::gzip_bytes(content);
    std::string damaged = gz;
    // XOR with a value other than zero changes each of these 60 bytes. Random content hardly
    // compresses, so the stream is far longer than 260 bytes.
    for (size_t i = 200; i < 260; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
    std::string bad_trailer = gz;
    // A gzip stream ends in four bytes of CRC-32 and four of length, so the sixth byte from the
    // end is the third byte of the CRC.
    bad_trailer[bad_trailer.size() - 6] ^= 0x01;  // the CRC-32 of the trailer

    // The digest of the final content decides, not the packaging: the bare file is accepted
    // without gzip, while other plain bytes are refused.
    struct Case {
        const char *what;
        std::string payload;
        int answer;
    } cases[] = {
        {"damaged stream", damaged, UPD_BAD_DIGEST},
        {"truncated stream", gz.substr(0, gz.size() / 2), UPD_BAD_DIGEST},
        {"stream without its trailer", gz.substr(0, gz.size() - 8), UPD_BAD_DIGEST},
        {"wrong trailer", bad_trailer, UPD_BAD_DIGEST},
        {"empty payload", "", UPD_BAD_DIGEST},
        {"gzip of nothing", updtest::gzip_bytes(""), UPD_BAD_DIGEST},
        {"not gzip, other bytes", "plain text, not the file", UPD_BAD_DIGEST},
        {"not gzip, the file itself", content, UPD_OK},
        {"gzip", gz, UPD_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew for each case, because after a successful one the target would match the
        // index and the next check would have nothing to do.
        updtest::write_file(local("target"), "old");
        tree.clear();
        // The index line is the same in all cases; only the payload behind it varies.
        tree.line("+ " + updtest::md5_hex(content) + " target 60000");
        tree.payload("target", c.payload);
        tree.publish();
        Host host(base(), local_dir.path());
        ASSERT_EQ(UpdCheck(host.s), UPD_OK);
        EXPECT_EQ(UpdRun(host.s), c.answer);
        EXPECT_EQ(updtest::read_file(local("target")), c.answer == UPD_OK ? content : "old");
        EXPECT_EQ(work_files(), Names());
    }
}

TEST_F(Run, UnreachableServerAnswersTen)
{
    updtest::write_file(local("a"), "old");
    tree.add("a", "new");
    tree.publish();
    Host host(base(), local_dir.path());
    // The check has to finish while the server is still up, since it downloads the index; only the
    // payload request then meets the closed port.
    ASSERT_EQ(UpdCheck(host.s), UPD_OK);
    nginx.reset();  // stopped; nothing listens on its port now
    EXPECT_EQ(UpdRun(host.s), UPD_FETCH_CONNECT);
    EXPECT_EQ(updtest::read_file(local("a")), "old");
    EXPECT_EQ(work_files(), Names());
}

// What the callback saw. Sets are used because one file can be reported many times.
struct Progress {
    std::set<std::string> urls;
    std::set<std::string> local_files;
    int calls = 0;
    bool cancel = false;
};
// The callback's context argument carries the library's UpdProgressInfo, so the test's own record
// has to be reached through a global.
Progress *g_progress = nullptr;

// Counts a call even when it comes without file information, and requests cancellation by writing
// 1 through the pointer. It dereferences g_progress unchecked, so the pointer must be set before a
// run starts.
int record_progress(void *context, int, int, float, int *cancel)
{
    const UpdProgressInfo *info = static_cast<const UpdProgressInfo *>(context);
    g_progress->calls++;
    if (info) {
        g_progress->urls.insert(info->remote_url);
        g_progress->local_files.insert(info->local_file);
    }
    if (g_progress->cancel && cancel) *cancel = 1;
    return 0;
}

TEST_F(Run, ProgressNamesTheFileAndMayCancel)
{
    updtest::write_file(local("a"), "old a");
    tree.add("a", updtest::random_bytes(100000, 5));
    tree.add("b", "b");
    tree.publish();

    Progress progress;
    // The inner block ends the host's lifetime before the pointer is cleared, so no session with
    // this callback outlives the record.
    g_progress = &progress;
    {
        Host host(base(), local_dir.path());
        UpdSet(host.s, UPD_OPT_PROGRESS, &record_progress);
        ASSERT_EQ(UpdCheck(host.s), UPD_OK);
        EXPECT_EQ(progress.calls, 0);  // the index download reports nothing
        progress.cancel = true;
        EXPECT_EQ(UpdRun(host.s), UPD_CANCELLED);
        EXPECT_EQ(updtest::read_file(local("a")), "old a");
        EXPECT_FALSE(updtest::path_exists(local("b")));
        EXPECT_EQ(work_files(), Names());

        // A fresh record also sets cancel back to false. The lists survive the cancelled run, so
        // the second run needs no new check.
        progress = Progress();
        EXPECT_EQ(UpdRun(host.s), UPD_OK);
    }
    g_progress = nullptr;
    EXPECT_GT(progress.calls, 0);
    EXPECT_EQ(progress.urls, std::set<std::string>({base() + "kiv/a.gzip", base() + "kiv/b.gzip"}));
    EXPECT_EQ(progress.local_files, std::set<std::string>({local("a"), local("b")}));
}

TEST_F(Run, LocationsAreFetchedInTurnAndCommittedTogether)
{
    updtest::TempDir second_root;
    PublishedTree second(second_root.path());
    updtest::Nginx second_nginx(second_root.path());
    updtest::TempDir second_local;

    tree.add("one", "one new");
    tree.publish();
    // "two new" and "corrupt" are both 7 bytes long, so the size matches and only the digest gives
    // the fault away.
    second.line("+ " + updtest::md5_hex("two new") + " two 7");
    second.payload("two", updtest::gzip_bytes("corrupt"));
    second.publish();

    UpdSession *s = UpdInit();
    UpdSet(s, UPD_OPT_REMOTE_BASE, base().c_str());
    UpdSet(s, UPD_OPT_LOCAL_DIR, (local_dir.path() + "/").c_str());
    // Adding a location takes up the remote base and local directory set before it; the next pair
    // of values belongs to the second location.
    UpdSet(s, UPD_OPT_LOCATION, "first");
    UpdSet(s, UPD_OPT_REMOTE_BASE, second_nginx.url("/").c_str());
    UpdSet(s, UPD_OPT_LOCAL_DIR, (second_local.path() + "/").c_str());
    UpdSet(s, UPD_OPT_LOCATION, "second");
    ASSERT_EQ(UpdCheck(s), UPD_OK);
    // The second location's fault keeps the first location's file out too.
    EXPECT_EQ(UpdRun(s), UPD_BAD_DIGEST);
    EXPECT_FALSE(updtest::path_exists(local("one")));
    EXPECT_EQ(work_files(), Names());
    EXPECT_EQ(updtest::work_files_under(second_local.path()), Names());

    second.clear();
    second.add("two", "two new");
    second.publish();
    // The first location's file was held back, so this check lists it again along with the second,
    // and one run installs both.
    ASSERT_EQ(UpdCheck(s), UPD_OK);
    EXPECT_EQ(UpdRun(s), UPD_OK);
    EXPECT_EQ(updtest::read_file(local("one")), "one new");
    EXPECT_EQ(updtest::read_file(second_local.file("two")), "two new");
    UpdUninit(s);
}

TEST_F(Run, LocalDirectoryWithoutTrailingSlashNamesTheSameFiles)
{
    tree.add("a", "A");
    tree.publish();
    UpdSession *s = UpdInit();
    UpdSet(s, UPD_OPT_REMOTE_BASE, base().c_str());
    UpdSet(s, UPD_OPT_LOCAL_DIR, local_dir.path().c_str());
    UpdSet(s, UPD_OPT_LOCATION, "app");
    ASSERT_EQ(UpdCheck(s), UPD_OK);
    EXPECT_EQ(UpdRun(s), UPD_OK);
    EXPECT_EQ(updtest::read_file(local("a")), "A");
    // Joining without a separator would turn directory "x" and file "a" into a sibling "xa"; this
    // looks for such strays beside the directory.
    EXPECT_FALSE(updtest::path_exists(local_dir.path() + "a"));
    EXPECT_FALSE(updtest::path_exists(local_dir.path() + "versions.dat"));
    EXPECT_EQ(UpdCheck(s), UPD_NOTHING_TO_DO);
    UpdUninit(s);
}

}  // namespace

namespace {

TEST(RunThroughProxy, CheckAndRunGoThroughTheProxyWithItsCredentials)
{
    updtest::TempDir server_root;
    updtest::TempDir local_dir;
    PublishedTree tree(server_root.path());
    updtest::Nginx nginx(server_root.path());
    tree.add("a", "through the proxy");
    tree.add("sub/b", "also");
    tree.publish();

    struct Case {
        updtest::ProxyAuth auth;
        std::string credentials;
    } cases[] = {
        {updtest::ProxyAuth::None, ""},
        {updtest::ProxyAuth::Basic, "joe:secret@"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.credentials);
        // A new directory for each case, so that both files have to be downloaded again.
        updtest::TempDir dir;
        updtest::Squid squid(c.auth, "joe", "secret");
        Host host(nginx.url("/"), dir.path());
        // With credentials the value has the form "joe:secret@" followed by the proxy's address;
        // without them it is the address alone.
        UpdSet(host.s, UPD_OPT_PROXY, (c.credentials + squid.address()).c_str());
        ASSERT_EQ(UpdCheck(host.s), UPD_OK);
        ASSERT_EQ(UpdRun(host.s), UPD_OK);
        EXPECT_EQ(updtest::read_file(dir.file("a")), "through the proxy");
        EXPECT_EQ(updtest::read_file(dir.file("sub/b")), "also");
        const std::string log = squid.access_log();
        EXPECT_NE(log.find("/versions.dat"), std::string::npos) << log;
        EXPECT_NE(log.find("/kiv/sub/b.gzip"), std::string::npos) << log;

        // Without the proxy the downloads go direct again.
        UpdSet(host.s, UPD_OPT_PROXY, static_cast<const char *>(nullptr));
        // The local change gives the check something to list, so the run really downloads;
        // otherwise an unchanged proxy log would prove nothing.
        updtest::write_file(dir.file("a"), "changed locally");
        ASSERT_EQ(UpdCheck(host.s), UPD_OK);
        ASSERT_EQ(UpdRun(host.s), UPD_OK);
        EXPECT_EQ(updtest::read_file(dir.file("a")), "through the proxy");
        // Equal to the copy taken earlier, so neither the index nor the payload passed through the
        // proxy.
        EXPECT_EQ(squid.access_log(), log);
    }
}

}  // namespace
