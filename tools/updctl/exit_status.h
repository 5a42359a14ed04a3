// The exit statuses of updctl, shared by every command.
#ifndef UPDCTL_EXIT_STATUS_H
#define UPDCTL_EXIT_STATUS_H

namespace updctl {

enum ExitStatus {
    kExitOk = 0,          // done: updated or already up to date, published, downloaded
    kExitNothing = 1,     // with --exit-code only: nothing to do (already up to date, nothing
                          // would change, or for loop --once no check due)
    kExitFailure = 2,     // the work failed; the message says why
    kExitUsage = 64,      // the command line is wrong
    kExitCancelled = 130  // stopped by SIGINT or SIGTERM; nothing was installed
};

}  // namespace updctl

#endif
