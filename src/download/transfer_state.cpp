// The table of per-transfer state, guarded by one mutex: transfers on
// several threads each make and drop their own entries.
#include "download/transfer_state.h"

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

void forget_transfer_state(const CDownloadManager *manager)
{
    const std::lock_guard<std::mutex> lock(table_mutex);
    table().erase(manager);
}

}  // namespace upd
