// The loop's state across restarts, as text lines (times in seconds since
// the epoch):
//     last_check_time N      the end of the last check
//     last_run_time N        the end of the last completed pass
//     release_serial N NAME  with signed releases, the serial each location
//                            last accepted (NAME "/" for the tree itself)
//     last_outcome N WORD    how the last check or pass ended, and when
//     last_error N TEXT      the one-line message of the last failure
//     failed_passes K        failed passes in a row (absent after a success)
//     retry_time N           when the loop tries again after them
// Files without serials or outcomes, as earlier versions wrote them, read as
// they always did. A line whose key this version does not know is skipped,
// so that a file written by a later version still reads here; a line of a
// known key that does not parse makes the file damaged.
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
    // After failed passes in a row the loop tries again sooner than the
    // interval: their number and the time of the next try (both 0 after a
    // success).
    uint32_t failed_passes = 0;
    uint32_t retry_time = 0;
};

// A last error is kept to this many bytes (cut at a character boundary);
// in the file its control characters and backslashes are written as \xNN,
// so it stays one line.
constexpr size_t kMaxErrorText = 1000;

// The text as the file keeps it: cut to kMaxErrorText bytes, without a
// character of UTF-8 cut in two, and escaped as above (state_text_unescape
// gives the cut text back).
std::string state_text_escape(const std::string &text);
std::string state_text_unescape(const std::string &text);

// After a check (and run) outside the loop ("updctl update --state FILE"):
// reads FILE (a missing one is new), sets the check and run times that are
// not 0 and the outcome (with `error_text` as the last error when it is not
// empty), keeps the serials and writes it back atomically. An outcome of
// "updated" or "up-to-date" ends a run of failed passes (the loop then
// waits its full interval again). A file that is damaged or no regular
// file is left as it is (it may keep serials that must not be lost): false
// with the reason, as for a failed write.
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
