// Directory search: find-first / find-next / find-close over the entries of
// one directory whose names match a shell wildcard pattern.  The extended
// form also reports whether each entry is a directory or a regular file, and
// refuses the process's own /proc entry and symbolically linked directories.
#include <errno.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/heap_string.h"
#include "upd/platform.h"

namespace {

// Longest directory part a pattern path may have.
const size_t kMaxDirLength = 4095;

// The pattern path split into its directory (ending with '/', or empty for
// the current directory) and its name pattern.
struct SplitPattern {
    char dir[kMaxDirLength + 2];
    const char *name;
};

// Splits the pattern path; false when the directory part is too long.
bool split_pattern(const char *pattern, SplitPattern *out)
{
    const char *slash = strrchr(pattern, '/');
    if (!slash) {
        out->dir[0] = '\0';
        out->name = "*";
        return true;
    }
    size_t dir_len = static_cast<size_t>(slash - pattern) + 1;
    if (dir_len > kMaxDirLength) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(out->dir, pattern, dir_len);
    out->dir[dir_len] = '\0';
    out->name = slash[1] != '\0' ? slash + 1 : "*";
    return true;
}

// Bounded copy of an entry name into the caller's buffer.
void copy_name(char *buffer, int size, const char *name)
{
    if (!buffer || size <= 0) return;
    strncpy(buffer, name, static_cast<size_t>(size));
}

// Reads entries until one matches; answers it, or null at the end.
struct dirent *next_match(DIR *stream, const char *name_pattern)
{
    while (struct dirent *entry = readdir(stream)) {
        if (fnmatch(name_pattern, entry->d_name, FNM_NOESCAPE) == 0) return entry;
    }
    return nullptr;
}

void write_kind(const struct stat &st, int *kind)
{
    if (!kind) return;
    if (S_ISDIR(st.st_mode)) {
        *kind = SYSFS_KIND_DIR;
    } else if (S_ISREG(st.st_mode)) {
        *kind = SYSFS_KIND_FILE;
    }
}

// Examines the entry (without following a link) into the record; its path is
// built from the entry's own name, never from the caller's buffer, which may
// hold a cut name.  Answers false when the path cannot be built.
bool examine_entry(SysFsFindRecord *record, const char *entry_name, SysSize64 *entry_size, int *kind)
{
    if (entry_size) {
        entry_size->high = 0;
        entry_size->low = 0;
    }
    memset(&record->entryStatus, 0, sizeof record->entryStatus);
    const upd::HeapString entry_path(IN_strconcat(record->dirPath, entry_name, static_cast<const char *>(nullptr)));
    if (!entry_path) return false;
    if (lstat(entry_path.get(), &record->entryStatus) != 0) {
        memset(&record->entryStatus, 0, sizeof record->entryStatus);
    }
    write_kind(record->entryStatus, kind);
    return true;
}

SysFsFindRecord *new_record(const char *name_pattern, DIR *stream, const char *dir_path)
{
    SysFsFindRecord *record = static_cast<SysFsFindRecord *>(IN_malloc(sizeof(SysFsFindRecord)));
    if (!record) return nullptr;
    memset(record, 0, sizeof *record);
    record->namePattern = IN_strdup_alloc(name_pattern);
    record->dirStream = stream;
    if (dir_path) record->dirPath = IN_strdup_alloc(dir_path);
    if (!record->namePattern || (dir_path && !record->dirPath)) {
        record->dirStream = nullptr;  // the caller still owns the stream
        SysFsFindClose(record);
        return nullptr;
    }
    return record;
}

bool starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// True when the pattern path leads into this process's own /proc entry.  The
// test is on the normalised text; a relative pattern is taken from the
// current directory.
bool is_own_proc_entry(const char *pattern)
{
    upd::HeapString absolute;
    if (pattern[0] != '/') {
        char cwd[kMaxDirLength + 1];
        if (getcwd(cwd, sizeof cwd)) {
            absolute.reset(IN_strconcat(cwd, "/", pattern, static_cast<const char *>(nullptr)));
            if (!absolute) return true;  // cannot tell: refuse
        }
    }
    const upd::HeapString normal(compress_path(absolute ? absolute.get() : pattern));
    if (!normal) return true;
    char own[32];
    snprintf(own, sizeof own, "/proc/%d", static_cast<int>(getpid()));
    return starts_with(normal.get(), own) || starts_with(normal.get(), "/proc/self") ||
           starts_with(normal.get(), "/proc/thread-self");
}

// True when the directory (one final '/' removed) is itself a symbolic link.
bool dir_is_symlink(const char *dir)
{
    const upd::HeapString copy(IN_strdup_alloc(dir));
    if (!copy) return false;
    const size_t len = strlen(copy.get());
    if (len > 0 && copy.get()[len - 1] == '/') copy.get()[len - 1] = '\0';
    struct stat st;
    return lstat(copy.get(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The tail of both search starts: the first match of the open stream into
// name, then the record that carries the search on (the stream is closed
// when there is no match or no handle place).  With a dir_path (the
// extended start) the record keeps it and the first entry is examined.
int begin_search(DIR *stream, const SplitPattern &split, const char *dir_path, char *name, int size,
                 SysFsFindRecord **handle, SysSize64 *entry_size, int *kind)
{
    struct dirent *entry = next_match(stream, split.name);
    if (!entry) {
        closedir(stream);
        return 0;
    }
    copy_name(name, size, entry->d_name);
    if (!handle) {
        closedir(stream);
        return 1;
    }
    SysFsFindRecord *record = new_record(split.name, stream, dir_path);
    if (!record) {
        closedir(stream);
        return 0;
    }
    if (dir_path && !examine_entry(record, entry->d_name, entry_size, kind)) {
        SysFsFindClose(record);
        return 0;
    }
    *handle = record;
    return 1;
}

}  // namespace

int SysFsFindFirst(const char *pattern, char *name, int size, SysFsFindRecord **handle)
{
    if (!pattern) return 0;
    SplitPattern split;
    if (!split_pattern(pattern, &split)) return 0;
    DIR *stream = opendir(split.dir[0] ? split.dir : ".");
    if (!stream) return 0;
    return begin_search(stream, split, nullptr, name, size, handle, nullptr, nullptr);
}

int SysFsFindNext(char *name, int size, SysFsFindRecord *handle)
{
    if (!handle || !handle->dirStream) return 0;
    struct dirent *entry = next_match(handle->dirStream, handle->namePattern);
    if (!entry) return 0;
    copy_name(name, size, entry->d_name);
    return 1;
}

int SysFsFindFirstEx(const char *pattern, char *name, int size, SysFsFindRecord **handle, SysSize64 *entry_size,
                     int *kind)
{
    if (!pattern) return 0;
    if (is_own_proc_entry(pattern)) {
        errno = EACCES;
        return 0;
    }
    SplitPattern split;
    if (!split_pattern(pattern, &split)) return 0;
    if (split.dir[0] == '\0') {
        // The current directory, with a '/' appended.
        if (!getcwd(split.dir, kMaxDirLength)) return 0;
        size_t len = strlen(split.dir);
        if (len == 0 || split.dir[len - 1] != '/') {
            split.dir[len] = '/';
            split.dir[len + 1] = '\0';
        }
    }
    if (dir_is_symlink(split.dir)) {
        errno = ELOOP;
        return 0;
    }
    DIR *stream = opendir(split.dir);
    if (!stream) return 0;
    return begin_search(stream, split, split.dir, name, size, handle, entry_size, kind);
}

int SysFsFindNextEx(char *name, int size, SysFsFindRecord *handle, SysSize64 *entry_size, int *kind)
{
    if (!handle || !handle->dirStream || !handle->dirPath) return 0;
    struct dirent *entry = next_match(handle->dirStream, handle->namePattern);
    if (!entry) return 0;
    copy_name(name, size, entry->d_name);
    return examine_entry(handle, entry->d_name, entry_size, kind) ? 1 : 0;
}

void SysFsFindClose(SysFsFindRecord *handle)
{
    if (!handle) return;
    IN_free(handle->dirPath);
    if (handle->dirStream) closedir(handle->dirStream);
    IN_free(handle->namePattern);
    IN_free(handle);
}

int SysFsFindIsDir(SysFsFindRecord *handle)
{
    return handle && S_ISDIR(handle->entryStatus.st_mode);
}

int SysFsFindIsFile(SysFsFindRecord *handle)
{
    return handle && S_ISREG(handle->entryStatus.st_mode);
}
