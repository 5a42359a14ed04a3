// Retrying transient failures.
#include "retry.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <random>

#include <upd/update.h>

#include "dir_busy.h"
#include "signals.h"

namespace updctl {

namespace {

// Only these statuses are worth another try; a 404 or 501, for example, is taken as final.
bool transient_status(int status)
{
    switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504: return true;
    default: return false;
    }
}

// Jitter needs no strong randomness, only runs that do not stay in step
// (many hosts started by one timer).
double random_fraction()
{
    // Seeded once, on the first call; later calls continue the same sequence. The process id and
    // the clock together make runs started at the same moment differ.
    static std::mt19937_64 generator(static_cast<uint64_t>(getpid()) * 0x9e3779b97f4a7c15ULL ^
                                     static_cast<uint64_t>(monotonic_seconds() * 1e9));
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace

bool read_retry_option(const ParsedArgs &args, unsigned &retries, std::string &error)
{
    retries = kDefaultRetries;
    if (!args.has("retry")) return true;
    const std::string text = args.value("retry");
    unsigned long value = 0;
    // Three characters at most, so "1000" is refused by length alone and "007" reads as 7. The
    // loop still runs over refused text, but its value is then ignored.
    bool valid = !text.empty() && text.size() <= 3;
    for (char c : text) {
        if (c < '0' || c > '9') valid = false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!valid || value > kMaxRetries) {
        error = "--retry needs a number of retries from 0 to " + std::to_string(kMaxRetries) + ", not '" + text + "'";
        return false;
    }
    retries = static_cast<unsigned>(value);
    return true;
}

bool transient_download_failure(int dl_code, int status)
{
    switch (dl_code) {
    case UPD_DL_RESOLVE:
    case UPD_DL_CONNECT:
    case UPD_DL_SEND:
    case UPD_DL_RECEIVE:  // the idle and low-speed limits among them
        return true;
    case UPD_DL_STATUS: return transient_status(status);
    default: return false;
    }
}

bool transient_update_failure(int update_code)
{
    switch (update_code) {
    case UPD_FETCH_RESOLVE:
    case UPD_FETCH_CONNECT:
    case UPD_FETCH_SEND:
    case UPD_FETCH_RECEIVE: return true;
    case UPD_FETCH_STATUS: {
        // The code alone does not hold the HTTP status, so it is taken from the download report.
        // Call this while the report still describes the failed fetch.
        UpdDlReport report;
        UpdDlGetReport(&report);
        return report.code == UPD_DL_STATUS && transient_status(report.status);
    }
    default: return false;
    }
}

double retry_delay(unsigned retry)
{
    return retry_delay(retry, last_retry_after());
}

double retry_delay(unsigned retry, double retry_after)
{
    // A negative answer means the server asks for a longer wait than is accepted. Callers must
    // test for it, since sleep_before_retry treats a negative time as no wait.
    if (retry_after > kMaxRetryAfter) return -1;
    if (retry_after > 0) return retry_after;
    return backoff_delay(retry, random_fraction());
}

double last_retry_after()
{
    int64_t seconds = 0;
    // No value and a value of zero both give 0, which makes retry_delay fall back to its own
    // backoff.
    if (!UpdDlGetInfo(UPD_DL_INFO_RETRY_AFTER, &seconds) || seconds < 0) return 0;
    return static_cast<double>(seconds);
}

double backoff_delay(unsigned retry, double random_fraction)
{
    if (retry == 0) retry = 1;
    // The ceiling doubles with each retry: retry 3 gives four times the base, unless the cap is
    // lower.
    const double ceiling = retry > 32 ? kBackoffCap : std::fmin(kBackoffCap, kBackoffBase * std::ldexp(1.0, retry - 1));
    if (random_fraction < 0) random_fraction = 0;
    if (random_fraction >= 1) random_fraction = 1;
    // Waits between half the ceiling and all of it: a ceiling of 8 with fraction 0.5 gives 6
    // seconds.
    return ceiling * (0.5 + 0.5 * random_fraction);
}

bool sleep_before_retry(double seconds)
{
    const double end = monotonic_seconds() + (seconds > 0 ? seconds : 0);
    for (;;) {
        if (stop_requested()) return false;
        const double left = end - monotonic_seconds();
        if (left <= 0) return true;
        // Sleeps at most 200 ms at a time, so a stop request is noticed soon. The extra
        // millisecond keeps a tiny remainder from becoming a sleep of zero and a busy loop.
        sleep_unless_stopped(left > 0.2 ? 200 : static_cast<int>(left * 1000) + 1);
    }
}

}  // namespace updctl
