// CDownloadManager::RetreiveHeaderAndData: reads one response, answers an
// authentication challenge by rebuilding the request for the same
// connection, and writes the body of a 200 or 206 into the target file.
// The phases are in response_read_header.cpp, response_judge.cpp (with
// response_challenge.cpp) and response_body.cpp (with body_sink.cpp).
#include "download/body_sink.h"
#include "download/connection.h"
#include "download/connection_pool.h"
#include "download/dl_code.h"
#include "download/low_speed.h"
#include "download/response_header.h"
#include "download/response_phases.h"
#include "download/transfer_state.h"
#include "download/transport.h"
#include "upd/download.h"

int CDownloadManager::RetreiveHeaderAndData()
{
    bool keep_connection = false;
    const upd::DlCode code = upd::read_response(this, &keep_connection);
    // Every failure closes the connection, and so does every response but
    // an answered challenge whose peer still holds the connection open, and
    // one that leaves it fit for the next transfer of a pool's scope.
    const upd::ConnectionUse *use = upd::connection_use(this);
    const bool kept = use != nullptr && use->reusable;
    if (code != upd::DlCode::kOk || (!keep_connection && !kept)) upd::close_connection(this);
    return upd::to_int(code);
}

namespace upd {

namespace {

// The header of the final response: interim 1xx responses before it (each a
// header alone, each within the header's limit) are skipped, a few at most.
// *answered is set once any byte of a response has arrived.
DlCode read_final_header(CDownloadManager *manager, ResponseBuffer *response, LowSpeedMeter *meter, bool *answered)
{
    for (int interim = 0;; ++interim) {
        response->held = 0;
        response->header_length = 0;
        response->beyond_header = 0;
        response->data[0] = '\0';
        const DlCode code = read_response_header(manager, response, meter);
        if (response->held > 0) *answered = true;
        if (code != DlCode::kOk) return code;
        ResponseHeader header;
        parse_response_header(response->data, response->header_length, nullptr, &header);
        if (!is_interim(header.status)) return DlCode::kOk;
        if (interim == kMaxInterimResponses) return DlCode::kReceive;
    }
}

// A 206 whose range ends before the total the server names leaves the
// target short of the whole file.
bool partial_ends_short(const CDownloadManager *manager, const ResponseHeader &header)
{
    const TransferState &state = transfer_state(manager);
    return header.status == 206 && header.range_total >= 0 && state.resume_offset + state.received < header.range_total;
}

}  // namespace

DlCode read_response(CDownloadManager *manager, bool *keep_connection)
{
    *keep_connection = false;
    set_counts(manager, transfer_state(manager), 0, 0, 0);

    // One low-speed measure over the header and the body.
    LowSpeedMeter meter;
    ResponseBuffer response;
    bool answered = false;
    DlCode code = read_final_header(manager, &response, &meter, &answered);
    ConnectionUse *use = connection_use(manager);
    if (use != nullptr && answered) use->answered = true;
    if (code != DlCode::kOk) return code;

    ResponseHeader header;
    code = judge_response(manager, &response, &header);
    if (code != DlCode::kOk) return code;

    // The proxy's tunnel is up: whatever its header says, every byte after
    // it belongs to the TLS session on the same connection.
    if (transfer_state(manager).tunnel_pending && opens_tunnel(manager->m_nStatus)) {
        code = open_tunnel(manager);
        if (code != DlCode::kOk) return code;
        *keep_connection = true;
        return DlCode::kOk;
    }

    // A challenge's body is read and dropped, so that the rebuilt request
    // goes out on a connection left at the end of it.
    const bool challenge = is_challenge(manager->m_nStatus);
    BodySink sink(manager, header.framing, header.close_delimited, !challenge);
    bool peer_closed = false;
    code = read_response_body(manager, &response, &sink, &meter, &peer_closed);
    if (code != DlCode::kOk) return code;
    if (!peer_closed && manager->m_nCancel != 0) return DlCode::kCancelled;
    if (partial_ends_short(manager, header)) return DlCode::kReceive;
    if (peer_closed) return DlCode::kOk;
    *keep_connection = challenge && manager->m_nSocket >= 0 && !peer_has_closed(manager->m_nSocket);
    // The body ended where its framing said, not at a close: the next
    // transfer may send on this connection unless the peer asked to close.
    if (use != nullptr && !challenge)
        use->reusable = (header.framing == kFramingLength || header.framing == kFramingChunked) &&
                        !header.close_delimited && keeps_connection(header);
    return DlCode::kOk;
}

}  // namespace upd
