// fsync of directories and sync_file_range of files.
#include "platform/durable.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace upd {

// Opens paths with a retry on EINTR and builds directory flushing on that: sync_parent_directory
// reduces a path to its directory, which sync_directory then opens, passes to fsync and closes.
int open_retrying(const char *path, int flags, mode_t mode)
{
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::string parent_directory(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (!slash) return ".";
    while (slash > path && slash[-1] == '/') --slash;
    // Repeated slashes are skipped first, so "a//b" gives "a", while "//b" backs up to the start
    // and gives "/".
    if (slash == path) return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

bool sync_directory(const char *path)
{
    if (!path) return false;
    const int fd = open_retrying(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

bool sync_parent_directory(const char *path)
{
    if (!path) return false;
    try {
        return sync_directory(parent_directory(path).c_str());
    } catch (...) {
        return false;
    }
}

bool start_writeback(int handle)
{
    // Offset 0 with length 0 covers the file to its end.
    return handle >= 0 && sync_file_range(handle, 0, 0, SYNC_FILE_RANGE_WRITE) == 0;
}

}  // namespace upd
