// Durability and safe directory walking for the update engine: the one place
// where files and directories are flushed to disk and where the directories
// of an entry name below a local directory are inspected or created.
// Internal; nothing here is exported.
#ifndef UPD_PLATFORM_DURABLE_H
#define UPD_PLATFORM_DURABLE_H

#include <stddef.h>
#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace upd {

// Flushes an open descriptor's data and metadata; true on success.
bool sync_descriptor(int handle);

// Flushes the file named by path; true on success.
bool sync_file(const char *path);

// Flushes a directory, so that names created, renamed or removed in it
// survive a power loss; true on success.
bool sync_directory(const char *path);

// Flushes the directory that holds path ("." for a bare name).
bool sync_parent_directory(const char *path);

// Starts writing an open file's dirty data to disk without waiting for it
// (a hint: nothing is durable before a flush); true when the request was
// accepted.
bool start_writeback(int handle);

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
// recorded in flush (flushed at once without one).
ParentState prepare_parents(const char *root, const char *name, bool create, RunFlush *flush = nullptr);

}  // namespace upd

#endif
