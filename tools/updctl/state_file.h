// The loop's state across restarts: the times of the last check and of the
// last completed pass, as text lines "last_check_time N" and
// "last_run_time N" (seconds since the epoch).
#ifndef UPDCTL_STATE_FILE_H
#define UPDCTL_STATE_FILE_H

#include <cstdint>
#include <string>

namespace updctl {

struct LoopState {
    uint32_t last_check_time = 0;
    uint32_t last_run_time = 0;
};

enum class StateRead { kLoaded, kMissing, kDamaged };

// A missing file gives kMissing and zero times; a file that cannot be read
// or parsed gives kDamaged (times zero) with the reason in `error`.
StateRead read_state(const std::string &path, LoopState &state, std::string &error);

// Written atomically (temporary file, fsync, rename).
bool write_state(const std::string &path, const LoopState &state, std::string &error);

}  // namespace updctl

#endif
