// Guards of a run against nginx: one run at a time on a local directory, only
// the verified file installed, owners kept, payloads bounded by the listed
// size, files beside the managed ones left alone, and a full disk reported
// as a write failure.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "update_helpers.h"

#ifndef UPD_CRASH_HOST
#error "UPD_CRASH_HOST must name the host program"
#endif

namespace {

using updtest::Host;
using updtest::PublishedTree;
using Names = std::vector<std::string>;

// Splits a byte count into the two 32-bit halves that VerAddFile takes. 5 gives high 0 and low 5;
// 4294967297 (4 GiB + 1) gives high 1 and low 1.
SysSize64 size64(uint64_t size)
{
    SysSize64 s;
    s.high = static_cast<uint32_t>(size >> 32);
    s.low = static_cast<uint32_t>(size);
    return s;
}

// Every name below dir (directories too, links not followed), sorted.
Names entries_under(const std::string &dir)
{
    Names names;
    std::error_code ec;
    // An unreadable or absent dir sets ec and ends the walk, so the result is then empty or
    // partial instead of an exception. The default options do not descend into symbolic links, so
    // a link counts as one name.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Cuts dir and the slash after it, so dir must come without a trailing slash. A file in a
        // subdirectory gives two names, such as "sub" and "sub/m".
        names.push_back(it->path().string().substr(dir.size() + 1));
    }
    // The iterator's order is unspecified; the tests compare against lists written in sorted
    // order.
    std::sort(names.begin(), names.end());
    return names;
}

// Polls condition up to 2000 times, 5 ms apart, so it gives up after about 10 seconds and returns
// false rather than hanging the test.
bool wait_for(const std::function<bool()> &condition)
{
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Runs the host program in a process of its own and returns its exit status, which the caller
// compares with the UPD_ codes. A process ended by a signal gives -1, and a program that could not
// be started gives 127.
int run_host_process(const std::string &base, const std::string &local_dir)
{
    const pid_t pid = fork();
    if (pid == 0) {
        execl(UPD_CRASH_HOST, UPD_CRASH_HOST, base.c_str(), (local_dir + "/").c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit leaves without running the test process's exit
        // handlers a second time in the child.
        _exit(127);
    }
    int status = 0;
    // waitpid can be interrupted by a signal before the child ends, hence the retry.
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test gets its own server and local directories. nginx is not started by the constructor, so
// that a test can choose its directives: Serve must be called before base(), which dereferences
// the pointer. server_root is declared ahead of tree and nginx because both are built from its
// path, and being destroyed in reverse order, nginx goes before the directories do.
class RunGuard : public testing::Test {
protected:
    RunGuard() : tree(server_root.path()) {}

    void Serve(const std::string &directives = "") { nginx.reset(new updtest::Nginx(server_root.path(), directives)); }
    std::string local(const std::string &name) const { return local_dir.file(name); }
    std::string base() const { return nginx->url("/"); }

    updtest::TempDir server_root;
    updtest::TempDir local_dir;
    PublishedTree tree;
    std::unique_ptr<updtest::Nginx> nginx;
};

// The first run is held in its download by a slow server while a second session and a second
// process try the same directory. Both must be turned away without disturbing it.
TEST_F(RunGuard, SecondRunOnTheSameDirectoryIsBusyAndChangesNothing)
{
    // Random bytes do not compress, so the transfer stays near 120 KiB: at 100 KiB per second that
    // is about 1.2 seconds.
    const std::string big = updtest::random_bytes(120 * 1024, 11);
    tree.add("big", big);
    tree.publish();
    Serve("limit_rate 100k;");  // the first run takes over a second
    updtest::write_file(local("big"), "old big");

    Host first(base(), local_dir.path());
    ASSERT_EQ(UpdCheck(first.s), UPD_OK);
    int first_answer = -1;
    std::thread running([&] { first_answer = UpdRun(first.s); });
    // The download's work file shows that the first run is under way, so the attempts below meet
    // it in the middle. The result is only asserted after the join, since leaving the test with a
    // joinable thread would terminate the process.
    const bool downloading = wait_for([&] { return updtest::path_exists(local("big.gzip")); });

    // A second session of this process, with an entry of its own.
    Host second(base(), local_dir.path());
    // Adding the entry by hand spares the second session a check and gives its run something to
    // do. The entry outlives the busy answer and is used again at the end.
    ASSERT_EQ(VerAddFile(second.location(), "big", size64(big.size()), '+', updtest::md5_hex(big).c_str()), 1);
    // Only names are compared, not contents, because the first run's download is still growing.
    const Names before = entries_under(local_dir.path());
    const int second_answer = UpdRun(second.s);
    const Names after = entries_under(local_dir.path());
    // And another process, doing a check and a run.
    const int process_answer = run_host_process(base(), local_dir.path());
    // first_answer is written by the thread, so it may be read only from here on.
    running.join();

    ASSERT_TRUE(downloading) << "the first run never started its download";
    EXPECT_EQ(second_answer, UPD_BUSY);
    EXPECT_EQ(after, before);
    EXPECT_EQ(process_answer, UPD_BUSY);
    EXPECT_EQ(first_answer, UPD_OK);
    EXPECT_EQ(updtest::read_file(local("big")), big);
    EXPECT_EQ(entries_under(local_dir.path()), Names({"big"}));
    // The lock went with the first run.
    EXPECT_EQ(UpdRun(second.s), UPD_OK);
    EXPECT_EQ(updtest::read_file(local("big")), big);
}

// The progress of the second file's download changes the first file's
// staged copy, as another run on the directory would have.
struct Tamper {
    // Path of the staged copy that is to be changed.
    std::string staged;
    std::function<void(const std::string &)> change;
    // Keeps the change to one time per run, and tells the test that it took place at all.
    bool done = false;
};
// The callback's context argument carries the UpdProgressInfo, so the test's own data reaches it
// through this global. It must be set whenever the callback can be called.
Tamper *g_tamper = nullptr;

int tamper_with_staged(void *context, int, int, float, int *)
{
    const UpdProgressInfo *info = static_cast<const UpdProgressInfo *>(context);
    const std::string file = info ? info->local_file : "";
    // Waits until the file in progress is "b" and the staged copy of "a" exists: by then "a" has
    // been downloaded and staged, and its installation is still to come.
    if (!g_tamper->done && file.size() >= 2 && file.compare(file.size() - 2, 2, "/b") == 0 &&
        updtest::path_exists(g_tamper->staged)) {
        g_tamper->change(g_tamper->staged);
        g_tamper->done = true;
    }
    // With 0 the run carries on, and the test relies on "b" still being installed.
    return 0;
}

TEST_F(RunGuard, StagedFileChangedAfterItsVerificationIsNotInstalled)
{
    Serve();
    const std::string b = updtest::random_bytes(120000, 12);
    tree.add("a", "new a");
    tree.add("b", b);
    tree.publish();
    struct Case {
        const char *what;
        std::function<void(const std::string &)> change;
    } cases[] = {
        {"another file put under its name",
         [](const std::string &staged) {
             // The rename swaps in a different file under the staged name, leaving the verified
             // one without that name.
             updtest::write_file(staged + ".other", "forged");
             ASSERT_EQ(rename((staged + ".other").c_str(), staged.c_str()), 0);
         }},
        {"rewritten in place to another size",
         [](const std::string &staged) {
             // "r+" neither truncates nor replaces the file, so it stays the same file with new
             // contents: 17 bytes written over the 5 of "new a".
             FILE *f = fopen(staged.c_str(), "r+");
             ASSERT_NE(f, nullptr);
             fputs("forged and longer", f);
             fclose(f);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both old files are put back for each case. Without this the second case would find "b"
        // already up to date, and there would be no second download to tamper in.
        updtest::write_file(local("a"), "old a");
        updtest::write_file(local("b"), "old b");
        Tamper tamper{local("a.updpnd"), c.change};
        g_tamper = &tamper;
        Host host(base(), local_dir.path());
        UpdSet(host.s, UPD_OPT_PROGRESS, &tamper_with_staged);
        ASSERT_EQ(UpdCheck(host.s), UPD_OK);
        const int answer = UpdRun(host.s);
        // Cleared before the assertions, which may leave the test early while tamper is about to
        // go out of scope.
        g_tamper = nullptr;
        ASSERT_TRUE(tamper.done) << "the staged file was not met during the second download";
        // Only the tampered file fails: "a" keeps its old content, "b" is installed all the same,
        // and neither the staged copy nor the forged one remains.
        EXPECT_EQ(answer, UPD_FILE_OPEN);
        EXPECT_EQ(updtest::read_file(local("a")), "old a");
        EXPECT_EQ(updtest::read_file(local("b")), b);
        EXPECT_EQ(entries_under(local_dir.path()), Names({"a", "b"}));
    }
}

TEST_F(RunGuard, ReplacedFileKeepsItsOwnerAndGroup)
{
    Serve();
    // As root the file belongs to nobody:nogroup; otherwise to this user and
    // one of its other groups, if it has one.
    uid_t owner = geteuid();
    gid_t group = getegid();
    if (geteuid() == 0) {
        owner = 65534;
        group = 65534;
    } else {
        // If the user has more than 64 groups getgroups returns -1, the loop does not run and the
        // user's own group is kept. Otherwise the last group that differs from it is taken.
        gid_t groups[64];
        const int count = getgroups(64, groups);
        for (int i = 0; i < count; ++i) {
            if (groups[i] != getegid()) group = groups[i];
        }
    }
    // The permission bits are carried over but the set-group-ID bit is not: 02750 becomes 0750,
    // while 0640 stays 0640.
    struct Case {
        const char *name;
        mode_t old_mode;
        mode_t new_mode;
    } cases[] = {{"private", 0640, 0640}, {"tool", 02750, 0750}};
    for (const Case &c : cases) {
        updtest::write_file(local(c.name), "old");
        // Ownership goes first, because chown may clear the set-group-ID bit that chmod then sets.
        ASSERT_EQ(chown(local(c.name).c_str(), owner, group), 0) << strerror(errno);
        ASSERT_EQ(chmod(local(c.name).c_str(), c.old_mode), 0);
        tree.add(c.name, std::string("new ") + c.name);
    }
    tree.publish();
    Host host(base(), local_dir.path());
    ASSERT_EQ(UpdCheck(host.s), UPD_OK);
    ASSERT_EQ(UpdRun(host.s), UPD_OK);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st;
        ASSERT_EQ(stat(local(c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, owner);
        EXPECT_EQ(st.st_gid, group);
        // The mask 07777 includes the set-ID and sticky bits, so a set-group-ID bit left on the
        // new file would show.
        EXPECT_EQ(st.st_mode & 07777, c.new_mode);
        EXPECT_EQ(updtest::read_file(local(c.name)), std::string("new ") + c.name);
    }
}

// A host that may not give the file's owner to the new copy (as root: a host
// running as nobody in a directory of its own, replacing root's file) fails
// for that file and leaves it as it was; without root, the file is the
// host's own and is replaced.
TEST_F(RunGuard, OwnerThatCannotBeKeptFailsTheFile)
{
    Serve();
    tree.add("f", "new f");
    tree.publish();
    const bool root = geteuid() == 0;
    updtest::write_file(local("f"), "old f");
    if (root) {
        // Gives the directory, but not "f", to nobody. The host can then create work files there,
        // so what stops it is the owner of "f" and not a lack of write access.
        ASSERT_EQ(chown(local_dir.path().c_str(), 65534, 65534), 0) << strerror(errno);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // The group is changed first, since after setuid the process no longer has the right to
        // change it. The status 126 tells this failure from a failed execl.
        if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
        const std::string dir = local_dir.path() + "/";
        execl(UPD_CRASH_HOST, UPD_CRASH_HOST, base().c_str(), dir.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    ASSERT_TRUE(WIFEXITED(status));
    struct stat st;
    ASSERT_EQ(stat(local("f").c_str(), &st), 0);
    // In both cases the owner is the test's own user: as root the old file is still there,
    // otherwise the new file belongs to the same user.
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(WEXITSTATUS(status), root ? UPD_FILE_OPEN : UPD_OK);
    EXPECT_EQ(updtest::read_file(local("f")), root ? "old f" : "new f");
    EXPECT_EQ(entries_under(local_dir.path()), Names({"f"}));
}

// The MD5 listed is that of the full content in each case, so the listed size alone decides the
// answer. Of 4194304 zero bytes, a listed size of 4194303 is refused and 4194304 is accepted.
TEST_F(RunGuard, PayloadIsBoundedByTheListedSize)
{
    Serve();
    const std::string zeros(4 * 1024 * 1024, '\0');               // 4 KiB of gzip
    const std::string noise = updtest::random_bytes(300000, 13);  // does not compress
    tree.payload("bomb", updtest::gzip_bytes(zeros));
    tree.payload("noise", noise);  // not gzip: unpacks to itself
    struct Case {
        const char *what;
        const char *name;
        // A reference to zeros or noise above, which outlive the table.
        const std::string &content;
        uint64_t listed;
        // Whether the entry comes from the published index through UpdCheck, or straight from the
        // host through VerAddFile.
        bool from_index;
        int answer;
    } cases[] = {
        {"unpacks far beyond its size, index", "bomb", zeros, 1000, true, UPD_BAD_DIGEST},
        {"unpacks far beyond its size, host entry", "bomb", zeros, 1000, false, UPD_BAD_DIGEST},
        {"one byte beyond its size", "bomb", zeros, zeros.size() - 1, true, UPD_BAD_DIGEST},
        {"exactly its size", "bomb", zeros, zeros.size(), true, UPD_OK},
        {"download far beyond the bound", "noise", noise, 100, false, UPD_FETCH_TOO_LARGE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        updtest::TempDir dir;
        updtest::write_file(dir.file(c.name), "old");
        // Empties the index for this case's line; the payloads put up before the loop are still
        // served.
        tree.clear();
        tree.line("+ " + updtest::md5_hex(c.content) + " " + c.name + " " + std::to_string(c.listed));
        tree.publish();
        Host host(base(), dir.path());
        if (c.from_index) {
            ASSERT_EQ(UpdCheck(host.s), UPD_OK);
        } else {
            ASSERT_EQ(VerAddFile(host.location(), c.name, size64(c.listed), '+', updtest::md5_hex(c.content).c_str()),
                      1);
        }
        EXPECT_EQ(UpdRun(host.s), c.answer);
        EXPECT_EQ(updtest::read_file(dir.file(c.name)), c.answer == UPD_OK ? c.content : "old");
        EXPECT_EQ(entries_under(dir.path()), Names({c.name}));
    }
}

// Work names can clash in two ways: with a user's unmanaged files (a.gzip, a.updpnd) and with
// other managed files (x.gzip as the work name of x). In both the run must find other names for
// its work files.
TEST_F(RunGuard, FilesTheEngineDidNotMakeStayIntact)
{
    Serve();
    // A user's files under the work names of a managed file, and managed
    // files whose names are the work names of others.
    updtest::write_file(local("a"), "old a");
    updtest::write_file(local("a.gzip"), "user's a.gzip");
    updtest::write_file(local("a.updpnd"), "user's a.updpnd");
    updtest::write_file(local("sub/m"), "old m");
    updtest::write_file(local("sub/m.gzip"), "managed, unchanged");
    tree.add("a", "new a");
    tree.add("x", "new x");
    tree.add("x.gzip", "new x.gzip");
    tree.add("x.updpnd", "new x.updpnd");
    tree.add("sub/m", "new m");
    tree.add("sub/m.gzip", "managed, unchanged");
    tree.publish();

    Host host(base(), local_dir.path());
    ASSERT_EQ(UpdCheck(host.s), UPD_OK);
    // sub/m.gzip already has its published content, so it is not listed, yet the run for sub/m
    // must not use it as a work file.
    EXPECT_EQ(host.listed(), Names({"+a", "+x", "+x.gzip", "+x.updpnd", "+sub/m"}));
    ASSERT_EQ(UpdRun(host.s), UPD_OK);
    const std::pair<const char *, const char *> expected[] = {
        {"a", "new a"},
        {"a.gzip", "user's a.gzip"},
        {"a.updpnd", "user's a.updpnd"},
        {"x", "new x"},
        {"x.gzip", "new x.gzip"},
        {"x.updpnd", "new x.updpnd"},
        {"sub/m", "new m"},
        {"sub/m.gzip", "managed, unchanged"},
    };
    for (const auto &e : expected) EXPECT_EQ(updtest::read_or_empty(local(e.first)), e.second) << e.first;
    // The full list also shows that no work file under an alternative name was left behind.
    EXPECT_EQ(entries_under(local_dir.path()),
              Names({"a", "a.gzip", "a.updpnd", "sub", "sub/m", "sub/m.gzip", "x", "x.gzip", "x.updpnd"}));
    EXPECT_EQ(UpdCheck(host.s), UPD_NOTHING_TO_DO);
}

TEST_F(RunGuard, WorkFilesOfAKilledRunAreRemovedByTheNext)
{
    Serve();
    updtest::TempDir outside;
    updtest::write_file(outside.file("victim"), "victim");
    // What a killed run left, and its record; the last line was cut short.
    updtest::write_file(local("gone.updpnd"), "half");
    updtest::write_file(local("sub/old~3.gzip"), "partial");
    ASSERT_EQ(symlink(outside.file("victim").c_str(), local("link.gzip").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), local("dirlink").c_str()), 0);
    updtest::write_file(local("keep.upd"), "a user's file");
    // Carries a work file's suffix but is not in the record below: the record decides what is
    // removed, not the name.
    updtest::write_file(local("user.updpnd"), "another user's file");
    // The first two lines are ordinary leftovers and are removed. The others must delete nothing:
    // a symbolic link, a path through a linked directory, a path climbing out with "..", a
    // 5000-character name, and "keep.upd", which has no newline and so may be the start of a
    // longer name.
    updtest::write_file(local(".updwork"), "gone.updpnd\nsub/old~3.gzip\nlink.gzip\ndirlink/victim\n../" +
                                               std::filesystem::path(outside.path()).filename().string() + "/victim\n" +
                                               std::string(5000, 'n') + "\nkeep.upd");
    tree.add("a", "new a");
    tree.publish();

    // A host entry, so that no check runs before.
    Host host(base(), local_dir.path());
    ASSERT_EQ(VerAddFile(host.location(), "a", size64(5), '+', updtest::md5_hex("new a").c_str()), 1);
    ASSERT_EQ(UpdRun(host.s), UPD_OK);
    EXPECT_EQ(updtest::read_file(local("a")), "new a");
    // The record itself is gone too, while the directory "sub" stays although it is now empty.
    EXPECT_EQ(entries_under(local_dir.path()), Names({"a", "dirlink", "keep.upd", "link.gzip", "sub", "user.updpnd"}));
    EXPECT_EQ(updtest::read_file(outside.file("victim")), "victim");
}

TEST_F(RunGuard, EntryWithoutAFreeWorkNameFails)
{
    Serve();
    // 248 characters, so that adding the 7 of ".updpnd" gives exactly 255, the usual limit for one
    // name. A variant with "~1" would need 257.
    const std::string long_name(255 - 7, 'L');
    struct Case {
        const char *what;
        std::string name;
        Names taken;
    } cases[] = {
        {"every variant taken", "a", {}},
        {"only the plain name fits in a component", long_name, {long_name + ".updpnd"}},
    };
    // Takes a.gzip and a~1.gzip to a~99.gzip, 100 names in all, leaving no variant for the
    // download.
    for (int k = 0; k <= 99; ++k) cases[0].taken.push_back(k == 0 ? "a.gzip" : "a~" + std::to_string(k) + ".gzip");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        updtest::TempDir dir;
        updtest::write_file(dir.file(c.name), "old");
        for (const std::string &name : c.taken) updtest::write_file(dir.file(name), "taken");
        tree.clear();
        tree.add(c.name, "new");
        tree.publish();
        Host host(base(), dir.path());
        ASSERT_EQ(VerAddFile(host.location(), c.name.c_str(), size64(3), '+', updtest::md5_hex("new").c_str()), 1);
        EXPECT_EQ(UpdRun(host.s), UPD_FILE_OPEN);
        EXPECT_EQ(updtest::read_file(dir.file(c.name)), "old");
        for (const std::string &name : c.taken) EXPECT_EQ(updtest::read_file(dir.file(name)), "taken") << name;
        // The taken names and the old file, nothing more: 101 entries in the first case and 2 in
        // the second.
        EXPECT_EQ(entries_under(dir.path()).size(), c.taken.size() + 1);
    }
}

// A small file system of its own, mounted for the test.
class SmallFileSystem {
public:
    // A failed mount, as without root, is kept in error_ for the test to report, since a
    // constructor cannot use the ASSERT macros.
    SmallFileSystem() : path_(dir_.file("fs"))
    {
        mkdir(path_.c_str(), 0755);
        if (mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=1m") != 0) error_ = strerror(errno);
    }
    ~SmallFileSystem()
    {
        // Unmounts only what was mounted. This runs before dir_ is destroyed, so the mount is
        // detached before its parent directory goes; MNT_DETACH works even if something there is
        // still in use.
        if (error_.empty()) umount2(path_.c_str(), MNT_DETACH);
    }
    const std::string &error() const { return error_; }
    const std::string &path() const { return path_; }

private:
    // Declared before path_, which is initialised from it.
    updtest::TempDir dir_;
    std::string path_;
    std::string error_;
};

TEST_F(RunGuard, FullDiskWhileUnpackingIsAWriteFailure)
{
    Serve();
    SmallFileSystem fs;
    ASSERT_EQ(fs.error(), "") << "a 1 MiB tmpfs cannot be mounted (this test needs root)";
    struct statvfs st;
    ASSERT_EQ(statvfs(fs.path().c_str(), &st), 0);
    // One repeated byte gzips to a few KiB, so the download fits in the 1 MiB and space runs out
    // only while unpacking to 3 MiB.
    const std::string content(3 * 1024 * 1024, 'f');
    // Confirms that the limit took effect; on a larger file system the run would simply succeed.
    ASSERT_LT(static_cast<uint64_t>(st.f_blocks) * st.f_frsize, content.size()) << "the file system is not small";
    updtest::write_file(fs.path() + "/big", "old");
    tree.add("big", content);
    tree.publish();

    Host host(base(), fs.path());
    ASSERT_EQ(VerAddFile(host.location(), "big", size64(content.size()), '+', updtest::md5_hex(content).c_str()), 1);
    EXPECT_EQ(UpdRun(host.s), UPD_FETCH_WRITE);
    EXPECT_EQ(updtest::read_file(fs.path() + "/big"), "old");
    // The partly unpacked copy and the download are both removed after the failure, which gives
    // the space back.
    EXPECT_EQ(entries_under(fs.path()), Names({"big"}));
}

}  // namespace
