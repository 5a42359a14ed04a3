// Lists of file entries, shared by the location records, the check and the
// run's pending list.
#ifndef UPD_UPDATE_ENTRIES_H
#define UPD_UPDATE_ENTRIES_H

#include "upd/update.h"

namespace upd {

// Releases every entry of the list with its name; null is allowed.
void release_entries(VerFileEntry *first);

}  // namespace upd

#endif
