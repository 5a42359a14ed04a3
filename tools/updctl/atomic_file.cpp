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

// "notes" gives ".", "/notes" gives "/", and "/a/notes" gives "/a". The root is a case of its own
// because cutting at slash 0 would leave an empty path.
std::string directory_of(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The mask can only be read by setting it, hence the call with 0 and the second that puts it back.
// A mask of 022 gives 0644, one of 077 gives 0600.
mode_t file_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0644 & ~mask;
}

// Best effort: a failure is not reported, because the rename or removal has already taken effect
// when this is called.
void sync_directory(const std::string &path)
{
    const int dir = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
}

}  // namespace

// The members record what is left to clean up: a negative descriptor or an empty name means
// nothing. The kept file goes too, so restore() has to be called while the object lives.
AtomicFile::~AtomicFile()
{
    if (m_fd >= 0) close(m_fd);
    if (!m_temp.empty()) unlink(m_temp.c_str());
    if (!m_kept.empty()) unlink(m_kept.c_str());
}

bool AtomicFile::open(const std::string &target, std::string &error)
{
    m_target = target;
    struct stat info;
    // A file cannot be renamed over a directory, so this is refused before any content is written.
    if (stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        error = "cannot write " + target + ": a directory is in its place";
        return false;
    }
    // Not derived from the target's name: a long name plus a suffix would
    // pass the length limit of a file name.
    std::string name = directory_of(target) + "/.updctl-XXXXXX";
    // mkstemp replaces the X characters in place and so needs a writable, terminated buffer.
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    m_fd = mkstemp(buffer.data());
    if (m_fd < 0) {
        error = "cannot create a temporary file beside " + target + ": " + strerror(errno);
        return false;
    }
    // From here on the destructor removes the file, also when setting its mode fails.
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
    // The system may take fewer bytes than offered, so the loop goes on with the rest. A length of
    // 0 succeeds without a call.
    while (length > 0) {
        const ssize_t n = ::write(m_fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing and names no error would be asked
            // again for ever.
            error = "cannot write " + m_temp + ": " + (n < 0 ? strerror(errno) : "nothing was written");
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool AtomicFile::finish(std::string &error)
{
    if (fsync(m_fd) != 0) {
        error = "cannot flush " + m_temp + ": " + strerror(errno);
        return false;
    }
    const int fd = m_fd;
    // Forgotten before the close, so that the destructor does not close the same number again when
    // close reports an error.
    m_fd = -1;
    if (close(fd) != 0) {
        error = "cannot close " + m_temp + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool AtomicFile::install(bool keep_old, std::string &error)
{
    struct stat info;
    // lstat, because rename replaces a symbolic link itself; even a link that leads nowhere counts
    // as something replaced.
    m_replaces = lstat(m_target.c_str(), &info) == 0;
    if (keep_old && m_replaces) {
        // Only for restore(): where no second link can be made (a file
        // system without them), the file is replaced all the same.
        const std::string kept = m_temp + "-old";
        unlink(kept.c_str());
        if (link(m_target.c_str(), kept.c_str()) == 0) m_kept = kept;
    }
    if (rename(m_temp.c_str(), m_target.c_str()) != 0) {
        error = "cannot rename " + m_temp + " to " + m_target + ": " + strerror(errno);
        if (!m_kept.empty()) unlink(m_kept.c_str());
        m_kept.clear();
        return false;
    }
    // The temporary name no longer exists; clearing it leaves the destructor nothing to unlink.
    m_temp.clear();
    m_installed = true;
    m_restorable = keep_old;
    sync_directory(m_target);
    return true;
}

bool AtomicFile::restore()
{
    if (!m_installed) return true;
    // When a file was replaced but no link to it could be kept, removing the new one would leave
    // no file at all, so the target stays as it is.
    if (!m_restorable || (m_replaces && m_kept.empty())) return false;
    // Without an earlier file, the old state is an absent target, so one that is already gone
    // counts as restored.
    const bool restored = m_replaces ? rename(m_kept.c_str(), m_target.c_str()) == 0
                                     : unlink(m_target.c_str()) == 0 || errno == ENOENT;
    if (restored) {
        m_kept.clear();
        m_installed = false;
        sync_directory(m_target);
    }
    return restored;
}

bool AtomicFile::commit(std::string &error)
{
    return finish(error) && install(false, error);
}

bool write_file_atomically(const std::string &target, const std::string &content, std::string &error)
{
    AtomicFile file;
    return file.open(target, error) && file.write(content.data(), content.size(), error) && file.commit(error);
}

}  // namespace updctl
