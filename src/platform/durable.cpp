// fsync of files and directories, and the walk over the directories of an
// entry name below a local directory.
#include "platform/durable.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace upd {

namespace {

int open_retrying(const char *path, int flags)
{
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool sync_open(const char *path, int flags)
{
    if (!path) return false;
    const int fd = open_retrying(path, flags);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

}  // namespace

bool sync_descriptor(int handle)
{
    return handle >= 0 && fsync(handle) == 0;
}

bool sync_file(const char *path)
{
    return sync_open(path, O_RDONLY);
}

bool sync_directory(const char *path)
{
    return sync_open(path, O_RDONLY | O_DIRECTORY);
}

bool sync_parent_directory(const char *path)
{
    if (!path) return false;
    const char *slash = strrchr(path, '/');
    if (!slash) return sync_directory(".");
    if (slash == path) return sync_directory("/");
    try {
        return sync_directory(std::string(path, static_cast<size_t>(slash - path)).c_str());
    } catch (...) {
        return false;
    }
}

ParentState prepare_parents(const char *root, const char *name, bool create)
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
                    sync_directory(parent.c_str());
                }
            }
            path += '/';
        }
        return ParentState::kReady;
    } catch (...) {
        return ParentState::kFailed;
    }
}

}  // namespace upd
