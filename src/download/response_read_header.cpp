// The header phase of the response step: bytes are gathered until the
// header block has ended, with a progress call after each wait.
#include "download/dl_code.h"
#include "download/low_speed.h"
#include "download/response_header.h"
#include "download/response_phases.h"
#include "download/socket_wait.h"
#include "download/transport.h"
#include "upd/download.h"

namespace upd {

namespace {

// Takes what a receive brought, up to the end of the header if it is among
// those bytes; the rest stays in the socket for the body phase.
DlCode take_header_bytes(int socket, ResponseBuffer *response, int got)
{
    // The bytes held so far hold no end marker; only their last three can
    // start one that the new bytes complete.
    const int held = response->held;
    const int from = held > 3 ? held - 3 : 0;
    const int end = find_header_end(response->data + from, held + got - from);
    int taken = got;
    if (end > 0) {
        response->header_length = from + end;
        taken = response->header_length - held;
        response->beyond_header = got - taken;
    }
    if (!consume_peeked(socket, response->data + held, taken)) return DlCode::kReceive;
    response->held += taken;
    response->data[response->held] = '\0';
    return DlCode::kOk;
}

}  // namespace

DlCode read_response_header(CDownloadManager *manager, ResponseBuffer *response, LowSpeedMeter *meter)
{
    int64_t last_byte = monotonic_ms();
    for (;;) {
        if (manager->m_nCancel != 0) return DlCode::kCancelled;
        const int ready = wait_readable(manager->m_nSocket, kWaitStepMs);
        if (ready == kWaitFailed) return DlCode::kReceive;
        if (ready == kWaitReady) {
            // Peeked: nothing past the end of the header is taken here, so
            // the body phase never reads beyond this response.
            bool closed = false;
            const int got = receive_some(manager->m_nSocket, response->data + response->held,
                                         kReceiveBuffer - response->held, &closed, kReceivePeek);
            if (got < 0 || closed) return DlCode::kReceive;
            if (got > 0) {
                const int held = response->held;
                const DlCode taken = take_header_bytes(manager->m_nSocket, response, got);
                if (taken != DlCode::kOk) return taken;
                meter->count(response->held - held);
                last_byte = monotonic_ms();
            }
        }
        // Silence for the idle limit is given up, and so is a peer that
        // sends too little for the low-speed limit.
        if (response->header_length == 0 && (monotonic_ms() - last_byte >= idle_limit_ms() || meter->too_slow()))
            return DlCode::kReceive;
        manager->CallBack();
        if (manager->m_nCancel != 0) return DlCode::kCancelled;
        if (response->header_length > 0) return DlCode::kOk;
        if (response->held >= kReceiveBuffer) return DlCode::kReceive;
    }
}

}  // namespace upd
