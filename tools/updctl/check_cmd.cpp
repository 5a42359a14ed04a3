// updctl check: the check alone, listing what an update would change.
#include <cstdio>

#include "commands.h"
#include "exit_status.h"

namespace updctl {

int check_command(int, char **)
{
    std::fputs("updctl check: not yet\n", stderr);
    return kExitFailure;
}

}  // namespace updctl
