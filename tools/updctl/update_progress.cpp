// Progress of payload downloads, from the library's callback to a reporter.
#include "update_progress.h"

#include <map>
#include <string>
#include <thread>
#include <vector>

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
    long long total = -1;
    double started = 0;
    double last_byte = 0;  // when the last body bytes came
};
Fetch g_fetch;
FetchListener g_listener;

// With several payloads at once: the file each thread fetches, and the
// fetches under way by name.
bool g_parallel = false;
std::map<std::thread::id, std::string> g_thread_files;
std::map<std::string, Fetch> g_fetches;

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

// Tells of a file whose thread went on to another one or whose run ended.
void end_parallel_fetch(const std::string &path)
{
    const auto found = g_fetches.find(path);
    if (found == g_fetches.end()) return;
    const Fetch &fetch = found->second;
    if (g_listener && fetch.done > 0) g_listener(path, fetch.done, fetch.last_byte - fetch.started);
    if (g_reporter) {
        const double now = monotonic_seconds();
        g_reporter->file_done(path.c_str(), fetch.done, fetch.total,
                              (fetch.done > 0 ? fetch.last_byte : now) - fetch.started);
    }
    g_fetches.erase(found);
}

void track_parallel_fetch(const char *path, long long done, long long total)
{
    // As one after the other, but per thread: a thread that goes on to
    // another name has finished its file.
    std::string &current = g_thread_files[std::this_thread::get_id()];
    if (!current.empty() && current != path) end_parallel_fetch(current);
    current = path;
    auto found = g_fetches.find(path);
    if (found != g_fetches.end() && total < 0 && found->second.done > 0) {
        g_fetches.erase(found);
        found = g_fetches.end();
    }
    if (found == g_fetches.end()) {
        Fetch fetch;
        fetch.active = true;
        fetch.path = path;
        fetch.started = monotonic_seconds();
        found = g_fetches.emplace(path, fetch).first;
    }
    Fetch &fetch = found->second;
    fetch.total = total;
    if (done > fetch.done) {
        fetch.done = done;
        fetch.last_byte = monotonic_seconds();
    }
}

}  // namespace

void set_parallel_fetches(bool parallel)
{
    g_parallel = parallel;
    g_thread_files.clear();
    g_fetches.clear();
}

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
    // Of a failed run only the files that came whole are told.
    std::vector<std::string> ended;
    for (const auto &fetch : g_fetches) {
        if (succeeded || (fetch.second.total > 0 && fetch.second.done >= fetch.second.total)) {
            ended.push_back(fetch.first);
        }
    }
    for (const std::string &path : ended) end_parallel_fetch(path);
    g_fetches.clear();
    g_thread_files.clear();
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
    if (g_parallel) {
        if (info && info->local_file && (g_reporter || g_listener)) track_parallel_fetch(info->local_file, done, total);
        return 0;
    }
    if (g_reporter && info && info->local_file) g_reporter->report(info->local_file, done, total);
    if (g_listener && info && info->local_file) track_fetch(info->local_file, done, total);
    return 0;
}

}  // namespace updctl
