// Judging a response once its header has arrived: which statuses go on,
// how the body is delimited, a challenge handed to answer_challenge, a
// partial body checked against the file, and a file started afresh when
// the server ignored the range asked for.
#include "download/dl_code.h"
#include "download/response_header.h"
#include "download/response_phases.h"
#include "upd/download.h"

namespace upd {

namespace {

// A 206 must continue the file exactly where it was cut.
DlCode place_partial_body(CDownloadManager *manager, const ResponseHeader &header)
{
    const int offset = manager->m_pFile != nullptr ? manager->m_pFile->m_nOffset : 0;
    if (manager->m_bResume != 1 || !header.content_range_valid || header.range_first != offset) return DlCode::kStatus;
    manager->m_nStatus = 200;
    manager->m_nResumeOffset = offset;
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
    const bool challenge = is_challenge(manager->m_nStatus);
    if (!challenge && manager->m_nStatus != 200 && manager->m_nStatus != 206) return DlCode::kStatus;
    if (header->framing == kFramingInvalid) return DlCode::kReceive;
    manager->m_nContentLength = header->framing == kFramingLength ? header->content_length : 0;

    if (challenge) {
        const DlCode answered = answer_challenge(manager, response, header);
        if (answered != DlCode::kOk) return answered;
    } else if (manager->m_nStatus == 206) {
        const DlCode placed = place_partial_body(manager, *header);
        if (placed != DlCode::kOk) return placed;
    } else if (manager->m_bResume == 1) {
        restart_file(manager);
    }
    if (!fits_count(static_cast<long long>(manager->m_nResumeOffset) + manager->m_nContentLength))
        return DlCode::kReceive;
    return DlCode::kOk;
}

}  // namespace upd
