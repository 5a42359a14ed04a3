// Locks on local directories.
#include "update/dir_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/durable.h"

namespace upd {

DirLocks::~DirLocks()
{
    release();
}

void DirLocks::release()
{
    for (const Held &held : m_held) close(held.handle);
    // Emptied so that a later release, the destructor's included, does not close the same numbers
    // again, which may by then belong to other files.
    m_held.clear();
}

UpdCode DirLocks::hold(const char *dir)
{
    if (!dir || dir[0] == '\0') return UpdCode::kOk;
    const int handle = open_retrying(dir, O_RDONLY | O_DIRECTORY);
    if (handle < 0) return UpdCode::kOk;
    struct stat status;
    if (fstat(handle, &status) != 0) {
        close(handle);
        return UpdCode::kOk;
    }
    // Compared before locking: this handle is a new open of the directory, so flock on it would
    // conflict with the lock already held through the earlier handle and report kBusy against
    // ourselves.
    for (const Held &held : m_held) {
        if (held.device == status.st_dev && held.inode == status.st_ino) {
            close(handle);
            return UpdCode::kOk;
        }
    }
    int locked;
    do {
        locked = flock(handle, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        // errno is read before close, which may change it. Only EWOULDBLOCK means another holder.
        const bool busy = errno == EWOULDBLOCK;
        close(handle);
        return busy ? UpdCode::kBusy : UpdCode::kOk;
    }
    try {
        m_held.push_back(Held{status.st_dev, status.st_ino, handle});
    } catch (...) {
        // Not kept means not held: refusing is the safe side.
        close(handle);
        return UpdCode::kNothingToDo;
    }
    return UpdCode::kOk;
}

}  // namespace upd
