// UpdDlGetInfo: the Retry-After and errno of the last transfer, per thread.
#include "download/transfer_info.h"

#include <stdint.h>

#include "download/retry_after.h"
#include "upd/download.h"

namespace upd {

namespace {

using Info = PublishedTransferInfo;

// What the steps of the running call noted, and what the last call that
// answered left for UpdDlGetInfo.
thread_local Info noted;
thread_local Info published;

}  // namespace

void reset_transfer_info()
{
    noted = Info();
    published = Info();
}

void note_errno(DlCode code, int error)
{
    if (error == 0) return;
    noted.has_errno = true;
    noted.error = error;
    noted.errno_code = code;
}

void clear_errno(DlCode code)
{
    if (!noted.has_errno || noted.errno_code != code) return;
    noted.has_errno = false;
    noted.error = 0;
}

void note_retry_after(const char *text, int length, int64_t now)
{
    int64_t seconds = 0;
    noted.has_retry_after = text != nullptr && length > 0 &&
                            parse_retry_after(text, static_cast<size_t>(length), now, &seconds);
    noted.retry_after = noted.has_retry_after ? seconds : 0;
}

void publish_transfer_info(DlCode answer)
{
    published = noted;
    // An errno seen on the way that did not end the call says nothing of
    // its answer.
    if (!published.has_errno || answer == DlCode::kOk || published.errno_code != answer) {
        published.has_errno = false;
        published.error = 0;
    }
    noted = Info();
}

PublishedTransferInfo published_transfer_info()
{
    return published;
}

void restore_transfer_info(const PublishedTransferInfo &info)
{
    published = info;
}

}  // namespace upd

extern "C" UPD_EXPORT int UpdDlGetInfo(int what, int64_t *value)
{
    if (value == nullptr) return 0;
    const upd::Info &info = upd::published;
    switch (what) {
    case UPD_DL_INFO_RETRY_AFTER:
        if (!info.has_retry_after) return 0;
        *value = info.retry_after;
        return 1;
    case UPD_DL_INFO_ERRNO:
        if (!info.has_errno) return 0;
        *value = info.error;
        return 1;
    default: return 0;
    }
}
