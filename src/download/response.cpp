// CDownloadManager::RetreiveHeaderAndData: reads one response, answers an
// authentication challenge by rebuilding the request for the same
// connection, and writes the body of a 200 or 206 into the target file.
#include <errno.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "download/chunked_body.h"
#include "download/connection.h"
#include "download/response_header.h"
#include "download/socket_wait.h"
#include "upd/auth.h"
#include "upd/download.h"
#include "upd/platform.h"

namespace {

// The whole header must fit; each body receive asks for at most this much.
const int kReceiveBuffer = 8096;

// -1 failed, 0 nothing to read now (interrupted), else the count; 0 bytes
// from the peer (it closed) is reported through *closed.  A peek leaves the
// bytes in the socket, to be taken with consume() as far as they belong to
// the current response.
int receive(int socket, char *buffer, int count, bool *closed, bool peek)
{
    *closed = false;
    const ssize_t got = recv(socket, buffer, static_cast<size_t>(count), MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    if (got < 0) return (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    if (got == 0) *closed = true;
    return static_cast<int>(got);
}

// Takes count bytes that a peek has shown to be there.
bool consume(int socket, char *buffer, int count)
{
    while (count > 0) {
        const ssize_t got = recv(socket, buffer, static_cast<size_t>(count), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buffer += got;
        count -= static_cast<int>(got);
    }
    return true;
}

// Takes and drops count bytes that a peek has shown to be there.
bool discard(int socket, int count)
{
    char scratch[512];
    while (count > 0) {
        const int step = count < static_cast<int>(sizeof scratch) ? count : static_cast<int>(sizeof scratch);
        if (!consume(socket, scratch, step)) return false;
        count -= step;
    }
    return true;
}

// True when the peer has already closed a connection that is otherwise idle.
bool peer_has_closed(int socket)
{
    char probe;
    const ssize_t got = recv(socket, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool fits_count(long long value)
{
    return value >= 0 && value <= INT_MAX;
}

enum ChallengeOutcome { kAnswered, kRefused };

// The state table for a 401 (server) or 407 (proxy) challenge.
ChallengeOutcome answer_challenge(CDownloadManager *manager, char *block, const upd::ResponseHeader &header,
                                  bool server)
{
    int *state = server ? &manager->m_nServerAuth : &manager->m_nProxyAuth;
    bool basic = header.offers_basic;
    const bool ntlm = header.offers_ntlm;
    // Through a proxy the credentials are the proxy's; an origin server
    // asking for Basic would receive them in the clear.
    if (server && manager->m_bUseProxy == 1) basic = false;
    // The party for which every request built carries Basic credentials.
    const bool party_gets_basic = (server ? manager->m_bUseProxy != 1 : manager->m_bUseProxy == 1) &&
                                  manager->m_sUser != nullptr && manager->m_sPassword != nullptr &&
                                  manager->m_sDomain == nullptr;

    if (*state == 4 && ntlm) return kRefused;
    if (*state == 1 && basic) return kRefused;
    if (*state == 2 && ntlm) {
        if (header.ntlm_token_offset < 0 || header.ntlm_token_length <= 0) return kRefused;
        char *token = block + header.ntlm_token_offset;
        token[header.ntlm_token_length] = '\0';
        // A challenge of another layout is not taken; the type-3 answer then
        // fails at the peer, which challenges again and ends the transfer.
        manager->m_pAuthenticate->ReadNtlmIsaRecvMsg2(token, header.ntlm_token_length);
        *state = 4;
        return kAnswered;
    }
    if (basic) {
        *state = 1;
        return kAnswered;
    }
    if (ntlm) {
        // Basic was sent and would be sent again by every rebuilt request.
        if (*state == 1 && party_gets_basic) return kRefused;
        *state = 2;
        return kAnswered;
    }
    return kRefused;
}

}  // namespace

int CDownloadManager::RetreiveHeaderAndData()
{
    char buffer[kReceiveBuffer + 1];
    m_nReceived = 0;
    m_nContentLength = 0;
    m_nResumeOffset = 0;
    int held = 0;
    int header_length = 0;
    bool closed = false;
    int64_t last_byte = upd::monotonic_ms();
    buffer[0] = '\0';

    // Bytes that arrived in the same receive as the end of the header.
    int came_with_header = 0;

    // ---- Header phase: gather bytes until the header block has ended.
    for (;;) {
        if (m_nCancel != 0) {
            upd::close_connection(this);
            return UPD_DL_CANCELLED;
        }
        const int ready = upd::wait_readable(m_nSocket, upd::kWaitStepMs);
        if (ready == upd::kWaitFailed) {
            upd::close_connection(this);
            return UPD_DL_RECEIVE;
        }
        if (ready == upd::kWaitReady) {
            // Nothing past the end of the header is taken from the socket
            // here, so the body phase never reads beyond this response.
            const int got = receive(m_nSocket, buffer + held, kReceiveBuffer - held, &closed, true);
            if (got < 0 || closed) {
                upd::close_connection(this);
                return UPD_DL_RECEIVE;
            }
            if (got > 0) {
                // The bytes held so far hold no end marker; only their last
                // three can start one that the new bytes complete.
                const int from = held > 3 ? held - 3 : 0;
                const int end = upd::find_header_end(buffer + from, held + got - from);
                int taken = got;
                if (end > 0) {
                    header_length = from + end;
                    taken = header_length - held;
                    came_with_header = got - taken;
                }
                if (!consume(m_nSocket, buffer + held, taken)) {
                    upd::close_connection(this);
                    return UPD_DL_RECEIVE;
                }
                held += taken;
                buffer[held] = '\0';
                last_byte = upd::monotonic_ms();
            }
        }
        // Silence for the idle limit is given up; a peer that keeps
        // sending is waited for (the header is bounded by its size).
        if (header_length == 0 && upd::monotonic_ms() - last_byte >= upd::idle_limit_ms()) {
            upd::close_connection(this);
            return UPD_DL_RECEIVE;
        }
        CallBack();
        if (m_nCancel != 0) {
            upd::close_connection(this);
            return UPD_DL_CANCELLED;
        }
        if (header_length > 0) break;
        if (held >= kReceiveBuffer) {
            upd::close_connection(this);
            return UPD_DL_RECEIVE;
        }
    }

    upd::ResponseHeader header;
    upd::parse_response_header(buffer, header_length, nullptr, &header);
    if (header.status < 0) {
        upd::close_connection(this);
        return UPD_DL_RECEIVE;
    }
    m_nStatus = header.status;
    const bool challenge = m_nStatus == 401 || m_nStatus == 407;
    if (!challenge && m_nStatus != 200 && m_nStatus != 206) {
        upd::close_connection(this);
        return UPD_DL_STATUS;
    }
    if (header.framing == upd::kFramingInvalid) {
        upd::close_connection(this);
        return UPD_DL_RECEIVE;
    }
    m_nContentLength = header.framing == upd::kFramingLength ? header.content_length : 0;

    if (challenge) {
        upd::parse_response_header(buffer, header_length, m_nStatus == 401 ? "WWW-Authenticate" : "Proxy-Authenticate",
                                   &header);
        if (answer_challenge(this, buffer, header, m_nStatus == 401) != kAnswered) {
            upd::close_connection(this);
            return UPD_DL_AUTH;
        }
        // A challenge without a length or chunks has no body beyond the
        // bytes that came with its header: those are dropped.
        if (header.framing == upd::kFramingNone && !discard(m_nSocket, came_with_header)) {
            upd::close_connection(this);
            return UPD_DL_RECEIVE;
        }
        const int rebuilt = CreateRequest();
        if (rebuilt != UPD_DL_OK) {
            upd::close_connection(this);
            return rebuilt;
        }
        m_nState = 2;
    } else if (m_nStatus == 206) {
        // The partial body must continue the file exactly where it was cut.
        const int offset = m_pFile != nullptr ? m_pFile->m_nOffset : 0;
        if (m_bResume != 1 || !header.content_range_valid || header.range_first != offset) {
            upd::close_connection(this);
            return UPD_DL_STATUS;
        }
        m_nStatus = 200;
        m_nResumeOffset = offset;
    } else if (m_bResume == 1) {
        // The server ignored the Range line: the body starts the file afresh.
        delete m_pFile;
        m_pFile = nullptr;
        m_bResume = 0;
        m_pFile = new CDownloadedFile(m_sLocalFile, 0);
    }
    if (!fits_count(static_cast<long long>(m_nResumeOffset) + m_nContentLength)) {
        upd::close_connection(this);
        return UPD_DL_RECEIVE;
    }

    // ---- Body phase.  A challenge's body is read and dropped, so that the
    // rebuilt request goes out on a connection left at the end of it.
    const bool keep = !challenge;
    const upd::BodyFraming framing = header.framing;
    upd::ChunkedBody chunks;
    bool complete = false;

    // Takes count received bytes; *used counts those that belong to this
    // response (fewer only when a chunked body ended inside them).
    auto take = [&](char *data, int count, int *used) -> int {
        int payload = count;
        bool malformed = false;
        *used = count;
        if (framing == upd::kFramingChunked) {
            // The data decoded before a fault is kept like any other.
            malformed = chunks.feed(data, count, &payload, used) == upd::ChunkedBody::kMalformed;
        } else if (framing == upd::kFramingLength && payload > m_nContentLength - m_nReceived) {
            payload = m_nContentLength - m_nReceived;
        }
        if (!fits_count(static_cast<long long>(m_nResumeOffset) + m_nReceived + payload)) return UPD_DL_RECEIVE;
        if (keep && m_pFile == nullptr) return UPD_DL_FILE_NOT_OPEN;
        if (keep) {
            const int written = m_pFile->WriteData(data, payload);
            if (written != UPD_DL_OK) return written;
        }
        m_nReceived += payload;
        if (malformed) return UPD_DL_RECEIVE;
        if (framing == upd::kFramingChunked) {
            complete = chunks.complete();
        } else if (framing == upd::kFramingLength) {
            complete = m_nReceived >= m_nContentLength;
        } else {
            // No length: a challenge's body was what came with its header
            // (dropped above); a 200 runs until the peer closes.
            complete = challenge;
        }
        // Once the end is known the total is too.
        if (complete && framing != upd::kFramingLength) m_nContentLength = m_nReceived;
        return UPD_DL_OK;
    };

    int used = 0;
    const int first = take(buffer + header_length, held - header_length, &used);
    if (first != UPD_DL_OK) {
        upd::close_connection(this);
        return first;
    }
    if (complete) CallBack();

    last_byte = upd::monotonic_ms();
    // A challenge is followed by the next response on this connection: a
    // chunked one is peeked so that nothing after its last chunk is taken.
    const bool peek = challenge && framing == upd::kFramingChunked;
    while (m_nCancel == 0 && !complete) {
        // Receive at once; wait (at most a second) only when nothing is there.
        int ask = kReceiveBuffer;
        if (framing == upd::kFramingLength && m_nContentLength - m_nReceived < ask)
            ask = m_nContentLength - m_nReceived;
        const int got = receive(m_nSocket, buffer, ask, &closed, peek);
        if (got < 0) {
            upd::close_connection(this);
            return UPD_DL_RECEIVE;
        }
        if (closed) {
            // Only a body delimited by the close is complete now.
            const bool whole = framing == upd::kFramingNone && !challenge;
            if (whole) m_nContentLength = m_nReceived;
            CallBack();
            upd::close_connection(this);
            if (challenge) return UPD_DL_OK;  // SendRequest then finds no connection
            return whole ? UPD_DL_OK : UPD_DL_RECEIVE;
        }
        if (got > 0) {
            last_byte = upd::monotonic_ms();
            const int taken = take(buffer, got, &used);
            if (taken != UPD_DL_OK) {
                upd::close_connection(this);
                return taken;
            }
            if (peek && !consume(m_nSocket, buffer, used)) {
                upd::close_connection(this);
                return UPD_DL_RECEIVE;
            }
        } else {
            const int ready = upd::wait_readable(m_nSocket, upd::kWaitStepMs);
            if (ready == upd::kWaitFailed) {
                upd::close_connection(this);
                return UPD_DL_RECEIVE;
            }
            // Data arrived: it is received at once, and the callback
            // follows that receive.
            if (ready == upd::kWaitReady && upd::monotonic_ms() - last_byte < upd::idle_limit_ms()) continue;
        }
        if (!complete && upd::monotonic_ms() - last_byte >= upd::idle_limit_ms()) {
            upd::close_connection(this);
            return UPD_DL_RECEIVE;
        }
        CallBack();
    }

    if (!challenge) upd::close_connection(this);
    if (m_nCancel != 0) {
        upd::close_connection(this);
        return UPD_DL_CANCELLED;
    }
    if (challenge && m_nSocket >= 0 && peer_has_closed(m_nSocket)) upd::close_connection(this);
    return UPD_DL_OK;
}
