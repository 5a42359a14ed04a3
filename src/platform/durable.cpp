// fsync, syncfs and sync_file_range of files and directories, and the walk
// over the directories of an entry name below a local directory.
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

int system_syncfs(int handle)
{
    return syncfs(handle);
}

int system_fsync(int handle)
{
    return fsync(handle);
}

// The directory that holds path, without trailing '/' ("." for a bare name).
std::string parent_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (!slash) return ".";
    while (slash > path && slash[-1] == '/') --slash;
    if (slash == path) return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

// dir without trailing '/' ("/" stays), so that one directory is one name.
std::string directory_key(const char *dir)
{
    size_t length = strlen(dir);
    while (length > 1 && dir[length - 1] == '/') --length;
    return std::string(dir, length);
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
    try {
        return sync_directory(parent_of(path).c_str());
    } catch (...) {
        return false;
    }
}

bool start_writeback(int handle)
{
    return handle >= 0 && sync_file_range(handle, 0, 0, SYNC_FILE_RANGE_WRITE) == 0;
}

RunFlush::RunFlush() : m_calls{system_syncfs, system_fsync}, m_file_by_file_limit(kFileByFileLimit) {}

RunFlush::RunFlush(const FlushCalls &calls, size_t file_by_file_limit)
    : m_calls(calls), m_file_by_file_limit(file_by_file_limit)
{
}

RunFlush::~RunFlush()
{
    for (const FileSystem &fs : m_file_systems) {
        if (fs.handle >= 0) close(fs.handle);
    }
}

RunFlush::FileSystem *RunFlush::find(dev_t device)
{
    for (FileSystem &fs : m_file_systems) {
        if (fs.device == device) return &fs;
    }
    return nullptr;
}

void RunFlush::watch_parent_of(const char *path)
{
    if (!path) return;
    int handle = -1;
    try {
        std::string dir = parent_of(path);
        // Files of one directory come one after the other: one look each.
        if (dir == m_last_watched) return;
        struct stat st;
        if (stat(dir.c_str(), &st) != 0) return;  // a file there is flushed by itself
        m_last_watched.swap(dir);
        if (find(st.st_dev)) return;
        handle = open_retrying(m_last_watched.c_str(), O_RDONLY | O_DIRECTORY);
        struct stat opened;
        if (handle >= 0 && (fstat(handle, &opened) != 0 || opened.st_dev != st.st_dev)) {
            close(handle);
            handle = -1;
        }
        m_file_systems.push_back(FileSystem{st.st_dev, handle, false, false});
    } catch (...) {
        // Not watched: the files there are flushed one by one.
        if (handle >= 0) close(handle);
        m_last_watched.clear();
    }
}

bool RunFlush::sync_one(const char *path)
{
    const int fd = open_retrying(path, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT;  // gone: nothing to flush, nothing to install
    const bool synced = m_calls.sync_handle(fd) == 0;
    close(fd);
    return synced;
}

bool RunFlush::flush_staged(const char *const *paths, size_t count)
{
    bool durable = true;
    if (count <= m_file_by_file_limit) {
        for (size_t i = 0; i < count; ++i) {
            if (paths[i] && !sync_one(paths[i])) durable = false;
        }
        return durable;
    }
    // Which file systems hold staged files; a file on none that is watched
    // (a mount point below the local directory, a directory that could not
    // be opened) is flushed by itself.
    for (size_t i = 0; i < count; ++i) {
        struct stat st;
        if (!paths[i] || lstat(paths[i], &st) != 0) continue;
        FileSystem *fs = find(st.st_dev);
        if (fs && fs->handle >= 0) {
            fs->holds_staged = true;
        } else if (!sync_one(paths[i])) {
            durable = false;
        }
    }
    bool any_failed = false;
    for (FileSystem &fs : m_file_systems) {
        if (!fs.holds_staged) continue;
        fs.holds_staged = false;
        fs.failed = m_calls.sync_file_system(fs.handle) != 0;
        any_failed = any_failed || fs.failed;
    }
    if (!any_failed) return durable;
    // A file system flush that failed is done again file by file: the files
    // whose own flush succeeds are on disk.
    for (size_t i = 0; i < count; ++i) {
        struct stat st;
        if (!paths[i] || lstat(paths[i], &st) != 0) continue;
        const FileSystem *fs = find(st.st_dev);
        if (fs && fs->handle >= 0 && fs->failed && !sync_one(paths[i])) durable = false;
    }
    for (FileSystem &fs : m_file_systems) fs.failed = false;
    return durable;
}

void RunFlush::note_directory(const char *dir)
{
    if (!dir) return;
    try {
        m_directories.insert(directory_key(dir));
    } catch (...) {
        sync_directory(dir);
    }
}

void RunFlush::note_parent_of(const char *path)
{
    if (!path) return;
    try {
        m_directories.insert(parent_of(path));
    } catch (...) {
        sync_parent_directory(path);
    }
}

bool RunFlush::sync_directories()
{
    bool synced = true;
    for (const std::string &dir : m_directories) {
        const int fd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) {
            synced = false;
            continue;
        }
        if (m_calls.sync_handle(fd) != 0) synced = false;
        close(fd);
    }
    m_directories.clear();
    return synced;
}

ParentState prepare_parents(const char *root, const char *name, bool create, RunFlush *flush)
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
                } else if (flush) {
                    flush->note_directory(parent.empty() ? "." : parent.c_str());
                } else {
                    sync_directory(parent.empty() ? "." : parent.c_str());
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
