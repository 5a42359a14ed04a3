// The work files of a run (downloaded payloads and staged files) and their
// record in the local directory, which lets a later run remove what a
// killed one left.  Internal.
#ifndef UPD_UPDATE_WORK_FILES_H
#define UPD_UPDATE_WORK_FILES_H

#include <stddef.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace upd {

// The longest suffix a work name adds to a file name (".updpnd"): a name
// whose last component is longer than NAME_MAX less this cannot be staged.
constexpr size_t kWorkSuffixMax = 7;

// The record, at the top of a local directory: one relative name a line.
extern const char kWorkRecordName[];

// The lines of a record that may name a work file: each complete line (one
// cut short by a killed writer names nothing) of at most 4096 bytes that is
// a safe relative name.
std::vector<std::string> parse_work_record(const char *data, size_t length);

// Removes the work files that the record of local_dir names, then the
// record.  Only regular files are removed, and never through a directory
// that is a symbolic link.  Called by the holder of the directory's lock
// (DirLocks) only; null is allowed.
void clean_work_files(const char *local_dir);

// The work files one run makes.  Each is made under a name that is free:
// nothing stands there and no entry of the run installs or deletes a file of
// that name.  Its name is added to the record of its local directory before
// the file is made, and the file is made new (never an existing one).
class WorkFiles {
public:
    WorkFiles() = default;
    ~WorkFiles();
    WorkFiles(const WorkFiles &) = delete;
    WorkFiles &operator=(const WorkFiles &) = delete;

    // A local name of the run: never used as a work name.  False when no
    // memory.
    bool reserve(const char *local);

    // Makes a new, empty file (mode 0600, open for reading and writing) for
    // the entry name below root: name + suffix, or name + "~k" + suffix for
    // the first free k up to 99.  Answers its descriptor and its path in
    // *path, or -1 when no such name is free or the file or the record
    // cannot be written.
    int create(const char *root, const char *name, const char *suffix, std::string *path);

    // Called after the commit: removes each record whose work files are all
    // gone.
    void finish();

private:
    bool rewrite(const std::string &root);
    // Appends one line to the record of root, through a descriptor kept
    // open for the run (one open per directory, not one per work file).
    bool append_record(const std::string &root, const std::string &record, const std::string &line);
    void close_record(const std::string &root);

    std::set<std::string> m_reserved;
    // Per local directory (as the location names it): the names recorded.
    std::map<std::string, std::vector<std::string>> m_recorded;
    std::map<std::string, int> m_record_handles;
};

}  // namespace upd

#endif
