// Another update at work on a local directory: who holds its lock, the
// message that says so, and --wait.
#ifndef UPDCTL_DIR_BUSY_H
#define UPDCTL_DIR_BUSY_H

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"

namespace updctl {

// The pid of the process holding the library's lock on `dir` (an advisory
// flock of the directory itself, found in /proc/locks by the directory's
// device and inode), 0 when none is found.  /proc/locks is read up to a
// bounded size.
long lock_holder(const std::string &dir);
// The same over the text of /proc/locks, for the device and inode given.
long lock_holder_in(const std::string &locks, unsigned long device_major, unsigned long device_minor,
                    unsigned long long inode);

// "another update of DIR is running (pid N)", for the first of `dirs`
// whose lock has a holder (the first dir, without "(pid N)", when no holder
// is found: it may just have ended).
std::string busy_message(const std::vector<std::string> &dirs);

// --wait [SECONDS]: wait for the other update instead of failing at once.
struct WaitOption {
    bool wait = false;     // --wait given
    bool forever = true;   // no SECONDS: no limit
    uint32_t seconds = 0;  // the limit otherwise
};

// Reads --wait (an optional value: "--wait", "--wait 30", "--wait=30").
// False with a reason for a value that is no whole number of seconds.
bool read_wait_option(const ParsedArgs &args, WaitOption &option, std::string &error);

// Between two tries while the directory is busy: sleeps about half a
// second unless stopped (signals.h).  False when the wait is over: not
// waiting, the limit passed since `started` (a monotonic time from
// monotonic_seconds()), or a stop requested.
bool wait_while_busy(const WaitOption &option, double started);

// Seconds of CLOCK_MONOTONIC.
double monotonic_seconds();

}  // namespace updctl

#endif
