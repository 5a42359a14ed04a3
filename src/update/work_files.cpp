// Work files of a run and their record.
#include "update/work_files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "platform/durable.h"
#include "platform/heap_string.h"
#include "platform/write_all.h"
#include "update/local_names.h"
#include "update/parent_dirs.h"
#include "update/safe_name.h"

namespace upd {

// Keeps a list on disk of the temporary files a run makes, so that leftovers can be found by name.
// WorkFiles::create picks a free name, appends it to the record and only then makes the file;
// finish drops a record once none of its files stand. clean_work_files takes the other path: it
// reads a record left behind, filters it through parse_work_record and unlinks what it names.
// m_recorded mirrors in memory what each record should hold, and rewrite restores the file from it
// when a step fails.
const char kWorkRecordName[] = ".updwork";

namespace {

const size_t kRecordReadMax = 16u * 1024 * 1024;
const size_t kRecordLineMax = 4096;
const int kVariantsMax = 99;

// A null from join_local becomes bad_alloc, so callers handle every failure in their one catch
// block.
std::string joined(const char *root, const char *name)
{
    const HeapString path(join_local(root, name, nullptr));
    if (!path) throw std::bad_alloc();
    return std::string(path.get());
}

// Adds one line to the record, or writes the record anew from lines; the
// record itself is never a link followed elsewhere.
bool write_record(const std::string &record, const std::string &text, bool append)
{
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
    // write_all takes an int length. Tested before the open, since O_TRUNC would already have
    // emptied the record.
    if (text.size() > INT_MAX) return false;
    const int fd = open_retrying(record.c_str(), flags, 0600);
    if (fd < 0) return false;
    const bool written = write_all(fd, text.data(), static_cast<int>(text.size()));
    // close comes first in the expression so that the descriptor goes even after a failed write;
    // an error it reports counts as a failed write too.
    return close(fd) == 0 && written;
}

bool read_record(const std::string &record, std::string *text)
{
    // O_NONBLOCK keeps the open from hanging if a FIFO stands under the record's name; the S_ISREG
    // test then refuses it.
    const int fd = open_retrying(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    char block[16384];
    while (text->size() < kRecordReadMax) {
        const size_t want = std::min(sizeof block, kRecordReadMax - text->size());
        const ssize_t got = read(fd, block, want);
        if (got < 0 && errno == EINTR) continue;
        // End of file and a read error both stop here, and what was read so far is still used.
        if (got <= 0) break;
        text->append(block, static_cast<size_t>(got));
    }
    close(fd);
    return true;
}

}  // namespace

// For example, "a.updpnd\nb.upd" yields only "a.updpnd": the second name has no newline.
std::vector<std::string> parse_work_record(const char *data, size_t length)
{
    std::vector<std::string> names;
    if (!data) return names;
    size_t start = 0;
    while (start < length) {
        const void *end = memchr(data + start, '\n', length - start);
        if (!end) break;  // cut short: the name may be a prefix of another
        const size_t stop = static_cast<size_t>(static_cast<const char *>(end) - data);
        if (stop - start <= kRecordLineMax) {
            std::string name(data + start, stop - start);
            // name_is_safe sees a C string, so a NUL inside the line would hide the rest of the
            // name from it.
            if (name.find('\0') == std::string::npos && name_is_safe(name.c_str())) {
                names.push_back(std::move(name));
            }
        }
        start = stop + 1;
    }
    return names;
}

void clean_work_files(const char *local_dir)
{
    if (!local_dir) return;
    try {
        const std::string record = joined(local_dir, kWorkRecordName);
        std::string text;
        if (!read_record(record, &text)) return;
        for (const std::string &name : parse_work_record(text.data(), text.size())) {
            if (prepare_parents(local_dir, name.c_str(), false) != ParentState::kReady) continue;
            const std::string path = joined(local_dir, name.c_str());
            struct stat st;
            // lstat looks at the link itself, so a symbolic link under a recorded name is left
            // alone.
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
        }
        // Last, so that an exception midway leaves the list whole; names already removed merely
        // fail lstat next time.
        unlink(record.c_str());
    } catch (...) {
        // The record stays for the next holder of the lock.
    }
}

// create compares these byte for byte with its joined path, so local must be spelled as join_local
// spells it.
bool WorkFiles::reserve(const char *local)
{
    if (!local) return true;
    try {
        m_reserved.insert(local);
        return true;
    } catch (...) {
        return false;
    }
}

// Closes only descriptors: without finish, the records and work files stay on disk.
WorkFiles::~WorkFiles()
{
    for (const auto &handle : m_record_handles) close(handle.second);
}

void WorkFiles::close_record(const std::string &root)
{
    const auto found = m_record_handles.find(root);
    if (found == m_record_handles.end()) return;
    close(found->second);
    m_record_handles.erase(found);
}

bool WorkFiles::append_record(const std::string &root, const std::string &record, const std::string &line)
{
    auto found = m_record_handles.find(root);
    if (found == m_record_handles.end()) {
        // The record itself is never a link followed elsewhere.
        const int fd = open_retrying(record.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        try {
            // The map owns the descriptor from here; if the insertion throws, nobody else would
            // close it.
            found = m_record_handles.emplace(root, fd).first;
        } catch (...) {
            close(fd);
            throw;
        }
    }
    if (line.size() > INT_MAX) return false;
    return write_all(found->second, line.data(), static_cast<int>(line.size()));
}

bool WorkFiles::rewrite(const std::string &root)
{
    const std::string record = joined(root.c_str(), kWorkRecordName);
    // Written anew or removed: a kept descriptor would append to the old
    // file.
    close_record(root);
    const std::vector<std::string> &names = m_recorded[root];
    // No names means no record at all, and one already absent counts as success.
    if (names.empty()) return unlink(record.c_str()) == 0 || errno == ENOENT;
    std::string text;
    for (const std::string &name : names) text += name + "\n";
    return write_record(record, text, false);
}

// For name "bin/app" and suffix ".updpnd" the candidates are "bin/app.updpnd", then
// "bin/app~1.updpnd" up to "bin/app~99.updpnd". The caller owns the returned descriptor.
int WorkFiles::create(const char *root, const char *name, const char *suffix, std::string *path)
{
    if (!root || !name || !suffix || !path) return -1;
    try {
        const char *slash = strrchr(name, '/');
        const std::string dir(name, slash ? static_cast<size_t>(slash + 1 - name) : 0);
        const std::string base(slash ? slash + 1 : name);
        const std::string record = joined(root, kWorkRecordName);
        for (int k = 0; k <= kVariantsMax; ++k) {
            const std::string component = base + (k == 0 ? "" : "~" + std::to_string(k)) + suffix;
            if (component.size() > NAME_MAX) continue;
            const std::string relative = dir + component;
            const std::string candidate = joined(root, relative.c_str());
            if (m_reserved.count(candidate) != 0) continue;
            struct stat st;
            // Only ENOENT proves the name free; a dangling link makes lstat succeed and so counts
            // as taken.
            if (lstat(candidate.c_str(), &st) == 0 || errno != ENOENT) continue;
            // Recorded first: a run killed right after the file is made
            // still leaves its name for the next one to remove.
            std::vector<std::string> &names = m_recorded[root];
            names.push_back(relative);
            if (!append_record(root, record, relative + "\n")) {
                names.pop_back();
                // The failed append may have left part of a line, so the record is written again
                // from the remaining names.
                rewrite(root);
                return -1;
            }
            // O_EXCL catches a file that appeared since the lstat, instead of opening it.
            const int fd = open_retrying(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
            if (fd >= 0) {
                *path = candidate;
                return fd;
            }
            // Saved now because the system calls in rewrite may change errno.
            const int error = errno;
            // Not made by this run, so the record must not name it.
            names.pop_back();
            // Only a name taken meanwhile is worth another k. A failed rewrite also ends the
            // search, as the record could still name somebody else's file.
            if (!rewrite(root) || error != EEXIST) return -1;
        }
        return -1;
    } catch (...) {
        return -1;
    }
}

void WorkFiles::finish()
{
    for (const auto &handle : m_record_handles) close(handle.second);
    m_record_handles.clear();
    for (const auto &directory : m_recorded) {
        try {
            bool all_gone = true;
            // One surviving file keeps the whole record, including names that are already gone.
            for (const std::string &name : directory.second) {
                struct stat st;
                if (lstat(joined(directory.first.c_str(), name.c_str()).c_str(), &st) == 0) all_gone = false;
            }
            if (all_gone) unlink(joined(directory.first.c_str(), kWorkRecordName).c_str());
        } catch (...) {
            // Kept: the next run removes what it names.
        }
    }
    m_recorded.clear();
}

}  // namespace upd
