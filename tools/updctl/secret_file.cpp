// Passwords kept off the command line.
#include "secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace updctl {

bool mode_keeps_secret(unsigned mode)
{
    return (mode & 07) == 0;
}

std::string octal_mode(unsigned mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

bool read_regular_file(const std::string &path, size_t max_bytes, std::string &content, unsigned &mode,
                       std::string &error)
{
    content.clear();
    mode = 0;
    // Without blocking, so that a FIFO put in the file's place cannot hang
    // the command; its type is then checked on the descriptor itself.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        error = "cannot read " + path + ": " + strerror(errno);
        close(fd);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = path + " is not a regular file";
        close(fd);
        return false;
    }
    mode = static_cast<unsigned>(info.st_mode & 07777);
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
        if (content.size() > max_bytes) {
            error = path + " is larger than " + std::to_string(max_bytes) + " bytes";
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

bool read_password_file(const std::string &path, std::string &password, std::string &error)
{
    password.clear();
    std::string content;
    unsigned mode = 0;
    if (!read_regular_file(path, kMaxSecretBytes, content, mode, error)) return false;
    if (!mode_keeps_secret(mode)) {
        error = path + " can be read or written by other users (mode " + octal_mode(mode) +
                "); a password file must not be (chmod o-rwx " + path + ")";
        return false;
    }
    if (content.find('\0') != std::string::npos) {
        error = path + " holds a NUL byte; a password file holds the password on its first line";
        return false;
    }
    std::string::size_type end = content.find('\n');
    if (end == std::string::npos) end = content.size();
    if (end > 0 && content[end - 1] == '\r') --end;
    if (end == 0) {
        error = path + " holds no password on its first line";
        return false;
    }
    password = content.substr(0, end);
    return true;
}

}  // namespace updctl
