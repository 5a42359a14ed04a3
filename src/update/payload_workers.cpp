// upd::PayloadWorkers: the threads of a run that fetches several payloads at
// once.
#include "update/payload_workers.h"

#include <system_error>
#include <thread>

#include "download/transfer_report.h"
#include "update/pending_list.h"

namespace upd {

// Spreads the fetches of a session over several threads while keeping the outcome of a one-by-one
// run: the failed file with the lowest index decides. Files are numbered across all locations in
// list order, '-' entries included. Each worker claims the next file, fetches it and stores its
// record under that number; the caller then takes the records and the matching transfer report.
// The claim cursor moves forward only, so run works once per object.
PayloadWorkers::PayloadWorkers(const VerLocation *locations, DownloadCallBack host_callback)
    : m_host(host_callback), m_location(locations), m_entry(locations ? locations->files : nullptr)
{
}

PayloadWorkers::~PayloadWorkers()
{
    for (PendingFile *record : m_records) release_pending(record);
}

void PayloadWorkers::fail_at(size_t index, UpdCode code)
{
    if (index >= m_stop.load()) return;
    m_stop.store(index);
    m_stop_code = code;
}

bool PayloadWorkers::claim(PayloadJob &job)
{
    for (;;) {
        while (m_location && !m_entry) {
            m_location = m_location->next;
            m_entry = m_location ? m_location->files : nullptr;
        }
        if (!m_location || m_next >= m_stop.load()) return false;
        const VerFileEntry *entry = m_entry;
        const size_t index = m_next++;
        m_entry = entry->next;
        // The index is used up even so, which keeps m_records aligned with the position in the
        // lists.
        if (entry->action == '-') continue;  // the caller's, after the fetches
        job.location = m_location;
        job.entry = entry;
        job.index = index;
        return true;
    }
}

void PayloadWorkers::prune()
{
    const size_t stop = m_stop.load();
    if (stop != SIZE_MAX) m_reports.erase(m_reports.upper_bound(stop), m_reports.end());
    // Every file before `first` is done: of their reports only the last can
    // still decide.
    size_t first = m_next;
    // With workers on 4 and 6, first is 4; of reports 1, 2 and 5, only 1 goes. Report 2 stays in
    // case file 4 ends without one.
    for (const size_t current : m_current) first = current < first ? current : first;
    auto last_done = m_reports.lower_bound(first);
    if (last_done != m_reports.begin()) m_reports.erase(m_reports.begin(), --last_done);
}

void PayloadWorkers::work(size_t worker, const Fetch &fetch)
{
    PayloadSlot slot;
    slot.workers = this;
    for (;;) {
        PayloadJob job;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (!claim(job)) {
                m_current[worker] = SIZE_MAX;
                return;
            }
            // Set under the same lock as the claim; otherwise prune could take a file just claimed
            // for a finished one.
            m_current[worker] = job.index;
        }
        slot.index = job.index;
        slot.info.remote_url = nullptr;
        slot.info.local_file = nullptr;
        PendingFile *record = nullptr;
        UpdCode code;
        try {
            code = fetch(job, slot, &record);
        } catch (...) {
            // An exception leaving a thread would end the process. A record set before the throw
            // is still stored below.
            code = UpdCode::kNothingToDo;
        }
        std::lock_guard<std::mutex> hold(m_lock);
        m_records[job.index] = record;
        m_current[worker] = SIZE_MAX;
        // The stop only moves down: failures at 5 and then 3 leave 3, and a later one at 4 changes
        // nothing. Files below the stop are still fetched, since one of them may fail too.
        if (code != UpdCode::kOk && job.index < m_stop.load()) {
            m_stop.store(job.index);
            m_stop_code = code;
        }
        prune();
    }
}

UpdCode PayloadWorkers::run(unsigned threads, const Fetch &fetch)
{
    size_t entries = 0;
    size_t fetches = 0;
    for (const VerLocation *location = m_location; location; location = location->next) {
        for (const VerFileEntry *entry = location->files; entry; entry = entry->next) {
            // With a stop at 3, a '-' entry at 1 and six entries, two files count, so eight
            // threads allowed become two.
            if (entry->action != '-' && entries < m_stop.load()) ++fetches;
            ++entries;
        }
    }
    // Never more threads than files.
    const size_t wanted = fetches < threads ? fetches : threads;
    try {
        m_records.assign(entries, nullptr);
        m_current.assign(wanted ? wanted : 1, SIZE_MAX);
    } catch (...) {
        return UpdCode::kNothingToDo;
    }
    m_caller.report = transfer_report();
    m_caller.info = published_transfer_info();
    std::vector<std::thread> started;
    try {
        started.reserve(m_current.size() - 1);
        for (size_t worker = 1; worker < m_current.size(); ++worker) {
            started.emplace_back(&PayloadWorkers::work, this, worker, std::cref(fetch));
        }
    } catch (...) {
        // Fewer threads: the ones started and the caller's do the work.
    }
    work(0, fetch);
    for (std::thread &thread : started) thread.join();
    prune();
    // Says only that the workers ran; a failed fetch shows in the stop index and its code.
    return UpdCode::kOk;
}

// Ownership passes to the caller; the destructor releases records never taken, and a second take
// gives null.
PendingFile *PayloadWorkers::take(size_t index)
{
    if (index >= m_records.size()) return nullptr;
    PendingFile *record = m_records[index];
    m_records[index] = nullptr;
    return record;
}

void PayloadWorkers::note_transfer(const PayloadSlot &slot)
{
    Snapshot made;
    made.report = transfer_report();
    made.info = published_transfer_info();
    try {
        std::lock_guard<std::mutex> hold(m_lock);
        if (slot.index <= m_stop.load()) m_reports[slot.index] = made;
    } catch (...) {
        // Without memory the caller is left an earlier report.
    }
}

void PayloadWorkers::hand_report_to_caller()
{
    const Snapshot &chosen = m_reports.empty() ? m_caller : m_reports.rbegin()->second;
    set_transfer_report(chosen.report);
    restore_transfer_info(chosen.info);
}

int PayloadWorkers::progress(void *context, int done, int total, float unused, int *cancel)
{
    PayloadSlot *slot = static_cast<PayloadSlot *>(context);
    PayloadWorkers *workers = slot->workers;
    if (workers->m_host) {
        std::lock_guard<std::mutex> hold(workers->m_callback_lock);
        workers->m_host(&slot->info, done, total, unused, cancel);
    }
    // Set after the host's call, so its answer cannot undo it. Files at or below the stop go on,
    // as their result still counts.
    if (cancel && slot->index > workers->m_stop.load()) *cancel = 1;
    return 0;
}

}  // namespace upd
