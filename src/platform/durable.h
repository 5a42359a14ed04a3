// Durability and safe directory walking for the update engine: the one place
// where files and directories are flushed to disk and where the directories
// of an entry name below a local directory are inspected or created.
// Internal; nothing here is exported.
#ifndef UPD_PLATFORM_DURABLE_H
#define UPD_PLATFORM_DURABLE_H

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

enum class ParentState {
    kReady,    // every directory of the name exists and is a real directory
    kMissing,  // one of them does not exist (and was not to be created)
    kUnsafe,   // one of them is a symbolic link or not a directory
    kFailed,   // a directory could not be created or the name not built
};

// Walks the directory components of the relative name (everything before its
// last '/') below root.  A component that is a symbolic link or something
// other than a directory gives kUnsafe.  With create, a missing component is
// made with mode 0755 less the umask and its parent directory flushed.
ParentState prepare_parents(const char *root, const char *name, bool create);

}  // namespace upd

#endif
