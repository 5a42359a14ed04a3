// The bounds of one transfer beyond the idle limit: how large its target may
// grow, and the least it must move in a time window; and the CA its https://
// peer is checked against.  httpgetfile sets them
// for the transfer it runs on its thread; a CDownloadManager made directly
// by a host gets the defaults.  Internal.
#ifndef UPD_DOWNLOAD_TRANSFER_LIMITS_H
#define UPD_DOWNLOAD_TRANSFER_LIMITS_H

#include <stdint.h>
#include <sys/types.h>

#include <limits>
#include <string>

namespace upd {

struct TransferLimits {
    // Largest target (kept part and body together), in bytes; 0: no limit.
    uint64_t max_size = 0;
    // A transfer that moves fewer than low_speed_bytes in any
    // low_speed_seconds ends as a silent peer does; 0 seconds: no limit.
    uint32_t low_speed_bytes = 1024;
    uint32_t low_speed_seconds = 60;
    // The largest target this build's file layer can write: its off_t
    // decides, 2^63-1 on x86_64, 2^31-1 where the library keeps 32-bit file
    // offsets (32-bit x86).  A response that would pass it is refused with
    // kFileTooLarge.  Only tests of the library lower it.
    int64_t largest_file = std::numeric_limits<off_t>::max();
    // The CA file or directory that https:// servers are checked against;
    // empty: the system's store.
    std::string ca_path;
};

// The limits of the transfer running on this thread.
const TransferLimits &transfer_limits();

// Sets the limits of this thread's transfers while it lives, then puts the
// defaults back.
class ScopedTransferLimits {
public:
    explicit ScopedTransferLimits(const TransferLimits &limits);
    ~ScopedTransferLimits();
    ScopedTransferLimits(const ScopedTransferLimits &) = delete;
    ScopedTransferLimits &operator=(const ScopedTransferLimits &) = delete;
};

}  // namespace upd

#endif
