// SIGINT and SIGTERM handling for the commands that transfer files.
//
// A stop request is recorded; the progress callbacks see it and set the
// transfer's cancel flag, so the library ends the transfer at its next
// test (at least once a second), removes what it staged and installs
// nothing. Phases without a progress callback (the index download of a
// check) install nothing either, so there a request ends the process at
// once, after removing the partly downloaded index files. A second request
// ends the process at once in any phase.
#ifndef UPDCTL_SIGNALS_H
#define UPDCTL_SIGNALS_H

#include <string>
#include <vector>

namespace updctl {

// Installs the handlers. `immediate_status` is the exit status of an
// immediate stop.
void install_stop_handlers(int immediate_status);

bool stop_requested();
int stop_signal();  // SIGINT or SIGTERM once requested, else 0

// From now on a stop request ends the process at once; the given files are
// removed first (the list is copied).
// A request that came before the call is acted on now.
void enter_immediate_phase(const std::vector<std::string> &cleanup);

// From now on a stop request is only recorded (the default).
void leave_immediate_phase();

// For progress callbacks: leaves the immediate phase (a transfer with a
// callback is under way) and stores 1 through `cancel` when a stop was
// requested.
void apply_stop_request(int *cancel);

// Sleeps up to `milliseconds`, returning early on a stop request.
void sleep_unless_stopped(int milliseconds);

}  // namespace updctl

#endif
