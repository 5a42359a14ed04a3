// What one update run flushes to disk, and when: the staged files at the
// commit step, with one forced flush per file system where that is cheaper,
// and each directory whose names changed, once.  Internal.
#ifndef UPD_UPDATE_RUN_FLUSH_H
#define UPD_UPDATE_RUN_FLUSH_H

#include <stddef.h>
#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace upd {

// The two forced flushes a RunFlush makes, replaceable for tests: a flush of
// the whole file system holding an open descriptor (syncfs) and a flush of
// one descriptor (fsync).  Both answer 0 on success, like the system calls.
struct FlushCalls {
    int (*sync_file_system)(int handle);
    int (*sync_handle)(int handle);
};

// What one update run must flush, collected while it stages files and
// flushed at its commit step with one forced flush per file system for the
// staged files and one per changed directory, instead of one per file.
class RunFlush {
public:
    // Up to this many staged files are flushed one by one: a file system
    // flush also writes out every other process's dirty data on that file
    // system (seconds on a busy one), a few file flushes cost milliseconds.
    static constexpr size_t kFileByFileLimit = 32;

    RunFlush();  // the system calls
    explicit RunFlush(const FlushCalls &calls, size_t file_by_file_limit = kFileByFileLimit);
    ~RunFlush();
    RunFlush(const RunFlush &) = delete;
    RunFlush &operator=(const RunFlush &) = delete;

    // Called before a file is written at path: keeps an open descriptor on
    // the file system that holds path's directory (one per file system).
    // Opened before the file is written, it sees every write-back error of
    // the file at the flush, whoever else has seen that error already.
    void watch_parent_of(const char *path);

    // Makes the data, the metadata and the names of the staged files
    // durable.  Up to the file-by-file limit, each file is flushed by itself.
    // Beyond it: one file system flush for each watched file system that
    // holds one of them; each file on a file system that is not watched, or
    // whose flush failed, is flushed by itself.  Files that are gone are
    // passed over.  False when a file could not be flushed.
    bool flush_staged(const char *const *paths, size_t count);

    // Records a directory whose names changed, for sync_directories; when
    // it cannot be recorded it is flushed at once.
    void note_directory(const char *dir);
    void note_parent_of(const char *path);

    // Flushes each recorded directory once and forgets them; false when one
    // could not be flushed.
    bool sync_directories();

private:
    struct FileSystem {
        dev_t device;
        int handle;  // -1: could not be opened, its files are flushed one by one
        bool holds_staged;
        bool failed;
    };
    FileSystem *find(dev_t device);
    bool sync_one(const char *path);

    FlushCalls m_calls;
    size_t m_file_by_file_limit;
    std::vector<FileSystem> m_file_systems;
    std::string m_last_watched;
    std::set<std::string> m_directories;
};

}  // namespace upd

#endif
