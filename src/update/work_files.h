// The work files of a run (downloaded payloads and staged files) and their
// record in the local directory, which lets a later run remove what a
// killed one left.  Internal.
#ifndef UPD_UPDATE_WORK_FILES_H
#define UPD_UPDATE_WORK_FILES_H

namespace upd {

// Removes the work files that the record of local_dir names, then the
// record.  Called by the holder of the directory's lock (DirLocks) only.
void clean_work_files(const char *local_dir);

}  // namespace upd

#endif
