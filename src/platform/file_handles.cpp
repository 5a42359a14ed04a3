// File handles: opening by mode string, one-call reads, writes and seeks,
// closing, and the size of an open file.
#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include "upd/platform.h"

namespace {

// Open flags for a mode string: only the first character and whether the
// second is '+' count.  *to_end is set for the append modes, which move to
// the end once after opening (no O_APPEND).
int flags_for_mode(const char *mode, bool *to_end)
{
    const bool plus = mode[0] != '\0' && mode[1] == '+';
    *to_end = false;
    switch (mode[0]) {
    case 'r': return plus ? O_RDWR : O_RDONLY;
    case 'w': return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a': *to_end = true; return (plus ? O_RDWR : O_WRONLY) | O_CREAT;
    default: return O_RDWR;
    }
}

}  // namespace

int SysCreateFile(const char *path, const char *mode, int *handle)
{
    if (!path || !mode) {
        errno = EINVAL;
        return 0;
    }
    bool to_end = false;
    int flags = flags_for_mode(mode, &to_end);
    int fd = open(path, flags | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    if (to_end) lseek(fd, 0, SEEK_END);
    if (handle) {
        *handle = fd;
    } else {
        // Nobody could ever close a handle that is not handed out.
        close(fd);
    }
    return 1;
}

int SysRead(int handle, void *buffer, int count)
{
    if (count < 0 || (!buffer && count > 0)) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(read(handle, buffer, static_cast<size_t>(count)));
}

int SysWrite(int handle, const void *data, int count)
{
    if (count < 0 || (!data && count > 0)) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(write(handle, data, static_cast<size_t>(count)));
}

SysOffset64 SysSeek(int handle, int offset, int origin)
{
    SysOffset64 result;
    off_t pos = lseek(handle, offset, origin);
    if (pos < 0) {
        result.low = -1;
        result.high = 0;
        return result;
    }
    const unsigned long long upos = static_cast<unsigned long long>(pos);
    result.low = static_cast<int32_t>(static_cast<uint32_t>(upos & 0xFFFFFFFFu));
    result.high = static_cast<uint32_t>(upos >> 32);
    return result;
}

int SysClose(int handle)
{
    return close(handle);
}

SysSize64 SysFileSize(int handle)
{
    SysSize64 size = {0, 0};
    off_t here = lseek(handle, 0, SEEK_CUR);
    if (here < 0) return size;
    off_t end = lseek(handle, 0, SEEK_END);
    lseek(handle, here, SEEK_SET);
    if (end < 0) return size;
    const unsigned long long uend = static_cast<unsigned long long>(end);
    size.high = static_cast<uint32_t>(uend >> 32);
    size.low = static_cast<uint32_t>(uend & 0xFFFFFFFFu);
    return size;
}
