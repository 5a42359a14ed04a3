// The body phase of the response step: receives at once while bytes are
// there, waits (at most a second) only when none are, and calls progress
// after each pass.
#include "download/body_sink.h"
#include "download/dl_code.h"
#include "download/low_speed.h"
#include "download/response_phases.h"
#include "download/socket_wait.h"
#include "download/transport.h"
#include "upd/download.h"

namespace upd {

DlCode read_response_body(CDownloadManager *manager, ResponseBuffer *response, BodySink *sink, LowSpeedMeter *meter,
                          bool *peer_closed)
{
    *peer_closed = false;
    int used = 0;
    // The header phase took nothing beyond the header, so this first take
    // is of no bytes; it still finds a file that is not open, and ends a
    // body of length 0 at once.
    const DlCode first =
        sink->take(response->data + response->header_length, response->held - response->header_length, &used);
    if (first != DlCode::kOk) return first;
    if (sink->complete()) manager->CallBack();

    int64_t last_byte = monotonic_ms();
    const ReceiveMode mode = sink->peeks() ? kReceivePeek : kReceiveTake;
    while (manager->m_nCancel == 0 && !sink->complete()) {
        bool closed = false;
        const int got =
            receive_some(manager->m_nSocket, response->data, sink->receive_limit(kReceiveBuffer), &closed, mode);
        if (got < 0) return DlCode::kReceive;
        if (closed) {
            *peer_closed = true;
            const DlCode ended = sink->end_at_close();
            manager->CallBack();
            return ended;
        }
        if (got > 0) {
            last_byte = monotonic_ms();
            const DlCode taken = sink->take(response->data, got, &used);
            meter->count(mode == kReceivePeek ? used : got);
            if (taken != DlCode::kOk) return taken;
            if (mode == kReceivePeek && !consume_peeked(manager->m_nSocket, response->data, used))
                return DlCode::kReceive;
        } else {
            const int ready = wait_readable(manager->m_nSocket, kWaitStepMs);
            if (ready == kWaitFailed) return DlCode::kReceive;
            // Data arrived: it is received at once, and the callback
            // follows that receive.
            if (ready == kWaitReady && monotonic_ms() - last_byte < idle_limit_ms()) continue;
        }
        if (!sink->complete() && (monotonic_ms() - last_byte >= idle_limit_ms() || meter->too_slow()))
            return DlCode::kReceive;
        manager->CallBack();
    }
    return DlCode::kOk;
}

}  // namespace upd
