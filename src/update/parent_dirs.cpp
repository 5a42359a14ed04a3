// upd::prepare_parents: the walk over the directories of an entry name.
#include "update/parent_dirs.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "platform/durable.h"
#include "update/run_flush.h"

namespace upd {

// Walks an entry name one directory at a time, growing a path from root and checking each prefix
// before going deeper, so a link is noticed before anything below it is touched. With root /srv
// and name a/b/c.bin it handles /srv/a, then /srv/a/b, and leaves c.bin alone; root itself is not
// inspected. Directories already made stay when a later one fails.
ParentState prepare_parents(const char *root, const char *name, bool create, RunFlush *flush,
                            std::vector<std::string> *made)
{
    if (!root || !name) return ParentState::kFailed;
    try {
        std::string path(root);
        if (!path.empty() && path.back() != '/') path += '/';
        const char *component = name;
        for (const char *slash; (slash = strchr(component, '/')) != nullptr; component = slash + 1) {
            const std::string parent = path;
            path.append(component, static_cast<size_t>(slash - component));
            struct stat st;
            if (lstat(path.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode)) return ParentState::kUnsafe;
            } else if (errno != ENOENT) {
                return ParentState::kFailed;
            } else if (!create) {
                return ParentState::kMissing;
            } else {
                if (mkdir(path.c_str(), 0755) != 0) {
                    // Made by someone else in between: it must still be a
                    // real directory.
                    if (errno != EEXIST || lstat(path.c_str(), &st) != 0) return ParentState::kFailed;
                    if (!S_ISDIR(st.st_mode)) return ParentState::kUnsafe;
                } else {
                    if (made) made->push_back(path);
                    if (flush) {
                        // The new entry lives in the parent, so that is what needs flushing; an
                        // empty root means the current directory.
                        flush->note_directory(parent.empty() ? "." : parent.c_str());
                    } else {
                        sync_directory(parent.empty() ? "." : parent.c_str());
                    }
                }
            }
            // Added only after the check: with a slash at the end, lstat would follow a link and
            // report its target.
            path += '/';
        }
        return ParentState::kReady;
    } catch (...) {
        return ParentState::kFailed;
    }
}

}  // namespace upd
