// The body phase of the response step: receives at once while bytes are
// there, waits (at most a second) only when none are, and calls progress
// after each pass.  A kept body is received in large passes into a buffer
// of its own, each pass written to the target before anything else happens,
// so whatever ends the transfer, every byte received is in the file.
#include <memory>
#include <new>

#include "download/body_sink.h"
#include "download/dl_code.h"
#include "download/low_speed.h"
#include "download/response_phases.h"
#include "download/socket_wait.h"
#include "download/transport.h"
#include "upd/download.h"

namespace upd {

namespace {

// What one pass of receives brought.
struct Pass {
    int got = 0;
    bool closed = false;
    bool failed = false;
};

// A dropped chunked body is peeked, one receive a pass, so that only its own
// bytes leave the socket; any other body is gathered up to the buffer.
Pass receive_pass(int socket, char *buffer, int limit, ReceiveMode mode)
{
    Pass pass;
    if (mode == kReceivePeek) {
        pass.got = receive_some(socket, buffer, limit, &pass.closed, mode);
        if (pass.got < 0) {
            pass.got = 0;
            pass.failed = true;
        }
        return pass;
    }
    pass.got = receive_gathered(socket, buffer, limit, &pass.closed, &pass.failed);
    return pass;
}

}  // namespace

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

    // A challenge's body is small and dropped, and so is a kept body of a
    // length the header's buffer holds: that buffer serves.  A larger body
    // gets one of its own, no larger than its length; without memory for
    // it, the body is read in the same small pieces.
    std::unique_ptr<char[]> large;
    char *buffer = response->data;
    int capacity = kReceiveBuffer;
    const int wanted = sink->keeps() && !sink->complete() ? sink->receive_limit(kBodyReceive) : 0;
    if (wanted > kReceiveBuffer) {
        large.reset(new (std::nothrow) char[wanted]);
        if (large) {
            buffer = large.get();
            capacity = wanted;
        }
    }

    int64_t last_byte = monotonic_ms();
    const ReceiveMode mode = sink->peeks() ? kReceivePeek : kReceiveTake;
    while (manager->m_nCancel == 0 && !sink->complete()) {
        const int socket = manager->m_nSocket;
        const Pass pass = receive_pass(socket, buffer, sink->receive_limit(capacity), mode);
        if (pass.got > 0) {
            last_byte = monotonic_ms();
            if (mode == kReceiveTake) acknowledge_promptly(socket);
            const DlCode taken = sink->take(buffer, pass.got, &used);
            meter->count(mode == kReceivePeek ? used : pass.got);
            if (taken != DlCode::kOk) return taken;
            if (mode == kReceivePeek && !consume_peeked(socket, buffer, used)) return DlCode::kReceive;
        }
        if (pass.failed && !sink->complete()) return DlCode::kReceive;
        if (pass.closed || pass.failed) {
            // Over TLS the body may have ended with the records before the
            // close (or the failure); the connection is not used again.
            *peer_closed = true;
            const DlCode ended = sink->complete() ? DlCode::kOk : sink->end_at_close();
            manager->CallBack();
            return ended;
        }
        if (pass.got == 0) {
            const int ready = wait_readable(socket, kWaitStepMs);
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
