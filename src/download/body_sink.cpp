// BodySink: body bytes into the target file, in the pieces they arrive.
#include "download/body_sink.h"

#include "download/response_phases.h"
#include "download/transfer_limits.h"
#include "upd/download.h"

namespace upd {

BodySink::BodySink(CDownloadManager *manager, BodyFraming framing, bool to_close, bool keep)
    : m_manager(manager), m_framing(framing), m_to_close(to_close), m_keep(keep), m_complete(false)
{
}

DlCode BodySink::take(char *data, int count, int *used)
{
    CDownloadManager *manager = m_manager;
    int payload = count;
    bool malformed = false;
    *used = count;
    if (m_framing == kFramingChunked) {
        // The data decoded before a fault is kept like any other.
        malformed = m_chunks.feed(data, count, &payload, used) == ChunkedBody::kMalformed;
    } else if (m_framing == kFramingLength && payload > manager->m_nContentLength - manager->m_nReceived) {
        payload = manager->m_nContentLength - manager->m_nReceived;
    }
    const long long target = static_cast<long long>(manager->m_nResumeOffset) + manager->m_nReceived;
    if (!fits_count(target + payload)) return DlCode::kReceive;
    // Nothing beyond the largest size allowed reaches the target.
    const uint64_t most = transfer_limits().max_size;
    const bool too_large = m_keep && most != 0 && static_cast<uint64_t>(target + payload) > most;
    if (too_large) payload = static_cast<uint64_t>(target) < most ? static_cast<int>(most - target) : 0;
    if (m_keep) {
        if (manager->m_pFile == nullptr) return DlCode::kFileNotOpen;
        const DlCode written = dl_code(manager->m_pFile->WriteData(data, payload));
        if (written != DlCode::kOk) return written;
    }
    manager->m_nReceived += payload;
    if (too_large) return DlCode::kTooLarge;
    if (malformed) return DlCode::kReceive;
    if (m_framing == kFramingChunked) {
        m_complete = m_chunks.complete();
    } else if (m_framing == kFramingLength) {
        m_complete = manager->m_nReceived >= manager->m_nContentLength;
    } else {
        // No length: a challenge's body was what came with its header
        // (dropped before) unless its coding makes it run to the close; a
        // kept body runs until the peer closes.
        m_complete = !m_keep && !m_to_close;
    }
    // Once the end is known the total is too.
    if (m_complete && m_framing != kFramingLength) manager->m_nContentLength = manager->m_nReceived;
    return DlCode::kOk;
}

DlCode BodySink::end_at_close()
{
    if (!m_keep) return DlCode::kOk;
    if (m_framing != kFramingNone) return DlCode::kReceive;
    m_manager->m_nContentLength = m_manager->m_nReceived;
    return DlCode::kOk;
}

int BodySink::receive_limit(int most) const
{
    const int left = m_manager->m_nContentLength - m_manager->m_nReceived;
    return m_framing == kFramingLength && left < most ? left : most;
}

}  // namespace upd
