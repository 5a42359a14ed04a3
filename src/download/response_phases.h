// The phases of the response step (CDownloadManager::RetreiveHeaderAndData):
// read the header, judge the response, read the body.  Each phase answers
// a code and leaves the connection as it is; the step itself closes it.
#ifndef UPD_DOWNLOAD_RESPONSE_PHASES_H
#define UPD_DOWNLOAD_RESPONSE_PHASES_H

#include "download/dl_code.h"

class CDownloadManager;

namespace upd {

class BodySink;
class LowSpeedMeter;
struct ResponseHeader;

// The whole header must fit in this much.
const int kReceiveBuffer = 8096;

// A kept body is received into a buffer of this size, made for the body and
// freed at its end, and each pass of receives is written to the target at
// once: few large system calls, memory bounded whatever the file's size.
const int kBodyReceive = 256 * 1024;

// One response as far as it has been taken from the socket.
struct ResponseBuffer {
    char data[kReceiveBuffer + 1];  // the header block, always followed by a zero byte
    int held = 0;                   // bytes in data
    int header_length = 0;          // 0 until the header has ended
    int beyond_header = 0;          // bytes that came with the header's end, still in the socket
};

// A 401 (server) or 407 (proxy) challenge.
inline bool is_challenge(int status)
{
    return status == 401 || status == 407;
}

// A proxy's answer to CONNECT that opens the tunnel: any 2xx.
inline bool opens_tunnel(int status)
{
    return status >= 200 && status <= 299;
}

// The whole response: its header, its judging, its body.  *keep_connection
// tells whether the connection serves the rebuilt request of a challenge,
// or the request to the server once a proxy's tunnel is open.
DlCode read_response(CDownloadManager *manager, bool *keep_connection);

// Interim (1xx) responses skipped before the final one; one more ends the
// transfer.
const int kMaxInterimResponses = 8;

// A 1xx response other than 101: a header without a body, followed by the
// response itself on the same connection.
inline bool is_interim(int status)
{
    return status >= 100 && status <= 199 && status != 101;
}

// Gathers bytes until the header block has ended; nothing beyond its end
// is taken from the socket.  The bytes taken count in *meter.
DlCode read_response_header(CDownloadManager *manager, ResponseBuffer *response, LowSpeedMeter *meter);

// Parses the header into *header and decides what the response means for
// the transfer: its status, a challenge answered, a partial body placed,
// a file restarted when the server ignored the range.  A proxy's answer
// that opens the tunnel is left to open_tunnel.
DlCode judge_response(CDownloadManager *manager, ResponseBuffer *response, ResponseHeader *header);

// Answers the 401 or 407 challenge in *header: the authentication state
// moves on and the request is rebuilt for the same connection.
DlCode answer_challenge(CDownloadManager *manager, ResponseBuffer *response, ResponseHeader *header);

// The proxy agreed to the tunnel: TLS is started on the connection and the
// request for the server is rebuilt to go inside it.
DlCode open_tunnel(CDownloadManager *manager);

// Feeds the body into *sink until it is complete, the peer closes (then
// *peer_closed is set), or the transfer is cancelled.  The bytes taken
// count in *meter, which the header phase started.
DlCode read_response_body(CDownloadManager *manager, ResponseBuffer *response, BodySink *sink, LowSpeedMeter *meter,
                          bool *peer_closed);

}  // namespace upd

#endif
