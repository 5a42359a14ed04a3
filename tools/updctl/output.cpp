// Journal priority prefixes for updctl's output.
#include "output.h"

namespace updctl {

void setup_output() {}

const char *priority_prefix(const void *, Priority)
{
    return "";
}

}  // namespace updctl
