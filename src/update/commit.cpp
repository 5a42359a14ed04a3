// The commit step of a run: staged files renamed into place, or removed.
#include "update/pending_list.h"

#include "platform/durable.h"
#include "upd/update.h"

namespace upd {

namespace {

// The directories of the name must still be real directories under root: a
// directory swapped for a symbolic link since staging is not followed.
bool parents_ready(const PendingFile *file)
{
    return prepare_parents(file->root, file->name, false) == ParentState::kReady;
}

void delete_again(const PendingFile *file)
{
    if (parents_ready(file) && SysFsFileExists(file->local) && SysFsFileRemove(file->local)) {
        sync_parent_directory(file->local);
    }
}

bool install(const PendingFile *file)
{
    if (!parents_ready(file)) return false;
    // rename replaces an existing file in one step.  The installed file is
    // never removed first: should the second attempt fail too, the old file
    // must still be there.
    if (!SysFsFileRename(file->staged, file->local) &&
        !SysFsFileRename(file->staged, file->local)) {
        return false;
    }
    sync_parent_directory(file->local);
    return true;
}

}  // namespace

int commit_pending(PendingFile *list, int result)
{
    bool install_failed = false;
    for (PendingFile *file = list; file; file = file->next) {
        if (file->deletion) {
            delete_again(file);
        } else if (result != 0) {
            SysFsFileRemove(file->staged);
        } else if (!install(file)) {
            SysFsFileRemove(file->staged);
            install_failed = true;
        }
    }
    if (result == 0 && install_failed) return UPD_FILE_OPEN;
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
