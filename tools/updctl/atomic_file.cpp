// Temporary file, fsync and rename.
#include "atomic_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace updctl {

namespace {

std::string directory_of(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t file_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0644 & ~mask;
}

}  // namespace

AtomicFile::~AtomicFile()
{
    if (m_fd >= 0) close(m_fd);
    if (!m_temp.empty()) unlink(m_temp.c_str());
}

bool AtomicFile::open(const std::string &target, std::string &error)
{
    m_target = target;
    std::string name = directory_of(target) + "/." + base_of(target) + ".tmpXXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    m_fd = mkstemp(buffer.data());
    if (m_fd < 0) {
        error = "cannot create a temporary file beside " + target + ": " + strerror(errno);
        return false;
    }
    m_temp = buffer.data();
    if (fchmod(m_fd, file_mode()) != 0) {
        error = "cannot set the mode of " + m_temp + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool AtomicFile::write(const void *data, size_t length, std::string &error)
{
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        const ssize_t n = ::write(m_fd, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = "cannot write " + m_temp + ": " + strerror(errno);
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool AtomicFile::commit(std::string &error)
{
    if (fsync(m_fd) != 0) {
        error = "cannot flush " + m_temp + ": " + strerror(errno);
        return false;
    }
    const int fd = m_fd;
    m_fd = -1;
    if (close(fd) != 0) {
        error = "cannot close " + m_temp + ": " + strerror(errno);
        return false;
    }
    if (rename(m_temp.c_str(), m_target.c_str()) != 0) {
        error = "cannot rename " + m_temp + " to " + m_target + ": " + strerror(errno);
        return false;
    }
    m_temp.clear();
    const int dir = ::open(directory_of(m_target).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

bool write_file_atomically(const std::string &target, const std::string &content, std::string &error)
{
    AtomicFile file;
    return file.open(target, error) && file.write(content.data(), content.size(), error) && file.commit(error);
}

}  // namespace updctl
