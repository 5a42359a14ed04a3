// Chunked transfer coding decoder.
#include "download/chunked_body.h"
#include "platform/ascii.h"

#include <string.h>

namespace upd {

namespace {

// Checked after every digit, so m_size is at most this before the next multiplication by 16 and
// cannot overflow.
const long long kMaxChunkSize = 0x7fffffffLL;
const int kMaxSizeDigits = 16;  // leading zeros included
// Applies to each size line anew, whereas the trailer limit covers all trailer lines together.
// Line ends are not counted in either.
const int kMaxExtensionBytes = 4096;
const int kMaxTrailerBytes = 8096;

}  // namespace

ChunkedBody::ChunkedBody() : m_state(kSize), m_size(0), m_digits(0), m_line_bytes(0), m_trailer_bytes(0) {}

// Runs a state machine whose state outlives the call, so input may be split at any byte. For
// "4\r\nWiki\r\n0\r\n\r\n" the payload is 4 and used is 14. If the input stops after "Wi", the
// payload is 2, used is 5, and m_size keeps the 2 bytes still due.
ChunkedBody::Result ChunkedBody::feed(char *data, int length, int *payload, int *used)
{
    int in = 0;
    int out = 0;
    while (in < length && m_state != kDone && m_state != kBroken) {
        const char c = data[in];
        switch (m_state) {
        case kSize: {
            const int digit = hex_value(c);
            if (digit >= 0) {
                // "1A" gives 1, then 1 * 16 + 10 = 26.
                m_size = m_size * 16 + digit;
                if (++m_digits > kMaxSizeDigits || m_size > kMaxChunkSize) {
                    m_state = kBroken;
                    break;
                }
                ++in;
                break;
            }
            // A size line needs at least one digit; an empty one must not pass for the size 0 that
            // ends the body.
            if (m_digits == 0) {
                m_state = kBroken;
                break;
            }
            ++in;
            if (c == ' ' || c == '\t' || c == ';') {
                m_line_bytes = 0;
                m_state = kExtension;
            } else if (c == '\r') {
                m_state = kSizeLineFeed;
            } else if (c == '\n') {
                // Size 0 marks the last chunk, so kData is entered only with bytes still to come
                // and takes at least one each time.
                m_state = m_size == 0 ? kTrailerStart : kData;
            } else {
                m_state = kBroken;
            }
            break;
        }
        case kExtension:
            ++in;
            if (c == '\r') {
                m_state = kSizeLineFeed;
            } else if (c == '\n') {
                m_state = m_size == 0 ? kTrailerStart : kData;
            } else if (++m_line_bytes > kMaxExtensionBytes) {
                m_state = kBroken;
            }
            break;
        case kSizeLineFeed:
            if (c != '\n') {
                m_state = kBroken;
                break;
            }
            ++in;
            m_state = m_size == 0 ? kTrailerStart : kData;
            break;
        case kData: {
            int take = length - in;
            if (take > m_size) take = static_cast<int>(m_size);
            // Source and target may overlap, hence memmove. Removed framing only ever makes out
            // fall behind in, so unread input is not overwritten.
            if (out != in) memmove(data + out, data + in, static_cast<size_t>(take));
            out += take;
            in += take;
            m_size -= take;
            if (m_size == 0) m_state = kDataCarriageReturn;
            break;
        }
        case kDataCarriageReturn:
            ++in;
            if (c == '\r') {
                m_state = kDataLineFeed;
            } else if (c == '\n') {
                // kData has counted m_size down to 0 by now, so only the digit count needs a reset
                // before the next size line.
                m_digits = 0;
                m_state = kSize;
            } else {
                m_state = kBroken;
            }
            break;
        case kDataLineFeed:
            if (c != '\n') {
                m_state = kBroken;
                break;
            }
            ++in;
            m_digits = 0;
            m_size = 0;
            m_state = kSize;
            break;
        // An empty line here ends the body. Any other byte opens a trailer line, and is itself
        // counted towards the limit.
        case kTrailerStart:
            ++in;
            if (c == '\r') {
                m_state = kFinalLineFeed;
            } else if (c == '\n') {
                m_state = kDone;
            } else {
                m_state = kTrailerLine;
                if (++m_trailer_bytes > kMaxTrailerBytes) m_state = kBroken;
            }
            break;
        case kTrailerLine:
            ++in;
            if (c == '\r') {
                m_state = kTrailerLineFeed;
            } else if (c == '\n') {
                m_state = kTrailerStart;
            } else if (++m_trailer_bytes > kMaxTrailerBytes) {
                m_state = kBroken;
            }
            break;
        case kTrailerLineFeed:
            if (c != '\n') {
                m_state = kBroken;
                break;
            }
            ++in;
            m_state = kTrailerStart;
            break;
        case kFinalLineFeed:
            if (c != '\n') {
                m_state = kBroken;
                break;
            }
            ++in;
            // Ends the loop at once, so bytes after the body stay out of used and are left to the
            // caller, for whom they may begin the next response.
            m_state = kDone;
            break;
        case kDone:
        case kBroken: break;
        }
    }
    *payload = out;
    *used = in;
    // A fault is lasting: later calls take nothing and answer kMalformed again. The payload
    // decoded before it is still reported, and BodySink::take relies on that to keep it.
    if (m_state == kBroken) return kMalformed;
    return m_state == kDone ? kComplete : kNeedMore;
}

}  // namespace upd
