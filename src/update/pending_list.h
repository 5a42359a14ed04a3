// The run's pending list: files staged and verified, and deletions carried
// out, waiting for the commit step.
#ifndef UPD_UPDATE_PENDING_LIST_H
#define UPD_UPDATE_PENDING_LIST_H

namespace upd {

struct PendingFile {
    bool deletion;       // a deletion marker rather than a staged file
    char *staged;        // owned: the staged file (null for a deletion)
    char *local;         // owned: the local name it is installed under or removed from
    const char *root;    // borrowed: the location's local directory
    const char *name;    // borrowed: the entry name below root
    PendingFile *next;
};

// Walks the list from the front.  Deletions are carried out again whatever
// the result.  With result 0 every staged file is renamed over its local name
// and the directory flushed; otherwise every staged file is removed.  Answers
// the result, or UPD_FILE_OPEN when a staged file could not be installed
// (that staged file is removed; the others are still installed).
int commit_pending(PendingFile *list, int result);

// Releases the records and their names; null is allowed.
void release_pending(PendingFile *list);

}  // namespace upd

#endif
