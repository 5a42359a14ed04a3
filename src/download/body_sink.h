// Where the body bytes of one response go: decoded by its framing, counted
// in the transfer's progress, and written to the target file (or dropped,
// for the body of a challenge).
#ifndef UPD_DOWNLOAD_BODY_SINK_H
#define UPD_DOWNLOAD_BODY_SINK_H

#include "download/chunked_body.h"
#include "download/dl_code.h"
#include "download/response_header.h"

class CDownloadManager;

namespace upd {

struct TransferState;

class BodySink {
public:
    // keep is false for a challenge's body, which is read and dropped.
    // to_close: a body without a length runs to the close even when dropped.
    BodySink(CDownloadManager *manager, BodyFraming framing, bool to_close, bool keep);

    // Takes count received bytes (decoding a chunked body in place); *used
    // counts those that belong to this response, fewer only when a chunked
    // body ended inside them.  A kept body that would make the target pass
    // the largest size allowed is written up to that size only and answers
    // kTooLarge (the host's UPD_TAG_MAX_SIZE) or kFileTooLarge (beyond what
    // this build's file offsets reach).
    DlCode take(char *data, int count, int *used);

    // The peer closed the connection before the body was complete: only a
    // body delimited by the close is whole now.  A challenge's body ends
    // without a fault; the rebuilt request then finds no connection.
    DlCode end_at_close();

    // At most this much of a receive of up to most bytes is body: a body
    // of known length is not read beyond its end.
    int receive_limit(int most) const;

    // A dropped chunked body is followed by the next response on the same
    // connection: it is peeked and only its own bytes are taken.
    bool peeks() const { return !m_keep && m_framing == kFramingChunked; }

    // A kept body goes to the target; a challenge's is dropped.
    bool keeps() const { return m_keep; }

    bool complete() const { return m_complete; }

private:
    CDownloadManager *m_manager;
    TransferState *m_state;  // the manager's, with the counts at full width
    BodyFraming m_framing;
    bool m_to_close;
    bool m_keep;
    ChunkedBody m_chunks;
    bool m_complete;
};

}  // namespace upd

#endif
