// BodySink: body bytes into the target file, in the pieces they arrive.
#include "download/body_sink.h"

#include <stdint.h>

#include "download/response_phases.h"
#include "download/transfer_limits.h"
#include "download/transfer_state.h"
#include "upd/download.h"

namespace upd {

BodySink::BodySink(CDownloadManager *manager, BodyFraming framing, bool to_close, bool keep)
    : m_manager(manager), m_state(&transfer_state(manager)), m_framing(framing), m_to_close(to_close), m_keep(keep),
      m_complete(false)
{
}

DlCode BodySink::take(char *data, int count, int *used)
{
    CDownloadManager *manager = m_manager;
    TransferState &state = *m_state;
    int payload = count;
    bool malformed = false;
    *used = count;
    if (m_framing == kFramingChunked) {
        // The data decoded before a fault is kept like any other.
        malformed = m_chunks.feed(data, count, &payload, used) == ChunkedBody::kMalformed;
    } else if (m_framing == kFramingLength && payload > state.content_length - state.received) {
        payload = static_cast<int>(state.content_length - state.received);
    }
    // Nothing beyond the largest size allowed reaches the target: the
    // host's limit, or what this build's file offsets reach when that is
    // lower.
    const int64_t target = state.resume_offset + state.received;
    uint64_t bound = UINT64_MAX;
    DlCode beyond = DlCode::kOk;
    if (m_keep) {
        const TransferLimits &limits = transfer_limits();
        if (limits.max_size != 0) {
            bound = limits.max_size;
            beyond = DlCode::kTooLarge;
        }
        if (static_cast<uint64_t>(limits.largest_file) < bound) {
            bound = static_cast<uint64_t>(limits.largest_file);
            beyond = DlCode::kFileTooLarge;
        }
    }
    const bool passes = beyond != DlCode::kOk && static_cast<uint64_t>(target + payload) > bound;
    if (passes) payload = static_cast<uint64_t>(target) < bound ? static_cast<int>(bound - target) : 0;
    if (m_keep) {
        if (manager->m_pFile == nullptr) return DlCode::kFileNotOpen;
        const DlCode written = dl_code(manager->m_pFile->WriteData(data, payload));
        if (written != DlCode::kOk) return written;
    }
    state.received += payload;
    if (passes) {
        mirror_counts(manager, state);
        return beyond;
    }
    if (malformed) {
        mirror_counts(manager, state);
        return DlCode::kReceive;
    }
    if (m_framing == kFramingChunked) {
        m_complete = m_chunks.complete();
    } else if (m_framing == kFramingLength) {
        m_complete = state.received >= state.content_length;
    } else {
        // No length: a challenge's body was what came with its header
        // (dropped before) unless its coding makes it run to the close; a
        // kept body runs until the peer closes.
        m_complete = !m_keep && !m_to_close;
    }
    // Once the end is known the total is too.
    if (m_complete && m_framing != kFramingLength) state.content_length = state.received;
    mirror_counts(manager, state);
    return DlCode::kOk;
}

DlCode BodySink::end_at_close()
{
    if (!m_keep) return DlCode::kOk;
    if (m_framing != kFramingNone) return DlCode::kReceive;
    m_state->content_length = m_state->received;
    mirror_counts(m_manager, *m_state);
    return DlCode::kOk;
}

int BodySink::receive_limit(int most) const
{
    const int64_t left = m_state->content_length - m_state->received;
    return m_framing == kFramingLength && left < most ? static_cast<int>(left) : most;
}

}  // namespace upd
