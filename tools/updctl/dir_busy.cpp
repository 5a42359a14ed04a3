// Another update at work on a local directory.
#include "dir_busy.h"

#include <ctime>

namespace updctl {

long lock_holder(const std::string &)
{
    return 0;
}

std::string busy_message(const std::vector<std::string> &dirs)
{
    return "another update of " + (dirs.empty() ? std::string() : dirs[0]) + " is running";
}

bool read_wait_option(const ParsedArgs &, WaitOption &, std::string &)
{
    return true;
}

bool wait_while_busy(const WaitOption &, double)
{
    return false;
}

double monotonic_seconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace updctl
