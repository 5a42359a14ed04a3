// The run's pending list: files staged and verified, and deletions carried
// out, waiting for the commit step.
#ifndef UPD_UPDATE_PENDING_LIST_H
#define UPD_UPDATE_PENDING_LIST_H

namespace upd {

class RunFlush;

struct PendingFile {
    char *staged;      // owned: the staged file; null marks a deletion
    char *local;       // owned: the local name it is installed under or removed from
    const char *root;  // borrowed: the location's local directory
    const char *name;  // borrowed: the entry name below root
    PendingFile *next;
};

// With result 0, first makes every staged file durable through flush; when
// that fails the result becomes UPD_BAD_DIGEST (a file could not be written
// to disk) or UPD_NOTHING_TO_DO (no memory).  Then walks the list from the
// front.  Deletions are carried out again whatever the result.  With result
// 0 every staged file is renamed over its local name; otherwise every staged
// file is removed.  Last, the directories recorded in flush (those of the
// run's deletions and new directories, and those of the installed files)
// are flushed, once each.  Answers the result, or UPD_FILE_OPEN when a
// staged file could not be installed (that staged file is removed; the
// others are still installed).
int commit_pending(PendingFile *list, int result, RunFlush &flush);

// Releases the records and their names; null is allowed.
void release_pending(PendingFile *list);

}  // namespace upd

#endif
