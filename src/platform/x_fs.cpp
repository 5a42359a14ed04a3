// Minimal file layer: x_fs_* operations on paths and directory entries.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/file_copy.h"
#include "upd/platform.h"

namespace {

// Held in 64 bits whatever the width of off_t in this build.
long long as_wide(off_t value)
{
    // Widened before comparing, so the test against INT_MAX in x_fs_file_size is done in one type.
    return static_cast<long long>(value);
}

}  // namespace

extern "C" {

UPD_EXPORT int x_fs_file_size(const char *path, int *size)
{
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) return 0;
    // Checked before the narrowing cast: a file of 3,000,000,000 bytes is above 2,147,483,647 and
    // ends in EOVERFLOW, leaving *size unwritten, instead of arriving as a wrong int.
    if (as_wide(st.st_size) > static_cast<long long>(INT_MAX)) {
        errno = EOVERFLOW;
        return 0;
    }
    // A null size is allowed; the call then only tells whether the path can be examined and its
    // size fits an int.
    if (size != nullptr) *size = static_cast<int>(st.st_size);
    return 1;
}

UPD_EXPORT int x_fs_file_rename(const char *old_path, const char *new_path)
{
    if (old_path == nullptr || new_path == nullptr) return 0;
    // rename replaces an existing target file in one step but cannot cross file systems;
    // x_fs_file_move copies instead and has no such limit.
    return rename(old_path, new_path) == 0 ? 1 : 0;
}

UPD_EXPORT int x_fs_file_remove(const char *path)
{
    if (path == nullptr) return 0;
    // unlink takes away the name itself, so for a symbolic link the link goes and the file it
    // leads to stays.
    return unlink(path) == 0 ? 1 : 0;
}

UPD_EXPORT int x_fs_file_copy(const char *source, const char *target)
{
    if (source == nullptr || target == nullptr) {
        errno = EINVAL;
        return 0;
    }
    // Write access only, and nothing but a regular file as the target.
    return upd::copy_file(source, target, upd::CopyTarget{O_WRONLY, 0600, true}) ? 1 : 0;
}

UPD_EXPORT int x_fs_file_move(const char *source, const char *target)
{
    // The source is unlinked only after the copy succeeded, so a failed copy leaves it in place.
    if (x_fs_file_copy(source, target) == 0) return 0;
    if (unlink(source) != 0) {
        // With the source still there, the copy is taken back so that the file does not stay under
        // both names. That second unlink may overwrite errno, so the reason for the failure is
        // kept across it.
        const int saved = errno;
        unlink(target);
        errno = saved;
        return 0;
    }
    return 1;
}

UPD_EXPORT int x_fs_file_exists(const char *path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts as a file, while a dangling
    // link does not.
    return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

UPD_EXPORT int x_fs_dir_exists(const char *path)
{
    struct stat st;
    // lstat does not follow a final link: a symbolic link to a directory answers 0 here, unlike
    // the file test above.
    return path != nullptr && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

UPD_EXPORT int x_fs_dir_remove(const char *path)
{
    if (path == nullptr) return 0;
    // rmdir refuses a directory that still has entries; nothing is deleted recursively.
    return rmdir(path) == 0 ? 1 : 0;
}

UPD_EXPORT int x_fs_dir_create(const char *path)
{
    if (path == nullptr) return 0;
    // Open to the owner alone. One level is made: a missing parent fails, and so does a name that
    // already exists.
    return mkdir(path, 0700) == 0 ? 1 : 0;
}

UPD_EXPORT int x_fs_dir_rename(const char *, const char *)
{
    return 0;
}

UPD_EXPORT int x_fs_gettemppath(char *buffer, int size)
{
    // A size of 0 passes even with a null buffer; nothing is written then and the answer is still
    // 1.
    if (size < 0 || (buffer == nullptr && size > 0)) {
        errno = EINVAL;
        return 0;
    }
    if (size > 0) strncpy(buffer, "/tmp/", static_cast<size_t>(size));
    return 1;
}

UPD_EXPORT int x_fs_gettempname(char *, int)
{
    return 0;
}

UPD_EXPORT const char *x_fs_findname(x_fs_find_record *record)
{
    if (record == nullptr || record->entry == nullptr) return nullptr;
    // Points into the directory entry, not to a copy, so the caller must not free it or use it
    // once the entry is gone.
    return record->entry->d_name;
}

UPD_EXPORT int x_fs_findclose(x_fs_find_record *record)
{
    if (record == nullptr) return 0;
    if (record->block != nullptr) {
        free(record->block);
        record->block = nullptr;
    }
    if (record->stream == nullptr) return 0;
    // The stream is closed first because its pointer lives in the record freed next; after an
    // answer of 1 the record must not be used again.
    closedir(record->stream);
    free(record);
    return 1;
}

UPD_EXPORT int x_fs_find_isdir(x_fs_find_record *record)
{
    struct stat st;
    const char *name = x_fs_findname(record);
    return name != nullptr && stat(name, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

UPD_EXPORT int x_fs_find_isfile(x_fs_find_record *record)
{
    struct stat st;
    const char *name = x_fs_findname(record);
    return name != nullptr && stat(name, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

UPD_EXPORT int x_fs_path_is_abs(const char *path)
{
    // An empty path is covered too: its first character is the terminator, which is not a slash.
    return path != nullptr && path[0] == '/' ? 1 : 0;
}

}  // extern "C"
