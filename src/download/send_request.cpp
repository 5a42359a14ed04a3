// CDownloadManager::SendRequest: the request text over the transfer's
// connection, with a progress call after each piece sent.
#include "download/connection.h"
#include "download/dl_code.h"
#include "download/socket_wait.h"
#include "download/transfer_state.h"
#include "download/transport.h"
#include "upd/download.h"

namespace {

using upd::DlCode;

// Sends the whole request text; a cancel through the callback stops it
// without a fault, and the response step then ends the transfer.
DlCode send_request_text(CDownloadManager *manager)
{
    int sent = 0;
    int64_t last_progress = upd::monotonic_ms();
    while (sent < manager->m_nRequestLength) {
        const int answer =
            upd::send_some(manager->m_nSocket, manager->m_sRequest + sent, manager->m_nRequestLength - sent);
        if (answer < 0) return DlCode::kSend;
        if (answer == 0) {
            // The peer does not take the bytes; wait, but not past the idle limit.
            if (upd::wait_writable(manager->m_nSocket, upd::kWaitStepMs) == upd::kWaitFailed ||
                upd::monotonic_ms() - last_progress >= upd::idle_limit_ms())
                return DlCode::kSend;
            continue;
        }
        sent += answer;
        last_progress = upd::monotonic_ms();
        manager->CallBack();
        if (manager->m_nCancel != 0) return DlCode::kOk;
    }
    return DlCode::kOk;
}

}  // namespace

int CDownloadManager::SendRequest()
{
    upd::set_counts(this, upd::transfer_state(this), -1, 0, 0);

    if (m_nCancel != 0) return upd::to_int(DlCode::kOk);
    // The peer closed the connection after a challenge: there is nothing
    // to send on, and no second connection is made.
    if (m_nSocket < 0) return upd::to_int(DlCode::kSend);

    const DlCode code = send_request_text(this);
    if (code != DlCode::kOk) upd::close_connection(this);
    return upd::to_int(code);
}
