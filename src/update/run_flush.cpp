// RunFlush: the staged files and changed directories of one run made
// durable with as few forced flushes as give the same guarantee.
#include "update/run_flush.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/durable.h"

namespace upd {

namespace {

int system_syncfs(int handle)
{
    return syncfs(handle);
}

int system_fsync(int handle)
{
    return fsync(handle);
}

// dir without trailing '/' ("/" stays), so that one directory is one name.
std::string directory_key(const char *dir)
{
    size_t length = strlen(dir);
    while (length > 1 && dir[length - 1] == '/') --length;
    return std::string(dir, length);
}

}  // namespace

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
        std::string dir = parent_directory(path);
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
        m_directories.insert(parent_directory(path));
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

}  // namespace upd
