// The table of per-transfer state, guarded by one mutex: transfers on
// several threads each make and drop their own entries.
#include "download/transfer_state.h"

#include "upd/download.h"

#include <limits.h>

#include <map>
#include <memory>
#include <mutex>

namespace upd {

namespace {

std::mutex table_mutex;

std::map<const CDownloadManager *, std::unique_ptr<TransferState>> &table()
{
    // Never destroyed: a transfer on another thread may outlive static
    // destruction at exit.
    static auto *entries = new std::map<const CDownloadManager *, std::unique_ptr<TransferState>>();
    return *entries;
}

}  // namespace

TransferState &transfer_state(const CDownloadManager *manager)
{
    const std::lock_guard<std::mutex> lock(table_mutex);
    std::unique_ptr<TransferState> &entry = table()[manager];
    if (!entry) entry.reset(new TransferState());
    return *entry;
}

int clamp_count(int64_t count)
{
    if (count > INT_MAX) return INT_MAX;
    if (count < INT_MIN) return INT_MIN;
    return static_cast<int>(count);
}

void mirror_counts(CDownloadManager *manager, const TransferState &state)
{
    manager->m_nContentLength = clamp_count(state.content_length);
    manager->m_nReceived = clamp_count(state.received);
    manager->m_nResumeOffset = clamp_count(state.resume_offset);
}

void set_counts(CDownloadManager *manager, TransferState &state, int64_t content_length, int64_t received,
                int64_t resume_offset)
{
    state.content_length = content_length;
    state.received = received;
    state.resume_offset = resume_offset;
    mirror_counts(manager, state);
}

void forget_transfer_state(const CDownloadManager *manager)
{
    const std::lock_guard<std::mutex> lock(table_mutex);
    table().erase(manager);
}

}  // namespace upd
