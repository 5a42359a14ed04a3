// The run's pending list: files staged and verified, and deletions carried
// out, waiting for the commit step.
#ifndef UPD_UPDATE_PENDING_LIST_H
#define UPD_UPDATE_PENDING_LIST_H

#include <stdint.h>
#include <sys/types.h>

#include "update/upd_code.h"

namespace upd {

class RunFlush;

struct PendingFile {
    char *staged;      // owned: the staged file; null marks a deletion
    char *local;       // owned: the local name it is installed under or removed from
    const char *root;  // borrowed: the location's local directory
    const char *name;  // borrowed: the entry name below root
    // The staged file as it was verified; only that very file is installed.
    dev_t device;
    ino_t inode;
    uint64_t size;
    PendingFile *next;
};

// With result kOk, first makes every staged file durable through flush; when
// that fails the result becomes kWrite (a file could not be written to
// disk) or kNothingToDo (no memory).  Then walks the list from the front.
// Deletions are carried out again whatever the result, or with
// deletions_only_on_success only when the result is kOk (a signed run,
// whose refusal must leave the tree as it was, defers them to here).  With result kOk
// every staged file is renamed over its local name; otherwise every staged
// file is removed.  Last, the directories recorded in flush (those of the
// run's deletions and new directories, and those of the installed files)
// are flushed, once each.  Answers the result, or kFileOpen when a
// staged file could not be installed or is no longer the file that was
// verified (another file under its name, or its size changed): that staged
// file is removed, the others are still installed.
UpdCode commit_pending(PendingFile *list, UpdCode result, RunFlush &flush, bool deletions_only_on_success = false);

// Releases the records and their names; null is allowed.
void release_pending(PendingFile *list);

}  // namespace upd

#endif
