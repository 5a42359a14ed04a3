// Decoder of a body in the chunked transfer coding: chunk sizes in hex
// (bounded to the signed 32-bit range), extensions and trailers skipped
// within fixed limits, CR LF (or a bare LF) after each line.  Decoding is
// in place and stops exactly at the end of the body.
#ifndef UPD_CHUNKED_BODY_H
#define UPD_CHUNKED_BODY_H

namespace upd {

class ChunkedBody {
public:
    enum Result { kNeedMore, kComplete, kMalformed };

    ChunkedBody();

    // Decodes data[0, length): the payload bytes found are moved to the
    // front of data and counted in *payload; *used counts the input bytes
    // taken, which is less than length only when the body ended inside it.
    Result feed(char *data, int length, int *payload, int *used);

    bool complete() const { return m_state == kDone; }

private:
    enum State {
        kSize,
        kExtension,
        kSizeLineFeed,
        kData,
        kDataCarriageReturn,
        kDataLineFeed,
        kTrailerStart,
        kTrailerLine,
        kTrailerLineFeed,
        kFinalLineFeed,
        kDone,
        kBroken
    };

    State m_state;
    long long m_size;     // of the chunk being read
    int m_digits;         // hex digits of its size line so far
    int m_line_bytes;     // extension or trailer bytes so far
    int m_trailer_bytes;  // all trailer bytes so far
};

}  // namespace upd

#endif
