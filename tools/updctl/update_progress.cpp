// Progress of payload downloads, from the library's callback to a reporter.
#include "update_progress.h"

#include <upd/update.h>

#include "dir_busy.h"
#include "signals.h"

namespace updctl {

namespace {

ProgressReporter *g_reporter = nullptr;
bool g_payload_reported = false;

// The payload under way, for the fetch listener.
struct Fetch {
    bool active = false;
    std::string path;
    long long done = 0;
    double started = 0;
    double last_byte = 0;  // when the last body bytes came
};
Fetch g_fetch;
FetchListener g_listener;

void tell_fetched()
{
    if (g_listener && g_fetch.done > 0) g_listener(g_fetch.path, g_fetch.done, g_fetch.last_byte - g_fetch.started);
}

void start_fetch(const char *path)
{
    g_fetch = Fetch();
    g_fetch.active = true;
    g_fetch.path = path;
    g_fetch.started = monotonic_seconds();
}

void track_fetch(const char *path, long long done, long long total)
{
    // A file is told only once the next one starts or the run ends: a
    // complete body may still be a challenge's (a 401 answered with
    // credentials), after which the same file is asked for again.
    if (g_fetch.active && g_fetch.path != path) {
        tell_fetched();
        g_fetch = Fetch();
    }
    // The same file asked for again after body bytes came: those were not
    // the file's.
    if (g_fetch.active && total < 0 && g_fetch.done > 0) g_fetch = Fetch();
    if (!g_fetch.active) start_fetch(path);
    if (done > g_fetch.done) {
        g_fetch.done = done;
        g_fetch.last_byte = monotonic_seconds();
    }
}

}  // namespace

void set_update_reporter(ProgressReporter *reporter)
{
    g_reporter = reporter;
}

void set_fetch_listener(FetchListener listener)
{
    g_listener = std::move(listener);
    g_fetch = Fetch();
}

void end_fetches(bool succeeded)
{
    if (g_fetch.active && succeeded) tell_fetched();
    g_fetch = Fetch();
}

bool take_payload_reported()
{
    const bool reported = g_payload_reported;
    g_payload_reported = false;
    return reported;
}

int update_progress(void *context, int done, int total, float, int *cancel)
{
    apply_stop_request(cancel);
    const UpdProgressInfo *info = static_cast<const UpdProgressInfo *>(context);
    if (info) g_payload_reported = true;
    if (g_reporter && info && info->local_file) g_reporter->report(info->local_file, done, total);
    if (g_listener && info && info->local_file) track_fetch(info->local_file, done, total);
    return 0;
}

}  // namespace updctl
