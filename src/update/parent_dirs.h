// The directories of an entry name below a local directory: inspected, and
// made when missing, without ever following a symbolic link.  Internal.
#ifndef UPD_UPDATE_PARENT_DIRS_H
#define UPD_UPDATE_PARENT_DIRS_H

#include <string>
#include <vector>

namespace upd {

class RunFlush;

enum class ParentState {
    kReady,    // every directory of the name exists and is a real directory
    kMissing,  // one of them does not exist (and was not to be created)
    kUnsafe,   // one of them is a symbolic link or not a directory
    kFailed,   // a directory could not be created or the name not built
};

// Walks the directory components of the relative name (everything before its
// last '/') below root.  A component that is a symbolic link or something
// other than a directory gives kUnsafe.  With create, a missing component is
// made with mode 0755 less the umask, and the directory it was made in is
// recorded in flush (flushed at once without one); with made, the path of
// every directory made is appended to it, outermost first.
ParentState prepare_parents(const char *root, const char *name, bool create, RunFlush *flush = nullptr,
                            std::vector<std::string> *made = nullptr);

}  // namespace upd

#endif
