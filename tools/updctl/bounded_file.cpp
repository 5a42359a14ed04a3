/*
 * Opens the path, checks the type on the open descriptor and reads in blocks until the end or
 * until the limit is passed, closing the descriptor on each way out.
 */
#include "bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace updctl {

bool read_bounded_file(const std::string &path, size_t max_bytes, std::string &content, std::string &error,
                       unsigned *mode)
{
    content.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        error = path + " is not a regular file";
        return false;
    }
    if (mode) *mode = static_cast<unsigned>(info.st_mode & 07777);
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
        // Counted from the bytes read, not from the size fstat gave, so a file that grows
        // meanwhile is caught too. With a limit of 100, a file of 100 bytes passes and one of 101
        // fails.
        if (content.size() > max_bytes) {
            close(fd);
            error = path + " is larger than " + std::to_string(max_bytes) + " bytes";
            return false;
        }
    }
    close(fd);
    return true;
}

}  // namespace updctl
