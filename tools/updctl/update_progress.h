// The progress callback of update runs: UpdRun hands each payload download
// an UpdProgressInfo as context, whose local_file names the file.
#ifndef UPDCTL_UPDATE_PROGRESS_H
#define UPDCTL_UPDATE_PROGRESS_H

#include <functional>
#include <string>

#include "progress_bar.h"

namespace updctl {

// Where reports go; null shows nothing. A stop request cancels either way.
void set_update_reporter(ProgressReporter *reporter);

// True when a payload download reported progress since the last call: a
// run has been at work (index downloads report nothing).
bool take_payload_reported();

// Told of each payload whose download completed: its installed name as the
// library gives it, the bytes received and the seconds from its request to
// its last bytes (a monotonic clock).  A payload is told once the next one
// starts or the run ends (end_fetches), since a complete body may still be
// a challenge's that the same file is asked for again after.  An empty
// listener tells nothing.
using FetchListener = std::function<void(const std::string &path, long long bytes, double seconds)>;
void set_fetch_listener(FetchListener listener);
// After a run: a download without an announced length ends with the run;
// `succeeded` tells whether it completed.
void end_fetches(bool succeeded);

// Whether the next runs fetch several payloads at once: their reports then
// come from several threads (one call at a time), interleaved, and each
// file is shown whole once its thread goes on to another file or the run
// ends, instead of one file after the other.
void set_parallel_fetches(bool parallel);

// The DownloadCallBack for UPD_OPT_PROGRESS.
int update_progress(void *context, int done, int total, float unused, int *cancel);

}  // namespace updctl

#endif
