// A run's payloads fetched on several threads: which file each thread takes
// next, when the run stops, the host's callback called one call at a time,
// and the report the caller's thread is left with.  Internal.
#ifndef UPD_UPDATE_PAYLOAD_WORKERS_H
#define UPD_UPDATE_PAYLOAD_WORKERS_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "download/transfer_info.h"
#include "upd/update.h"
#include "update/upd_code.h"

namespace upd {

struct PendingFile;
class PayloadWorkers;

// One file to fetch.  index counts every entry of every location in list
// order, deletions too.
struct PayloadJob {
    const VerLocation *location;
    const VerFileEntry *entry;
    size_t index;
};

// The context of one file's download: progress() hands the host its info.
struct PayloadSlot {
    PayloadWorkers *workers;
    size_t index;
    UpdProgressInfo info;
};

class PayloadWorkers {
public:
    // Fetches one file; on success *record holds its record for the
    // commit step, on no list.  The download's callback is progress() with
    // slot as its context.
    using Fetch = std::function<UpdCode(const PayloadJob &job, PayloadSlot &slot, PendingFile **record)>;

    PayloadWorkers(const VerLocation *locations, DownloadCallBack host_callback);
    ~PayloadWorkers();  // releases the records nobody took
    PayloadWorkers(const PayloadWorkers &) = delete;
    PayloadWorkers &operator=(const PayloadWorkers &) = delete;

    // Before run(): the run fails at entry index with code unless an
    // earlier entry fails; no file from there on is fetched.
    void fail_at(size_t index, UpdCode code);

    // Fetches, in list order, every file ('+' and '0' entries) before the
    // first failure, on up to `threads` threads, the caller's among them,
    // and joins them.  A file that fails stops the run: no file is started
    // after it, and the downloads under way of files listed after it are
    // cancelled, while those listed before it go on (one of them may fail
    // too, and then decides).  A thread that cannot be started means fewer
    // threads.  kNothingToDo when there is no memory to start.
    UpdCode run(unsigned threads, const Fetch &fetch);

    // The entry whose failure decides the run (SIZE_MAX: none) and its code.
    size_t failed_index() const { return m_stop.load(); }
    UpdCode failure() const { return m_stop_code; }

    // The record that entry index left, now the caller's; null when none.
    PendingFile *take(size_t index);

    // Notes the report of the download just made on this thread for slot.
    void note_transfer(const PayloadSlot &slot);

    // Leaves the calling thread with the report and transfer info of the
    // download that decides the answer: the failing file's, or that of the
    // last file before it that made one; on success that of the last file.
    // Without any, what the thread had before run().
    void hand_report_to_caller();

    // The progress hook of every download: calls the host's callback with
    // the slot's info, one call at a time, and cancels a download that the
    // run no longer wants.
    static int progress(void *context, int done, int total, float unused, int *cancel);

private:
    struct Snapshot {
        UpdDlReport report;
        PublishedTransferInfo info;
    };

    bool claim(PayloadJob &job);
    void work(size_t worker, const Fetch &fetch);
    void prune();

    const DownloadCallBack m_host;
    std::mutex m_callback_lock;

    // Guards everything below but m_stop, which the hook also reads.
    std::mutex m_lock;
    const VerLocation *m_location;
    const VerFileEntry *m_entry;
    size_t m_next = 0;  // the index of m_entry
    std::atomic<size_t> m_stop{SIZE_MAX};
    UpdCode m_stop_code = UpdCode::kOk;
    std::vector<PendingFile *> m_records;  // per entry
    std::vector<size_t> m_current;         // per thread: the entry it fetches, SIZE_MAX when none
    // Reports of downloads that may still decide: those of files still
    // being fetched, and the last one before them.
    std::map<size_t, Snapshot> m_reports;
    Snapshot m_caller;
};

}  // namespace upd

#endif
