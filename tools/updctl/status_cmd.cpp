// updctl status: what the last checks and runs recorded in a state file.
#include <cstdio>

#include "commands.h"
#include "exit_status.h"

namespace updctl {

int status_command(int, char **)
{
    std::fputs("updctl status: not yet\n", stderr);
    return kExitFailure;
}

}  // namespace updctl
