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

#include "upd/platform.h"

namespace {

// Writes all of the bytes, retrying after short writes and interruptions.
bool write_all(int fd, const char *data, ssize_t count)
{
    while (count > 0) {
        const ssize_t put = write(fd, data, static_cast<size_t>(count));
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += put;
        count -= put;
    }
    return true;
}

// Held in 64 bits whatever the width of off_t in this build.
long long as_wide(off_t value)
{
    return static_cast<long long>(value);
}

void close_keeping_errno(int fd)
{
    const int saved = errno;
    close(fd);
    errno = saved;
}

}  // namespace

extern "C" {

UPD_EXPORT int x_fs_file_size(const char *path, int *size)
{
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) return 0;
    if (as_wide(st.st_size) > static_cast<long long>(INT_MAX)) {
        errno = EOVERFLOW;
        return 0;
    }
    if (size != nullptr) *size = static_cast<int>(st.st_size);
    return 1;
}

UPD_EXPORT int x_fs_file_rename(const char *old_path, const char *new_path)
{
    if (old_path == nullptr || new_path == nullptr) return 0;
    return rename(old_path, new_path) == 0 ? 1 : 0;
}

UPD_EXPORT int x_fs_file_remove(const char *path)
{
    if (path == nullptr) return 0;
    return unlink(path) == 0 ? 1 : 0;
}

UPD_EXPORT int x_fs_file_copy(const char *source, const char *target)
{
    if (source == nullptr || target == nullptr) {
        errno = EINVAL;
        return 0;
    }
    const int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) return 0;
    // The destination is emptied only once it is known not to be the source
    // itself (the same path, or another name of the same file), which the
    // copy would otherwise destroy.
    const int out = open(target, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (out < 0) {
        close_keeping_errno(in);
        return 0;
    }
    struct stat sst, dst;
    bool usable = fstat(in, &sst) == 0 && fstat(out, &dst) == 0;
    if (usable && sst.st_dev == dst.st_dev && sst.st_ino == dst.st_ino) {
        errno = EINVAL;
        usable = false;
    }
    if (!usable || ftruncate(out, 0) != 0) {
        close_keeping_errno(in);
        close_keeping_errno(out);
        return 0;
    }
    char block[4096];
    ssize_t got;
    bool written = true;
    for (;;) {
        got = read(in, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (!write_all(out, block, got)) {
            written = false;
            break;
        }
    }
    const bool closed_in = close(in) == 0;
    const bool closed_out = close(out) == 0;
    return got == 0 && written && closed_in && closed_out ? 1 : 0;
}

UPD_EXPORT int x_fs_file_move(const char *source, const char *target)
{
    if (x_fs_file_copy(source, target) == 0) return 0;
    if (unlink(source) != 0) {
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
    return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

UPD_EXPORT int x_fs_dir_exists(const char *path)
{
    struct stat st;
    return path != nullptr && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

UPD_EXPORT int x_fs_dir_remove(const char *path)
{
    if (path == nullptr) return 0;
    return rmdir(path) == 0 ? 1 : 0;
}

UPD_EXPORT int x_fs_dir_create(const char *path)
{
    if (path == nullptr) return 0;
    return mkdir(path, 0700) == 0 ? 1 : 0;
}

UPD_EXPORT int x_fs_dir_rename(const char *, const char *)
{
    return 0;
}

UPD_EXPORT int x_fs_gettemppath(char *buffer, int size)
{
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
    return path != nullptr && path[0] == '/' ? 1 : 0;
}

}  // extern "C"
