// What UpdDlGetInfo hands out about the last httpgetfile call on a thread:
// the errno of the system call that failed the transfer and the wait that
// the last response asked for.  The steps note what they see while the
// call runs; httpgetfile publishes it when it answers.  Internal.
#ifndef UPD_DOWNLOAD_TRANSFER_INFO_H
#define UPD_DOWNLOAD_TRANSFER_INFO_H

#include <stdint.h>

#include "download/dl_code.h"

namespace upd {

// Forgets what was noted and what was published: at the start of a call.
void reset_transfer_info();

// A system call failed with error; code is the answer that failure makes
// of the step (kConnect, kSend, kReceive, kFileNotOpen, kWrite; kOk for a
// probe that is no step).  The errno is published only when the call ends
// on that code.
void note_errno(DlCode code, int error);
// Forgets a noted errno of that code: a later attempt (another address)
// starts clean, and the failed open of the target is kept.
void clear_errno(DlCode code);

// The Retry-After of the response just read: its value (text[0, length)),
// or null when it has none; read at the time now.
void note_retry_after(const char *text, int length, int64_t now);

// Publishes what was noted for a call that answered answer.
void publish_transfer_info(DlCode answer);

// What the last call on this thread published, taken whole: a run that
// fetches on several threads hands its caller that of the transfer that
// decided its answer.
struct PublishedTransferInfo {
    bool has_errno = false;
    int error = 0;
    DlCode errno_code = DlCode::kOk;
    bool has_retry_after = false;
    int64_t retry_after = 0;
};
PublishedTransferInfo published_transfer_info();
// Makes info what UpdDlGetInfo answers on this thread.
void restore_transfer_info(const PublishedTransferInfo &info);

}  // namespace upd

#endif
