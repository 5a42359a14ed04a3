// Retrying transient failures: which failures are worth another try, and
// how long to wait before it (exponential backoff with jitter, or what the
// server asked for with Retry-After).
#ifndef UPDCTL_RETRY_H
#define UPDCTL_RETRY_H

#include <string>

#include "options.h"

namespace updctl {

constexpr unsigned kDefaultRetries = 3;
constexpr unsigned kMaxRetries = 100;
// Backoff: the n-th retry waits a random time between half and all of
// min(kBackoffCap, kBackoffBase * 2^(n-1)) seconds.
constexpr double kBackoffBase = 1.0;
constexpr double kBackoffCap = 60.0;
// A Retry-After beyond this is not waited for: the failure stands.
constexpr double kMaxRetryAfter = 300.0;

// "--retry N" (0 to kMaxRetries); kDefaultRetries when absent.  False with
// a reason for a value that is no such number.
bool read_retry_option(const ParsedArgs &args, unsigned &retries, std::string &error);

// Whether a download that answered `dl_code` (UPD_DL_*) is worth another
// try: resolution, connection, send and receive failures (the idle limit
// among them), and a status failure whose status is 408, 429, 500, 502,
// 503 or 504.  `status` is the report's (UpdDlGetReport) status.
bool transient_download_failure(int dl_code, int status);
// The same for an update result (UPD_*), with the status of the failing
// download taken from the thread's transfer report.
bool transient_update_failure(int update_code);

// Seconds to wait before retry number `retry` (1 for the first): the
// Retry-After of the last response (UpdDlGetInfo) when there was one,
// otherwise the backoff above.  Negative when the server asked for more than
// kMaxRetryAfter: no retry then.
double retry_delay(unsigned retry);
// The same with the Retry-After read earlier (last_retry_after(), 0 for
// none), for a failure followed by other downloads before the retry.
double retry_delay(unsigned retry, double retry_after);
// The Retry-After seconds of the calling thread's last response, 0 when it
// had none.
double last_retry_after();
// The backoff alone, for a given random fraction in [0, 1).
double backoff_delay(unsigned retry, double random_fraction);

// Sleeps `seconds`, waking early when a stop was requested (signals.h);
// false when stopped.
bool sleep_before_retry(double seconds);

}  // namespace updctl

#endif
