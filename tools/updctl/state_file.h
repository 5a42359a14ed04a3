// The loop's state across restarts: the times of the last check and of the
// last completed pass, as text lines "last_check_time N" and
// "last_run_time N" (seconds since the epoch), and with signed releases
// the serial each location last accepted, "release_serial N NAME" (NAME
// the location's name, "/" for the tree itself). Files without serials,
// as earlier versions wrote them, read as they always did.
#ifndef UPDCTL_STATE_FILE_H
#define UPDCTL_STATE_FILE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace updctl {

struct LoopState {
    uint32_t last_check_time = 0;
    uint32_t last_run_time = 0;
    // By location name ("/" for the tree itself); only serials above 0.
    std::map<std::string, uint32_t> release_serials;
    // The outcome of the last check or pass, for "updctl status": when it
    // ended, one of "updated", "up-to-date", "failed", "cancelled", "busy"
    // (empty when none was kept), and the one-line message of the last
    // failure with its time (kept when later passes succeed).
    uint32_t last_outcome_time = 0;
    std::string last_outcome;
    uint32_t last_error_time = 0;
    std::string last_error;
};

// After a check (and run) outside the loop ("updctl update --state FILE"):
// reads FILE (a missing one is new), sets the check and run times that are
// not 0 and the outcome (with `error_text` as the last error when the
// outcome is "failed"), keeps the serials and writes it back atomically.
// False with a reason.
bool record_outcome(const std::string &path, uint32_t check_time, uint32_t run_time, const std::string &outcome,
                    const std::string &error_text, std::string &error);

// The name under which a location's serial is kept: "/" for "".
std::string serial_key(const std::string &location_name);

enum class StateRead { kLoaded, kMissing, kDamaged, kNotRegular };

// A state file is a few lines; a larger one is damaged.
constexpr size_t kMaxStateBytes = 64 * 1024;

// A missing file gives kMissing and zero times; a file that cannot be read
// or parsed, or holds more than kMaxStateBytes, gives kDamaged (times zero)
// with the reason in `error`. A path that names anything but a regular file
// (after symbolic links: a device, a FIFO, a directory) gives kNotRegular
// with the reason: it is never read, so a FIFO cannot block the loop, and
// must not be replaced by the state either.
StateRead read_state(const std::string &path, LoopState &state, std::string &error);

// Written atomically (temporary file, fsync, rename).
bool write_state(const std::string &path, const LoopState &state, std::string &error);

}  // namespace updctl

#endif
