// Minimal file layer: x_fileex_* and x_filexex_seek.  A handle is a heap
// block holding one open descriptor of a regular file.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "upd/platform.h"

struct x_fileex_file {
    int fd;
};

namespace {

// Only the first character and a '+' in second place count.
int open_flags(const char *mode)
{
    const bool plus = mode[0] != '\0' && mode[1] == '+';
    switch (mode[0]) {
    case 'r': return plus ? O_RDWR : O_RDONLY;
    case 'w': return plus ? (O_RDWR | O_CREAT | O_TRUNC) : (O_WRONLY | O_CREAT);
    case 'a': return (plus ? O_RDWR : O_WRONLY) | O_APPEND;
    default: return O_RDWR;
    }
}

// Held in 64 bits whatever the width of off_t in this build.
long long as_wide(off_t value)
{
    return static_cast<long long>(value);
}

// Positions and sizes travel as int: anything beyond INT_MAX is a failure.
int narrow_offset(off_t value)
{
    if (value < 0) return -1;
    if (as_wide(value) > static_cast<long long>(INT_MAX)) {
        errno = EOVERFLOW;
        return -1;
    }
    return static_cast<int>(value);
}

}  // namespace

extern "C" {

UPD_EXPORT x_fileex_file *x_fileex_open(const char *path, const char *mode)
{
    if (path == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // O_NONBLOCK keeps the open of a FIFO from waiting for its other end;
    // such a descriptor is refused below and regular files ignore the flag,
    // which is cleared again before the handle is handed out.
    const int fd = open(path, open_flags(mode) | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return nullptr;

    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
        close(fd);
        return nullptr;
    }
    x_fileex_file *file = static_cast<x_fileex_file *>(malloc(sizeof(x_fileex_file)));
    if (file == nullptr) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    file->fd = fd;
    return file;
}

UPD_EXPORT int x_fileex_close(x_fileex_file *file)
{
    if (file == nullptr) return -1;
    const int fd = file->fd;
    free(file);
    return close(fd) == 0 ? 1 : 0;
}

UPD_EXPORT int x_fileex_read(x_fileex_file *file, void *buffer, int count, int *done)
{
    ssize_t got;
    if (file == nullptr || count < 0 || (buffer == nullptr && count > 0)) {
        errno = EINVAL;
        got = -1;
    } else {
        got = read(file->fd, buffer, static_cast<size_t>(count));
    }
    if (done != nullptr) *done = static_cast<int>(got);
    return got == 0 ? 0 : 1;
}

UPD_EXPORT int x_fileex_write(x_fileex_file *file, const void *data, int count, int *done)
{
    ssize_t put;
    if (file == nullptr || count < 0 || (data == nullptr && count > 0)) {
        errno = EINVAL;
        put = -1;
    } else {
        put = write(file->fd, data, static_cast<size_t>(count));
    }
    if (done != nullptr) *done = static_cast<int>(put);
    return 1;
}

UPD_EXPORT int x_fileex_seek(x_fileex_file *file, int offset, int origin)
{
    if (file == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const off_t before = lseek(file->fd, 0, SEEK_CUR);
    const int after = narrow_offset(lseek(file->fd, static_cast<off_t>(offset), origin));
    // A position beyond what an int holds is refused and undone.
    if (after == -1 && errno == EOVERFLOW && before != static_cast<off_t>(-1)) {
        lseek(file->fd, before, SEEK_SET);
        errno = EOVERFLOW;
    }
    return after;
}

UPD_EXPORT int x_filexex_seek(x_fileex_file *file, int offset, int origin)
{
    return x_fileex_seek(file, offset, origin) == -1 ? 0 : 1;
}

UPD_EXPORT int x_fileex_tell(x_fileex_file *file)
{
    if (file == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return narrow_offset(lseek(file->fd, 0, SEEK_CUR));
}

UPD_EXPORT int x_fileex_flush(x_fileex_file *)
{
    return 1;
}

UPD_EXPORT int x_fileex_size(x_fileex_file *file)
{
    struct stat st;
    if (file == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (fstat(file->fd, &st) != 0) return -1;
    return narrow_offset(st.st_size);
}

UPD_EXPORT int x_fileex_valid(x_fileex_file *file)
{
    return file != nullptr && file->fd >= 0 ? 1 : 0;
}

UPD_EXPORT int x_fileex_puts(x_fileex_file *file, const char *text)
{
    if (text == nullptr) return 0;
    const size_t length = strlen(text);
    if (file == nullptr || length > static_cast<size_t>(INT_MAX - 2)) {
        errno = EINVAL;
        return -1;
    }
    int put = 0;
    int ending = 0;
    x_fileex_write(file, text, static_cast<int>(length), &put);
    if (put < 0) return -1;
    x_fileex_write(file, "\r\n", 2, &ending);
    if (ending < 0) return -1;
    return put + ending;
}

UPD_EXPORT char *x_fileex_gets(x_fileex_file *file, char *buffer, int size)
{
    if (buffer == nullptr || size <= 0) return nullptr;
    int stored = 0;
    while (stored < size - 1) {
        char byte;
        int got = 0;
        // A failed read (count -1) ends the line like the end of the file.
        if (x_fileex_read(file, &byte, 1, &got) == 0 || got != 1) break;
        buffer[stored++] = byte;
        if (byte == '\n') break;
    }
    buffer[stored] = '\0';
    if (stored == 0 && size > 1) return nullptr;
    return buffer;
}

UPD_EXPORT int x_fileex_invalid(void)
{
    return -1;
}

UPD_EXPORT int x_fileex_truncate(x_fileex_file *file)
{
    if (file == nullptr) {
        errno = EINVAL;
        return 0;
    }
    const off_t here = lseek(file->fd, 0, SEEK_CUR);
    if (here == static_cast<off_t>(-1)) return 0;
    return ftruncate(file->fd, here) == 0 ? 1 : 0;
}

}  // extern "C"
