// The exclusive lock that a check or a run holds on each local directory it
// works in, so that two of them (threads, processes or hosts) never work on
// one directory at once.  Internal.
#ifndef UPD_UPDATE_DIR_LOCK_H
#define UPD_UPDATE_DIR_LOCK_H

#include <sys/types.h>

#include <vector>

#include "update/upd_code.h"

namespace upd {

// Locks held until the object goes.  Each lock is an advisory flock of the
// directory itself, so nothing is created for it, and the kernel releases it
// when the process ends however it ends.  flock locks belong to one open
// descriptor, so two sessions of one process exclude each other too.
class DirLocks {
public:
    DirLocks() = default;
    ~DirLocks();
    DirLocks(const DirLocks &) = delete;
    DirLocks &operator=(const DirLocks &) = delete;

    // Locks dir unless these locks already hold it (the same directory by
    // another name counts as the same).  kOk when held; kBusy, at once,
    // when another holder has it.  A directory that cannot be opened, or a
    // file system that cannot lock (some network file systems), answers kOk
    // without a lock: whatever the check or run then does there fails or
    // succeeds as it would have.  Never waits.
    UpdCode hold(const char *dir);

    // Releases every lock.
    void release();

private:
    struct Held {
        dev_t device;
        ino_t inode;
        int handle;
    };
    std::vector<Held> m_held;
};

}  // namespace upd

#endif
