// Judging a response once its header has arrived: which statuses go on,
// how the body is delimited, a challenge handed to answer_challenge, a
// partial body checked against the file, the largest target allowed (by
// the host and by this build's file offsets), and
// the target opened for the body: cut back for a 206 that continues it,
// started afresh for a 200 when the server ignored the range asked for.
// Until then a resumed target is as it was before the transfer.
#include <stdint.h>
#include <time.h>

#include "download/dl_code.h"
#include "download/redirect.h"
#include "download/response_header.h"
#include "download/response_phases.h"
#include "download/resume_target.h"
#include "download/transfer_info.h"
#include "download/transfer_limits.h"
#include "download/transfer_state.h"
#include "upd/download.h"

namespace upd {

namespace {

// A 206 must continue the file exactly where a resume cuts it.
bool continues_file(const CDownloadManager *manager, const ResponseHeader &header, int64_t offset)
{
    return manager->m_bResume == 1 && header.content_range_valid && header.range_first == offset;
}

// offset + length, or INT64_MAX when that does not fit.
int64_t end_of(int64_t offset, long long length)
{
    return length > INT64_MAX - offset ? INT64_MAX : offset + length;
}

// The size of the target that the header announces, or -1 when it does
// not tell: the length of a 200's body, or the end of a 206's range and
// its total, whichever is larger.
int64_t announced_size(const ResponseHeader &header, int64_t offset)
{
    int64_t size = header.framing == kFramingLength ? end_of(offset, header.content_length) : -1;
    if (header.status == 206) {
        if (header.range_last + 1 > size) size = header.range_last + 1;
        if (header.range_total > size) size = header.range_total;
    }
    return size;
}

bool passes_max_size(const ResponseHeader &header, int64_t offset)
{
    const uint64_t most = transfer_limits().max_size;
    const int64_t size = announced_size(header, offset);
    return most != 0 && size >= 0 && static_cast<uint64_t>(size) > most;
}

// The file would pass what this build's file offsets reach.
bool passes_largest_file(const ResponseHeader &header, int64_t offset)
{
    return announced_size(header, offset) > transfer_limits().largest_file;
}

// The body of a 206 continues the target from offset: the target is cut
// there now (opened for it when it was left closed until the answer).
DlCode place_partial_body(CDownloadManager *manager, int64_t offset)
{
    if (manager->m_pFile == nullptr) manager->m_pFile = new CDownloadedFile(manager->m_sLocalFile, 1);
    // The file changed since the range was asked for.
    if (manager->m_pFile->m_hFile != nullptr && file_offset(manager->m_pFile) != offset) return DlCode::kStatus;
    manager->m_nStatus = 200;
    TransferState &state = transfer_state(manager);
    set_counts(manager, state, state.content_length, state.received, offset);
    return DlCode::kOk;
}

// A 200 to a resumed request: the server ignored the Range line, so the
// body starts the file afresh.
void restart_file(CDownloadManager *manager)
{
    delete manager->m_pFile;
    manager->m_pFile = nullptr;
    manager->m_bResume = 0;
    manager->m_pFile = new CDownloadedFile(manager->m_sLocalFile, 0);
}

}  // namespace

DlCode judge_response(CDownloadManager *manager, ResponseBuffer *response, ResponseHeader *header)
{
    parse_response_header(response->data, response->header_length, nullptr, header);
    if (header->status < 0) return DlCode::kReceive;
    manager->m_nStatus = header->status;
    note_location(manager, response->data, *header);
    // The wait a refusal (503, 429) asks for is counted from now, when its
    // header has been read.
    note_retry_after(header->retry_after_offset >= 0 ? response->data + header->retry_after_offset : nullptr,
                     header->retry_after_length, static_cast<int64_t>(time(nullptr)));
    // While the tunnel is asked for, every answer is the proxy's own.  Its
    // success has no body to read and touches no file: the caller opens
    // the tunnel.
    TransferState &state = transfer_state(manager);
    state.status = header->status;
    state.status_from_proxy = state.tunnel_pending;
    if (state.tunnel_pending && opens_tunnel(manager->m_nStatus)) return DlCode::kOk;
    const bool challenge = is_challenge(manager->m_nStatus);
    if (!challenge && manager->m_nStatus != 200 && manager->m_nStatus != 206) return DlCode::kStatus;
    if (header->framing == kFramingInvalid) return DlCode::kReceive;
    set_counts(manager, state, header->framing == kFramingLength ? header->content_length : 0, 0, 0);

    if (challenge) return answer_challenge(manager, response, header);

    // Everything that can refuse the response is judged before the target
    // is touched.
    const bool partial = manager->m_nStatus == 206;
    const int64_t offset = partial ? resume_offset(manager) : 0;
    if (partial && !continues_file(manager, *header, offset)) return DlCode::kStatus;
    if (passes_max_size(*header, offset)) return DlCode::kTooLarge;
    if (passes_largest_file(*header, offset)) return DlCode::kFileTooLarge;

    if (partial) return place_partial_body(manager, offset);
    if (manager->m_bResume == 1) restart_file(manager);
    return DlCode::kOk;
}

}  // namespace upd
