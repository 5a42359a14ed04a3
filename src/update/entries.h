// Lists of file entries, shared by the location records and the check.
#ifndef UPD_UPDATE_ENTRIES_H
#define UPD_UPDATE_ENTRIES_H

#include <stddef.h>

#include "upd/update.h"

namespace upd {

// Where the blocks of entries and of the check's name set come from:
// IN_malloc, unless a test puts a failing allocator here to see what running
// out of memory does.  Released with IN_free.
extern void *(*list_allocate)(size_t size);

// Releases every entry of the list with its name; null is allowed.  An
// entry's name may share its block (see add_file_at_tail).
void release_entries(VerFileEntry *first);

// VerAddFile with a remembered tail: *tail (null at first) is an entry of the
// location's list from which the search for the end starts, and is moved to
// the new last entry, so that listing n lines costs n steps, not n*n/2.
// The name is kept in the entry's own block, right after the record: an
// index of short names lists millions of entries, and a second block per
// entry would cost as much again.
int add_file_at_tail(VerLocation *location, VerFileEntry **tail, const char *name, SysSize64 size, char action,
                     const char *digest);

}  // namespace upd

#endif
