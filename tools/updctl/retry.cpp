// Retrying transient failures.
#include "retry.h"

namespace updctl {

bool read_retry_option(const ParsedArgs &, unsigned &retries, std::string &)
{
    retries = kDefaultRetries;
    return true;
}

bool transient_download_failure(int, int)
{
    return false;
}

bool transient_update_failure(int)
{
    return false;
}

double retry_delay(unsigned)
{
    return -1;
}

double backoff_delay(unsigned, double)
{
    return 0;
}

bool sleep_before_retry(double)
{
    return false;
}

}  // namespace updctl
