// Lists of file entries, shared by the location records and the check.
#ifndef UPD_UPDATE_ENTRIES_H
#define UPD_UPDATE_ENTRIES_H

#include "upd/update.h"

namespace upd {

// Releases every entry of the list with its name; null is allowed.
void release_entries(VerFileEntry *first);

// VerAddFile with a remembered tail: *tail (null at first) is an entry of the
// location's list from which the search for the end starts, and is moved to
// the new last entry, so that listing n lines costs n steps, not n*n/2.
int add_file_at_tail(VerLocation *location, VerFileEntry **tail, const char *name, SysSize64 size, char action,
                     const char *digest);

}  // namespace upd

#endif
