// Names that the engine builds from a location's settings and an entry name.
#ifndef UPD_UPDATE_LOCAL_NAMES_H
#define UPD_UPDATE_LOCAL_NAMES_H

namespace upd {

// Heap string: dir, name and suffix joined, with one '/' put between dir and
// name when dir does not already end with one, so that the check and the run
// always name the same file.  Null when dir or name is null or the memory
// runs out.  Released with IN_free.
char *join_local(const char *dir, const char *name, const char *suffix);

}  // namespace upd

#endif
