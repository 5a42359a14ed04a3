// CDownloadManager::RetreiveHeaderAndData: reads one response, answers an
// authentication challenge by rebuilding the request for the same
// connection, and writes the body of a 200 or 206 into the target file.
// The phases are in response_read_header.cpp, response_judge.cpp (with
// response_challenge.cpp) and response_body.cpp (with body_sink.cpp).
#include "download/body_sink.h"
#include "download/connection.h"
#include "download/dl_code.h"
#include "download/response_header.h"
#include "download/response_phases.h"
#include "download/transport.h"
#include "upd/download.h"

int CDownloadManager::RetreiveHeaderAndData()
{
    bool keep_connection = false;
    const upd::DlCode code = upd::read_response(this, &keep_connection);
    // Every failure closes the connection, and so does every response but
    // an answered challenge whose peer still holds the connection open.
    if (code != upd::DlCode::kOk || !keep_connection) upd::close_connection(this);
    return upd::to_int(code);
}

namespace upd {

DlCode read_response(CDownloadManager *manager, bool *keep_connection)
{
    *keep_connection = false;
    manager->m_nReceived = 0;
    manager->m_nContentLength = 0;
    manager->m_nResumeOffset = 0;

    ResponseBuffer response;
    response.data[0] = '\0';
    DlCode code = read_response_header(manager, &response);
    if (code != DlCode::kOk) return code;

    ResponseHeader header;
    code = judge_response(manager, &response, &header);
    if (code != DlCode::kOk) return code;

    // A challenge's body is read and dropped, so that the rebuilt request
    // goes out on a connection left at the end of it.
    const bool challenge = is_challenge(manager->m_nStatus);
    BodySink sink(manager, header.framing, !challenge);
    bool peer_closed = false;
    code = read_response_body(manager, &response, &sink, &peer_closed);
    if (code != DlCode::kOk || peer_closed) return code;
    if (manager->m_nCancel != 0) return DlCode::kCancelled;
    *keep_connection = challenge && manager->m_nSocket >= 0 && !peer_has_closed(manager->m_nSocket);
    return DlCode::kOk;
}

}  // namespace upd
