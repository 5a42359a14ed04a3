// Progress of payload downloads, from the library's callback to a reporter.
#include "update_progress.h"

#include <upd/update.h>

#include "signals.h"

namespace updctl {

namespace {

ProgressReporter *g_reporter = nullptr;

}  // namespace

void set_update_reporter(ProgressReporter *reporter)
{
    g_reporter = reporter;
}

int update_progress(void *context, int done, int total, float, int *cancel)
{
    apply_stop_request(cancel);
    const UpdProgressInfo *info = static_cast<const UpdProgressInfo *>(context);
    if (g_reporter && info && info->local_file) g_reporter->report(info->local_file, done, total);
    return 0;
}

}  // namespace updctl
