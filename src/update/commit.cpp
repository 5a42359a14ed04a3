// The commit step of a run: staged files made durable, then renamed into
// place, or removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "update/pending_list.h"

#include "platform/durable.h"
#include "upd/update.h"
#include "update/parent_dirs.h"
#include "update/run_flush.h"

namespace upd {

namespace {

// The directories of the name must still be real directories under root: a
// directory swapped for a symbolic link since staging is not followed.
bool parents_ready(const PendingFile *file)
{
    return prepare_parents(file->root, file->name, false) == ParentState::kReady;
}

void delete_again(const PendingFile *file, RunFlush &flush)
{
    if (parents_ready(file) && SysFsFileExists(file->local) && SysFsFileRemove(file->local)) {
        flush.note_parent_of(file->local);
    }
}

// Whether the staged name still holds the very file that was verified: a
// file put there since (by another run on the same directory, say) or one
// that was rewritten to another size was never checked.
bool still_verified(const PendingFile *file)
{
    const int fd = open_retrying(file->staged, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    const bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == file->device &&
                      st.st_ino == file->inode && static_cast<uint64_t>(st.st_size) == file->size;
    close(fd);
    return same;
}

bool install(const PendingFile *file, RunFlush &flush)
{
    if (!parents_ready(file) || !still_verified(file)) return false;
    // rename replaces an existing file in one step.  The installed file is
    // never removed first: should the second attempt fail too, the old file
    // must still be there.
    if (!SysFsFileRename(file->staged, file->local) && !SysFsFileRename(file->staged, file->local)) {
        return false;
    }
    flush.note_parent_of(file->local);
    return true;
}

// Makes every staged file of the list durable.  Answers kOk, kWrite
// when one could not be written to disk, or kNothingToDo when the list of
// names cannot be allocated.
UpdCode flush_staged(const PendingFile *list, RunFlush &flush)
{
    try {
        std::vector<const char *> staged;
        for (const PendingFile *file = list; file; file = file->next) {
            if (file->staged) staged.push_back(file->staged);
        }
        if (staged.empty()) return UpdCode::kOk;
        return flush.flush_staged(staged.data(), staged.size()) ? UpdCode::kOk : UpdCode::kWrite;
    } catch (...) {
        return UpdCode::kNothingToDo;
    }
}

}  // namespace

UpdCode commit_pending(PendingFile *list, UpdCode result, RunFlush &flush, bool deletions_only_on_success)
{
    // Why a power loss at any moment leaves every installed name with its
    // complete old file or its complete new file, never an empty or partial
    // one:
    //
    // Staging only writes and closes the files under their staged names
    // (NAME.updpnd), so until the first rename below no installed name has
    // been touched.  flush_staged returns only once the data, the size and
    // the mode of every staged file (the inode that its rename will put
    // under the installed name) are on stable storage: for a
    // run of many files one syncfs per file system holding staged files
    // (which writes back all dirty data and inodes of that file system,
    // commits its journal and flushes the device cache), and an fsync of
    // each file on a file system that is not watched or whose syncfs failed;
    // for a run of a few files an fsync of each.  When any of that fails,
    // the result is set, nothing is renamed, and the staged files are
    // removed.  So before the first rename the disk already holds every new
    // file in full.
    //
    // Each rename then replaces one directory entry atomically; it is issued
    // after the flush has returned, so it cannot reach the disk before the
    // data it points at.  After a power loss the name therefore refers to
    // the old inode (rename not yet on disk) or to the new, complete one.
    // A loss between two renames leaves some names old and some new, each
    // complete.  The directories whose names changed (containing directories
    // of installed and deleted files, and the parents of directories the run
    // made) are flushed once each after all renames, which makes the new
    // names themselves durable; a new directory that is lost with them only
    // held new files, whose names did not exist before.
    if (result == UpdCode::kOk) result = flush_staged(list, flush);

    bool install_failed = false;
    for (PendingFile *file = list; file; file = file->next) {
        if (!file->staged) {
            if (result == UpdCode::kOk || !deletions_only_on_success) delete_again(file, flush);
        } else if (result != UpdCode::kOk) {
            SysFsFileRemove(file->staged);
        } else if (!install(file, flush)) {
            SysFsFileRemove(file->staged);
            install_failed = true;
        }
    }
    flush.sync_directories();
    if (result == UpdCode::kOk && install_failed) return UpdCode::kFileOpen;
    return result;
}

void release_pending(PendingFile *list)
{
    while (list) {
        PendingFile *next = list->next;
        IN_free(list->staged);
        IN_free(list->local);
        IN_free(list);
        list = next;
    }
}

}  // namespace upd
