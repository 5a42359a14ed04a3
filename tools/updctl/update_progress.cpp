// Progress of payload downloads, from the library's callback to a reporter.
#include "update_progress.h"

#include <upd/update.h>

#include "signals.h"

namespace updctl {

namespace {

ProgressReporter *g_reporter = nullptr;
bool g_payload_reported = false;

}  // namespace

void set_update_reporter(ProgressReporter *reporter)
{
    g_reporter = reporter;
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
    return 0;
}

}  // namespace updctl
