// The walk over the directories of a name below the local directory, the
// directory flushes, and what a run flushes at its commit step.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/durable.h"
#include "support/servers.h"
#include "update/parent_dirs.h"
#include "update/pending_list.h"
#include "update/run_flush.h"

namespace {

bool is_directory(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(Parents, CreatesMissingDirectoriesUnderTheRoot)
{
    updtest::TempDir dir;
    const std::string root = dir.path() + "/";
    EXPECT_EQ(upd::prepare_parents(root.c_str(), "plain", true), upd::ParentState::kReady);
    EXPECT_EQ(upd::prepare_parents(root.c_str(), "a/b/c/file", false), upd::ParentState::kMissing);
    EXPECT_FALSE(updtest::path_exists(dir.file("a")));

    const mode_t old_mask = umask(027);
    EXPECT_EQ(upd::prepare_parents(root.c_str(), "a/b/c/file", true), upd::ParentState::kReady);
    umask(old_mask);
    EXPECT_TRUE(is_directory(dir.file("a/b/c")));
    EXPECT_FALSE(updtest::path_exists(dir.file("a/b/c/file")));
    struct stat st;
    ASSERT_EQ(stat(dir.file("a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_EQ(upd::prepare_parents(root.c_str(), "a/b/c/file", false), upd::ParentState::kReady);
    // A root without its trailing '/' names the same tree.
    EXPECT_EQ(upd::prepare_parents(dir.path().c_str(), "a/b/c/file", false), upd::ParentState::kReady);
}

TEST(Parents, RefusesLinksAndFilesOnTheWay)
{
    updtest::TempDir dir;
    updtest::TempDir outside;
    const std::string root = dir.path() + "/";
    ASSERT_EQ(symlink(outside.path().c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), dir.file("real/inner").c_str()), 0);
    updtest::write_file(dir.file("plainfile"), "x");

    for (bool create : {false, true}) {
        EXPECT_EQ(upd::prepare_parents(root.c_str(), "link/x", create), upd::ParentState::kUnsafe);
        EXPECT_EQ(upd::prepare_parents(root.c_str(), "link/new/x", create), upd::ParentState::kUnsafe);
        EXPECT_EQ(upd::prepare_parents(root.c_str(), "real/inner/x", create), upd::ParentState::kUnsafe);
        EXPECT_EQ(upd::prepare_parents(root.c_str(), "plainfile/x", create), upd::ParentState::kUnsafe);
    }
    // A link as the last component is the file itself, not a directory on the way.
    EXPECT_EQ(upd::prepare_parents(root.c_str(), "link", true), upd::ParentState::kReady);
    EXPECT_FALSE(updtest::path_exists(outside.file("new")));
    EXPECT_EQ(upd::prepare_parents(nullptr, "x", true), upd::ParentState::kFailed);
}

TEST(Durable, FlushesFilesAndDirectories)
{
    updtest::TempDir dir;
    updtest::write_file(dir.file("f"), "data");
    EXPECT_TRUE(upd::sync_directory(dir.path().c_str()));
    EXPECT_TRUE(upd::sync_parent_directory(dir.file("f").c_str()));
    EXPECT_FALSE(upd::sync_directory(dir.file("f").c_str()));
}

// Stand-ins for syncfs and fsync that count what they are given.
int g_fs_answer = 0;
int g_fs_flushes = 0;
int g_file_answer = 0;
int g_file_flushes = 0;
int g_dir_flushes = 0;

int fake_syncfs(int)
{
    ++g_fs_flushes;
    return g_fs_answer;
}

int fake_fsync(int handle)
{
    struct stat st;
    if (fstat(handle, &st) != 0) return -1;
    ++(S_ISDIR(st.st_mode) ? g_dir_flushes : g_file_flushes);
    return S_ISDIR(st.st_mode) ? 0 : g_file_answer;
}

TEST(Durable, RunFlushSyncsEachFileSystemOnceAndFallsBackToEachFile)
{
    updtest::TempDir dir;
    updtest::write_file(dir.file("a.updpnd"), "a");
    updtest::write_file(dir.file("b.updpnd"), "b");
    const std::string a = dir.file("a.updpnd");
    const std::string b = dir.file("b.updpnd");
    const std::string gone = dir.file("gone.updpnd");
    const char *paths[] = {a.c_str(), b.c_str(), gone.c_str()};
    const upd::FlushCalls fakes{fake_syncfs, fake_fsync};

    // Few files: each by itself.
    upd::RunFlush few(fakes);
    few.watch_parent_of(a.c_str());
    EXPECT_TRUE(few.flush_staged(paths, 3));
    EXPECT_EQ(g_fs_flushes, 0);
    EXPECT_EQ(g_file_flushes, 2);
    g_file_flushes = 0;

    // Watched, and beyond the limit: one file system flush for both files,
    // no file flush.
    upd::RunFlush flush(fakes, 0);
    flush.watch_parent_of(a.c_str());
    flush.watch_parent_of(b.c_str());
    EXPECT_TRUE(flush.flush_staged(paths, 3));
    EXPECT_EQ(g_fs_flushes, 1);
    EXPECT_EQ(g_file_flushes, 0);

    // The file system flush fails: each file that is there is flushed.
    g_fs_answer = -1;
    EXPECT_TRUE(flush.flush_staged(paths, 3));
    EXPECT_EQ(g_fs_flushes, 2);
    EXPECT_EQ(g_file_flushes, 2);
    // ... and a file flush that fails too is reported.
    g_file_answer = -1;
    EXPECT_FALSE(flush.flush_staged(paths, 3));
    g_fs_answer = 0;
    g_file_answer = 0;

    // Not watched: each file by itself.
    upd::RunFlush unwatched(fakes, 0);
    g_fs_flushes = g_file_flushes = 0;
    EXPECT_TRUE(unwatched.flush_staged(paths, 3));
    EXPECT_EQ(g_fs_flushes, 0);
    EXPECT_EQ(g_file_flushes, 2);

    // One directory noted three ways is flushed once.
    flush.note_parent_of(a.c_str());
    flush.note_parent_of(b.c_str());
    flush.note_directory((dir.path() + "/").c_str());
    EXPECT_TRUE(flush.sync_directories());
    EXPECT_EQ(g_dir_flushes, 1);
    EXPECT_TRUE(flush.sync_directories());
    EXPECT_EQ(g_dir_flushes, 1);

    // The system calls themselves, both ways.
    upd::RunFlush real;
    EXPECT_TRUE(real.flush_staged(paths, 3));
    upd::RunFlush real_fs(upd::FlushCalls{syncfs, fsync}, 0);
    real_fs.watch_parent_of(a.c_str());
    EXPECT_TRUE(real_fs.flush_staged(paths, 3));
    real.note_parent_of(a.c_str());
    EXPECT_TRUE(real.sync_directories());
}

// A staged file that cannot be flushed to disk at the commit is a write
// failure: nothing is installed and the staged file goes.
TEST(Durable, CommitWhoseFlushFailsIsAWriteFailure)
{
    updtest::TempDir dir;
    const std::string root = dir.path() + "/";
    updtest::write_file(dir.file("f"), "old");
    updtest::write_file(dir.file("f.updpnd"), "new");
    struct stat st;
    ASSERT_EQ(stat(dir.file("f.updpnd").c_str(), &st), 0);
    upd::PendingFile file = {};
    file.staged = IN_strdup_alloc(dir.file("f.updpnd").c_str());
    file.local = IN_strdup_alloc(dir.file("f").c_str());
    file.root = root.c_str();
    file.name = "f";
    file.device = st.st_dev;
    file.inode = st.st_ino;
    file.size = static_cast<uint64_t>(st.st_size);

    g_file_answer = -1;
    upd::RunFlush flush(upd::FlushCalls{fake_syncfs, fake_fsync});
    const upd::UpdCode answer = upd::commit_pending(&file, upd::UpdCode::kOk, flush);
    g_file_answer = 0;
    EXPECT_EQ(answer, upd::UpdCode::kWrite);
    EXPECT_EQ(updtest::read_file(dir.file("f")), "old");
    EXPECT_FALSE(updtest::path_exists(dir.file("f.updpnd")));
    IN_free(file.staged);
    IN_free(file.local);
}

}  // namespace
