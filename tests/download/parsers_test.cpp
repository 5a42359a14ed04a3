// The header block parser and the chunk decoder on their own, for the
// cases that the exchange tests cannot isolate: where a header ends, what
// is and is not a length, and chunked bodies split at every byte.
#include <gtest/gtest.h>

#include <string>

#include "download/chunked_body.h"
#include "download/response_header.h"

namespace {

// Hands literal byte strings to the header and chunk parsers and compares their results with
// tables, without any connection. The parsers are covered in the order a response needs them: find
// where the header ends, read its fields, then decode a chunked body. The decode helper drives
// ChunkedBody piece by piece, so one table serves for several ways of splitting the same input.
TEST(ResponseHeaderParser, HeaderEndIsCrLfCrLfBeforeCrCr)
{
    struct Case {
        std::string text;
        // The count of bytes through the terminator, or 0 when there is none. The first text has
        // 15 bytes of status line and 4 of terminator, hence 19. In the third, the CR CR ending at
        // 23 is passed over because a CR LF CR LF follows and ends at 28.
        int end;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\nbody", 19},
        {"HTTP/1.1 200 OK\r\rbody", 17},
        {"HTTP/1.1 200 OK\r\nX: a\r\rb\r\n\r\nbody", 28},
        {"HTTP/1.1 200 OK\r\n\r", 0},
        {"HTTP/1.1 200 OK\r\n", 0},
        {"", 0},
        {"\r\r", 2},
        {"A\r\n\r\nB\r\r", 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(upd::find_header_end(c.text.data(), static_cast<int>(c.text.size())), c.end);
    }
}

TEST(ResponseHeaderParser, FieldsAreReadFromTheBlockOnly)
{
    // Lengths pass up to eighteen significant digits, leading zeros not counted; a nineteenth
    // makes the framing invalid. The large values catch narrowing: 4294971393 would be 4097 in 32
    // bits, and 18446744073709551621 would wrap to 5 in 64. A malformed length is reported as
    // kFramingInvalid, apart from a missing one, which is kFramingNone. A status that is not
    // exactly three digits after an HTTP version gives -1.
    struct Case {
        std::string block;
        int status;
        upd::BodyFraming framing;
        long long length;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", 200, upd::kFramingLength, 12},
        {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH:12 \r\n\r\n", 200, upd::kFramingLength, 12},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\n", 200, upd::kFramingLength, 2147483647},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n", 200, upd::kFramingLength, 2147483648LL},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4294971393\r\n\r\n", 200, upd::kFramingLength, 4294971393LL},
        {"HTTP/1.1 200 OK\r\nContent-Length: 999999999999999999\r\n\r\n", 200, upd::kFramingLength,
         999999999999999999LL},
        {"HTTP/1.1 200 OK\r\nContent-Length: 000000000000000000012\r\n\r\n", 200, upd::kFramingLength, 12},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000000\r\n\r\n", 200, upd::kFramingInvalid, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551621\r\n\r\n", 200, upd::kFramingInvalid, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", 200, upd::kFramingInvalid, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", 200, upd::kFramingInvalid, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1 2\r\n\r\n", 200, upd::kFramingInvalid, 0},
        {"HTTP/1.1 200 OK\r\nX-Content-Length: 5\r\n\r\n", 200, upd::kFramingNone, 0},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 5\r\n\r\n", 200, upd::kFramingChunked,
         0},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", 200, upd::kFramingNone, 0},
        {"HTTP/1.0   404 Not Found\r\r", 404, upd::kFramingNone, 0},
        {"HTTP/1.1 2000 OK\r\n\r\n", -1, upd::kFramingNone, 0},
        {"HTTP/1.1 20 OK\r\n\r\n", -1, upd::kFramingNone, 0},
        {"HTTP/1.1\r\n\r\n", -1, upd::kFramingNone, 0},
        {"ICY 200 OK\r\n\r\n", -1, upd::kFramingNone, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.block);
        upd::ResponseHeader header;
        // The null argument asks for no authentication field; these cases look only at status and
        // framing.
        upd::parse_response_header(c.block.data(), static_cast<int>(c.block.size()), nullptr, &header);
        EXPECT_EQ(header.status, c.status);
        EXPECT_EQ(header.framing, c.framing);
        EXPECT_EQ(header.content_length, c.length);
    }
}

// A Transfer-Encoding whose last coding is not chunked delimits the body by
// the close, over any Content-Length (RFC 9112, 6.3).
TEST(ResponseHeaderParser, CodingOtherThanChunkedLastRunsToTheClose)
{
    struct Case {
        std::string fields;
        upd::BodyFraming framing;
        // Tells two kinds of kFramingNone apart: true when a coding other than chunked comes last,
        // false when no framing field was sent. Repeated Transfer-Encoding lines count as one
        // list, so the last line decides. Even the unreadable Content-Length "x" is then ignored
        // and not reported as invalid.
        bool to_close;
        int length;
    } cases[] = {
        {"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", upd::kFramingNone, true, 0},
        {"Content-Length: 5\r\nTransfer-Encoding: chunked, gzip\r\n", upd::kFramingNone, true, 0},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\nContent-Length: x\r\n", upd::kFramingNone, true, 0},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", upd::kFramingChunked, false, 0},
        {"Content-Length: 5\r\n", upd::kFramingLength, false, 5},
        {"", upd::kFramingNone, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fields);
        // Each fields value ends with its own CR LF, so one more forms the blank line that closes
        // the block.
        const std::string block = "HTTP/1.1 200 OK\r\n" + c.fields + "\r\n";
        upd::ResponseHeader header;
        upd::parse_response_header(block.data(), static_cast<int>(block.size()), nullptr, &header);
        EXPECT_EQ(header.framing, c.framing);
        EXPECT_EQ(header.close_delimited, c.to_close);
        EXPECT_EQ(header.content_length, c.length);
    }
}

TEST(ResponseHeaderParser, ChallengeOffersAndTheNtlmToken)
{
    const std::string block =
        "HTTP/1.1 407 Proxy Authentication Required\r\n"
        "WWW-Authenticate: Basic realm=\"not this field\"\r\n"
        "proxy-authenticate:   ntlm   TlRMTVNTUAACAAAA  \r\n"
        "Proxy-Authenticate: NTLMv2\r\n"
        "\r\n";
    upd::ResponseHeader header;
    // Only the named field counts, in any letter case, so Basic from WWW-Authenticate must not
    // show here. "NTLMv2" is another scheme and must neither count as an offer nor replace the
    // token found before it.
    upd::parse_response_header(block.data(), static_cast<int>(block.size()), "Proxy-Authenticate", &header);
    EXPECT_EQ(header.status, 407);
    EXPECT_FALSE(header.offers_basic);
    EXPECT_TRUE(header.offers_ntlm);
    // An assertion, because -1 cast to size_t would make substr throw. The token is a position and
    // length within the block, so the block has to outlive its use.
    ASSERT_GE(header.ntlm_token_offset, 0);
    EXPECT_EQ(
        block.substr(static_cast<size_t>(header.ntlm_token_offset), static_cast<size_t>(header.ntlm_token_length)),
        "TlRMTVNTUAACAAAA");

    // The same header object is parsed into again: the NTLM offer and token offset from the first
    // call must be cleared, not merely left unset.
    upd::parse_response_header(block.data(), static_cast<int>(block.size()), "WWW-Authenticate", &header);
    EXPECT_TRUE(header.offers_basic);
    EXPECT_FALSE(header.offers_ntlm);
    EXPECT_EQ(header.ntlm_token_offset, -1);
}

TEST(ResponseHeaderParser, ContentRangeForms)
{
    // A range is valid when first is not above last and last is below the total: 100-199/150 fails
    // because 199 is past the end. The total may be "*", the unit may be in any letter case, and
    // text after the total is refused.
    struct Case {
        const char *value;
        bool valid;
        long long first;
    } cases[] = {
        {"bytes 100-199/200", true, 100}, {"bytes 0-0/*", true, 0},
        {"BYTES   7-9/10", true, 7},      {"bytes 100-199/150", false, -1},
        {"bytes 200-100/300", false, -1}, {"bytes */200", false, -1},
        {"bytes=100-199/200", false, -1}, {"items 1-2/3", false, -1},
        {"bytes 1-2/3 extra", false, -1}, {"bytes 99999999999999999999-1/2", false, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        const std::string block = std::string("HTTP/1.1 206 Partial\r\nContent-Range: ") + c.value + "\r\n\r\n";
        upd::ResponseHeader header;
        upd::parse_response_header(block.data(), static_cast<int>(block.size()), nullptr, &header);
        // Holds for malformed values too, so a caller can tell a bad Content-Range from none.
        EXPECT_TRUE(header.has_content_range);
        EXPECT_EQ(header.content_range_valid, c.valid);
        EXPECT_EQ(header.range_first, c.first);
    }
    // The end and the total, which bound a partial answer.
    const std::string block = "HTTP/1.1 206 Partial\r\nContent-Range: bytes 7904-7999/20000\r\n\r\n";
    upd::ResponseHeader header;
    upd::parse_response_header(block.data(), static_cast<int>(block.size()), nullptr, &header);
    // The last position is inclusive: 7904-7999 covers 96 bytes.
    EXPECT_EQ(header.range_last, 7999);
    EXPECT_EQ(header.range_total, 20000);
    const std::string open_total = "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-0/*\r\n\r\n";
    upd::parse_response_header(open_total.data(), static_cast<int>(open_total.size()), nullptr, &header);
    EXPECT_EQ(header.range_last, 0);
    // An unknown total is -1, which must replace the 20000 left in the header by the parse before.
    EXPECT_EQ(header.range_total, -1);
}

// Feeds the body in pieces of `step` bytes; answers the decoded payload,
// or "<malformed>", or "<incomplete>", and the bytes left after the end.
std::string decode(const std::string &body, size_t step, std::string *rest)
{
    upd::ChunkedBody decoder;
    std::string out;
    rest->clear();
    for (size_t at = 0; at < body.size(); at += step) {
        // A copy, because feed decodes in place: afterwards the payload stands at the front of
        // piece.
        std::string piece = body.substr(at, step);
        int payload = 0, used = 0;
        const upd::ChunkedBody::Result r = decoder.feed(&piece[0], static_cast<int>(piece.size()), &payload, &used);
        if (r == upd::ChunkedBody::kMalformed) return "<malformed>";
        out.append(piece.data(), static_cast<size_t>(payload));
        // `used` stops at the end of the body, so what remains of this piece and the bytes not yet
        // fed make up the rest. In steps of 7, the first case ends after one byte of its third
        // piece, leaving "NEXT".
        if (r == upd::ChunkedBody::kComplete) {
            *rest = piece.substr(static_cast<size_t>(used)) + body.substr(at + piece.size());
            return out;
        }
        // Before the end, feed must take the whole piece, since the loop moves on by step and
        // would lose whatever was left.
        EXPECT_EQ(used, static_cast<int>(piece.size()));
    }
    return "<incomplete>";
}

TEST(ChunkedBodyDecoder, DecodesAtEveryPieceSizeAndStopsAtTheEnd)
{
    // A bare LF may end a line, a bare CR may not. 7fffffff is the largest size accepted and only
    // lacks its data, while 80000000 no longer fits an int. Overlong runs of digits, extensions
    // and trailers are refused, even where the size itself is 1. The rest is empty for failed and
    // unfinished bodies because decode returns before it sets it.
    struct Case {
        std::string body;
        std::string payload;
        std::string rest;
    } cases[] = {
        {"5\r\nhello\r\n0\r\n\r\nNEXT", "hello", "NEXT"},
        {"3;name=value\r\nabc\r\n2\r\nde\r\n0;x\r\nTrailer: 1\r\nOther: 2\r\n\r\n", "abcde", ""},
        {"000a\nabcdefghij\n0\n\n", "abcdefghij", ""},
        {"0\r\n\r\n", "", ""},
        {"5\r\nhel", "<incomplete>", ""},
        {"5\r\nhello\r\n", "<incomplete>", ""},
        {"\r\n5\r\nhello\r\n0\r\n\r\n", "<malformed>", ""},
        {"5\r\nhelloXX0\r\n\r\n", "<malformed>", ""},
        {"5\rhello\r\n0\r\n\r\n", "<malformed>", ""},
        {"80000000\r\n", "<malformed>", ""},
        {"7fffffff\r\n", "<incomplete>", ""},
        {"00000000000000001\r\na\r\n0\r\n\r\n", "<malformed>", ""},
        {"-1\r\n", "<malformed>", ""},
        {"1;" + std::string(5000, 'e') + "\r\na\r\n0\r\n\r\n", "<malformed>", ""},
        {"0\r\n" + std::string(9000, 't') + "\r\n\r\n", "<malformed>", ""},
    };
    for (const Case &c : cases) {
        // Step 1 separates every CR from its LF, 2 and 7 move the cuts elsewhere, and size + 1
        // feeds the body whole. The result must be the same for all four.
        for (size_t step :
             {static_cast<size_t>(1), static_cast<size_t>(2), static_cast<size_t>(7), c.body.size() + 1}) {
            // Cut to 40 characters, as some bodies run to thousands of bytes.
            SCOPED_TRACE(c.body.substr(0, 40) + " step " + std::to_string(step));
            std::string rest;
            EXPECT_EQ(decode(c.body, step, &rest), c.payload);
            EXPECT_EQ(rest, c.rest);
        }
    }
}

}  // namespace
