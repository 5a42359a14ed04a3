/*
 * Builds a table of awkward HTTP exchanges and runs the download client through one of them at a
 * time. rows() pairs a script for a local peer with the client's options, the accepted result
 * codes and file contents, and optional checks on the requests or the progress calls. run_row()
 * prepares the target file, plays the script in a ScriptedPeer, fetches from it directly or
 * through it as a proxy, waits for the scripts to end and collects a RunResult. outcome_matches()
 * compares code and file alone; request counts, request checks and progress checks are left to the
 * caller.
 */
#include "hostile/hostile_rows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "support/servers.h"
#include "upd/download.h"

namespace hostile {
namespace {

using namespace std::string_literals;

// ---- response pieces ---------------------------------------------------

const std::string kHello = "hello";

// The library keeps 32-bit file offsets on 32-bit x86 (this program, built
// alike, has them too): a target there cannot pass 2^31 - 1 bytes, and a
// response that would make it larger answers UPD_DL_FILE_TOO_LARGE.
const bool kNarrowOffsets = sizeof(long) < 8;

// `lines` must be complete header lines, each with its own CRLF, because the CRLF added here is
// the blank line that ends the header. An empty `lines` gives a header with neither a length nor a
// coding.
std::string header_200(const std::string &lines)
{
    return "HTTP/1.1 200 OK\r\n" + lines + "\r\n";
}
// `chunks` is sent as it stands, so the caller writes the size lines, the CRLFs and the final zero
// chunk, and can leave out or spoil any of them.
std::string chunked_200(const std::string &chunks)
{
    return header_200("Transfer-Encoding: chunked\r\n") + chunks;
}
// A 200 header of exactly `size` bytes announcing `body_length` body bytes.
std::string header_of_size(size_t size, size_t body_length)
{
    // The padding is what is left after the text so far and the closing four bytes. For size 8096
    // and body length 5, head is 43 bytes, so 8049 'p' characters follow. A size below head.size()
    // + 4 would wrap the unsigned subtraction and ask for an enormous string.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_length) + "\r\nX-Pad: ";
    return head + std::string(size - head.size() - 4, 'p') + "\r\n\r\n";
}
// Gives the lower-case digits without a prefix that a chunk size line needs: 10000 becomes "2710"
// and 8096 becomes "1fa0". A 64-bit size has at most 16 digits, so the buffer has room to spare.
std::string hex(size_t n)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
}

// `offers` holds complete header lines and may be empty, which makes a 401 that offers no scheme.
// The body goes after the header, so an offer written there must not count as one.
std::string challenge_401(const std::string &offers, const std::string &body = "")
{
    return response("401 Unauthorized", offers, body);
}
std::string challenge_407(const std::string &offers, const std::string &body = "")
{
    return response("407 Proxy Authentication Required", offers, body);
}
// Each offer is a whole header line with its CRLF, so offers can be joined, as in kOfferNtlm +
// kOfferBasic, or placed in a header written by hand.
const std::string kOfferBasic = "WWW-Authenticate: Basic realm=\"updates\"\r\n";
const std::string kOfferNtlm = "WWW-Authenticate: NTLM\r\n";
const std::string kProxyOfferBasic = "Proxy-Authenticate: Basic realm=\"proxy\"\r\n";
const std::string kProxyOfferNtlm = "Proxy-Authenticate: NTLM\r\n";
// `header` is the bare field name without a colon, which lets the same token travel in
// WWW-Authenticate or Proxy-Authenticate.
std::string offer_type2(const std::string &header, const std::string &token)
{
    return header + ": NTLM " + token + "\r\n";
}

// A resumed file: 8096 + 100 bytes, so the client asks for the range from
// 100 and cuts the file to its first 100 bytes when a 206 continues it there;
// any other answer that fails leaves the file as it was.
const std::string &remote_file()
{
    // A function-local static is built once, so the file placed on disk, the slices served from it
    // and the expected contents all come from the same bytes.
    static const std::string bytes = updtest::random_bytes(8096 + 100, 7);
    return bytes;
}
const std::string kRangeFrom100 = "bytes=100-";

// Looks at the first request alone. The ASSERT returns from the lambda when nothing was received,
// which keeps r[0] within bounds.
Check range_asked(const std::string &range)
{
    return [range](const Requests &r) {
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(header_value(r[0], "Range"), range) << printable(r[0]);
    };
}
// `index` counts requests from zero, so 1 is the request that follows the first challenge.
// Comparing a prefix lets a row check the scheme and the start of an NTLM message without knowing
// the whole token; substr accepts a value shorter than the prefix and the comparison then fails.
Check leg_carries(size_t index, const std::string &header, const std::string &value_prefix)
{
    return [index, header, value_prefix](const Requests &r) {
        ASSERT_GT(r.size(), index);
        std::string v = header_value(r[index], header);
        EXPECT_EQ(v.substr(0, value_prefix.size()), value_prefix) << "request " << index << ": " << printable(r[index]);
    };
}
Check leg_without(size_t index, const std::string &header)
{
    return [index, header](const Requests &r) {
        // Without this check a request that was not sent would be read out of bounds; with it, a
        // missing request is a failure and does not pass as one without the header.
        ASSERT_GT(r.size(), index);
        EXPECT_FALSE(has_header(r[index], header)) << "request " << index << ": " << printable(r[index]);
    };
}
// No request may carry an Authorization line: the credentials belong to the proxy.
Check no_origin_authorization()
{
    // The loop has nothing to test when no request arrived, so the rows using this check also
    // state how many requests they expect. Proxy-Authorization is a different field and must be
    // allowed, since some of those rows require it.
    return [](const Requests &r) {
        for (size_t i = 0; i < r.size(); ++i)
            EXPECT_FALSE(has_header(r[i], "Authorization")) << "request " << i << ": " << printable(r[i]);
    };
}

// The 401 arrives together with the answer to the request that follows it.
Script challenge_and_answer_in_one_send(const std::string &challenge, const std::string &answer_bytes)
{
    // One send puts the start of the 200 right behind the challenge body, so both can land in the
    // same receive. The client has to keep the bytes beyond the challenge for its next response;
    // if it dropped them it would wait for an answer that has already come. The second read takes
    // the repeated request before the script waits for the close.
    return [challenge, answer_bytes](PeerConnection &c) {
        if (c.read_request(kPeerPatienceMs).empty()) return;
        c.send(challenge + answer_bytes);
        c.read_request(kPeerPatienceMs);
        c.wait_closed(kPeerPatienceMs);
    };
}
// Sends `bytes` after the request and then closes: the challenge body is cut short.
Script challenge_then_close(const std::string &bytes)
{
    // The cut depends on `bytes`: a body shorter than its announced length is broken off, while a
    // complete challenge just leaves the next request without a peer.
    return answer_then_close(bytes);
}

// Bytes done never exceed a positive total and never go down once counted.
std::function<void(const Calls &)> progress_sane()
{
    return [](const Calls &calls) {
        ASSERT_FALSE(calls.empty());
        // Starting at zero also makes a negative first count fail. The value moves with each call,
        // so every count is compared with the one just before it.
        int last_done = 0;
        for (const auto &c : calls) {
            EXPECT_GE(c.first, last_done) << "bytes done went down";
            // A total of 0 or -1 gives nothing to compare against, so the upper bound is tested
            // for positive totals alone. Totals below -1 fail in the check after this one.
            if (c.second > 0) {
                EXPECT_LE(c.first, c.second) << "bytes done beyond the total";
            }
            EXPECT_GE(c.second, -1) << "negative total";
            last_done = c.first;
        }
    };
}
// The last call reports these bytes done and this total.
std::function<void(const Calls &)> last_progress(int done, int total)
{
    // Checks the final pair alone, so a row can state the exact end of a transfer that was cut
    // short, such as 5 bytes done of 2147483647.
    return [done, total](const Calls &calls) {
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().first, done);
        EXPECT_EQ(calls.back().second, total);
    };
}

// Credentials longer than the usual token room: the client either sends the
// whole, correct token or refuses the transfer; it never sends a cut one.
const std::string &long_user()
{
    // The static keeps these characters alive for the whole run, so the c_str() pointer that
    // rows() puts into a row's options stays valid after rows() returns. With the colon it makes
    // at least 701 bytes, or 936 Base64 characters.
    static const std::string user(700, 'u');
    return user;
}
const std::string &long_ntlm_user()
{
    // Widened to two bytes per character this name takes 800 bytes in the type-3 message. It is
    // static for the same reason as long_user().
    static const std::string user(400, 'n');
    return user;
}
Check basic_token_whole_if_sent(const std::string &user, const std::string &password)
{
    // A request without the header passes, which covers a client that refuses to send so long a
    // token. When the header is there the whole value is compared, so a token cut at the end fails
    // even though its start is right.
    return [user, password](const Requests &r) {
        for (size_t i = 0; i < r.size(); ++i)
            if (has_header(r[i], "Authorization")) {
                EXPECT_EQ(header_value(r[i], "Authorization"), "Basic " + base64(user + ":" + password))
                    << "request " << i;
            }
    };
}
// Reads four bytes, low byte first. The step through unsigned char matters because plain char may
// be signed, and a byte of 0x80 or more would otherwise fill the upper bits with ones. There is no
// bounds check: at + 3 must lie inside the string.
uint32_t le32(const std::string &m, size_t at)
{
    return (uint32_t)(unsigned char)m[at] | (uint32_t)(unsigned char)m[at + 1] << 8 |
           (uint32_t)(unsigned char)m[at + 2] << 16 | (uint32_t)(unsigned char)m[at + 3] << 24;
}
// The same for two bytes, so at + 1 must lie inside the string. The bytes 0x20 0x03 give 0x0320,
// which is 800.
uint16_t le16(const std::string &m, size_t at)
{
    return (uint16_t)((unsigned char)m[at] | (unsigned char)m[at + 1] << 8);
}
// A type-3 message, if one was sent, names the whole user (widened).
Check type3_names_whole_user_if_sent(const std::string &user)
{
    return [user](const Requests &r) {
        for (size_t i = 0; i < r.size(); ++i) {
            const std::string v = header_value(r[i], "Authorization");
            const std::string type3 = std::string("NTLM ") + kNtlmType3Prefix;
            // Requests without the header and those carrying the type-1 message are passed over;
            // only a value that starts like a type-3 message is taken apart.
            if (v.compare(0, type3.size(), type3) != 0) continue;
            // Five is the length of "NTLM ", so what remains is the Base64 text.
            const std::string m = unbase64(v.substr(5));
            // The fixed fields of a type-3 message reach through byte 51. This check has to come
            // before the reads at 36 and 40, which do not test the size themselves.
            ASSERT_GE(m.size(), 52u) << "request " << i;
            // The user field is described by its length in bytes at 36 and its offset from the
            // start of the message at 40.
            const uint16_t length = le16(m, 36);
            const uint32_t offset = le32(m, 40);
            ASSERT_EQ(length, 2 * user.size()) << "user field of the type-3 message";
            // The sum is made in size_t, so on 64-bit builds a huge offset cannot wrap round to a
            // small value and pass. After it, substr returns the full `length` bytes.
            ASSERT_LE((size_t)offset + length, m.size()) << "user field beyond the message";
            std::string wide;
            // Each character is followed by a zero byte, which is how ASCII text looks in
            // little-endian UTF-16: "nn" becomes 'n', 0, 'n', 0.
            for (char ch : user) wide += std::string(1, ch) + '\0';
            EXPECT_EQ(m.substr(offset, length), wide);
        }
    };
}

}  // namespace

// Each row names a case, gives the peer's script and states with expect() the result code and the
// file left behind. or_else() adds a further pair where more than one behaviour is acceptable.
// Where a row counts requests, the script often holds more answers than that, so an extra request
// would be served and show up in the count.
std::vector<Row> rows()
{
    const std::string type2 = base64(ntlm_type2());
    // A 5000-character token: a well-formed challenge followed by a long payload.
    std::string long_type2 = base64(ntlm_type2("\x01\x23\x45\x67\x89\xab\xcd\xef", std::string(3750 - 54, 'A')));
    // Base64 turns 3750 bytes into 5000 characters; the resize fixes the length at exactly 5000
    // whatever the message around the payload adds.
    long_type2.resize(5000, 'A');
    const std::string &remote = remote_file();
    const std::string kept = remote.substr(0, 100);
    const std::string big = updtest::random_bytes(20000, 11);
    const std::string chunk_a = updtest::random_bytes(10000, 12), chunk_b = updtest::random_bytes(7000, 13);
    // Carriage returns are replaced because two in a row can end a header here, and random bytes
    // might contain such a pair. Without them the garbage has no readable end, which leaves 10 as
    // the single outcome.
    std::string no_cr_garbage = updtest::random_bytes(3000, 14);
    for (char &ch : no_cr_garbage)
        if (ch == '\r') ch = 'x';

    std::vector<Row> t;

    // ---- status line and header framing ----
    // A status line that cannot be read is refused either as a broken response
    // (10) or as an unacceptable status (14); never as a success.
    t.push_back(
        Row("garbage_instead_of_status_line", answer("<html><body>no status line here</body></html>\r\n\r\n" + kHello))
            .expect(14, "")
            .or_else(10, ""));
    t.push_back(Row("binary_garbage_then_close", answer_then_close(no_cr_garbage)).expect(10, ""));
    t.push_back(Row("status_line_in_one_byte_sends", answer_slowly("", ok_response(kHello), 10)).expect(0, kHello));
    // The first piece is six bytes, too few to hold a status code. The pause makes it likely to
    // arrive as a receive of its own, so the client has to keep reading and not judge the response
    // by the first piece.
    t.push_back(Row("first_receive_shorter_than_status_line", [](PeerConnection &c) {
                    if (c.read_request(kPeerPatienceMs).empty()) return;
                    c.send("HTTP/1");
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    c.send(".1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
                    c.wait_closed(kPeerPatienceMs);
                }).expect(0, kHello));
    // The limit of 8096 bytes counts the closing blank line: this header just fits, and the one of
    // 8097 bytes further down is refused.
    t.push_back(Row("header_of_exactly_8096_bytes", answer(header_of_size(8096, 5) + kHello)).expect(0, kHello));
    {
        // Content-Length as the last line of a header that fills the whole 8096 bytes.
        std::string head = "HTTP/1.1 200 OK\r\nX-Pad: ";
        const std::string tail = "\r\nContent-Length: 5\r\n\r\n";
        // head is 24 bytes and tail 23, so 8049 padding bytes bring the header to 8096. That puts
        // the length line at the very end of the space, where a search that stops a little early
        // would miss it.
        head += std::string(8096 - head.size() - tail.size(), 'p') + tail;
        // The peer sends ten body bytes but announces five, so EXTRA must not reach the file. Many
        // rows below use the same tail to show that the body ends where the framing says.
        t.push_back(Row("content_length_at_end_of_full_header", answer(head + "helloEXTRA")).expect(0, kHello));
        // Each line is four bytes, so the loop stops after 1750 lines at exactly 7000 bytes. The
        // header stays below 8096, and the length comes after all of them.
        std::string lines;
        while (lines.size() < 7000) lines += "a:\r\n";
        t.push_back(Row("many_short_header_lines", answer(header_200(lines + "Content-Length: 5\r\n") + "helloEXTRA"))
                        .expect(0, kHello));
    }
    t.push_back(Row("header_of_8097_bytes", answer(header_of_size(8097, 5) + kHello)).expect(10, ""));
    // More bytes than the header limit without a blank line: the client has to give up and not go
    // on collecting.
    t.push_back(Row("header_that_never_ends", answer("HTTP/1.1 200 OK\r\n" + std::string(12000, 'h'))).expect(10, ""));
    t.push_back(
        Row("header_ended_by_cr_cr", answer("HTTP/1.1 200 OK\rContent-Length: 5\r\rhelloEXTRA")).expect(0, kHello));
    // Two bare line feeds do not end a header, unlike two bare carriage returns in the row before.
    // The close therefore comes while the header is still unfinished.
    t.push_back(
        Row("header_ended_by_lf_lf_then_close", answer_then_close("HTTP/1.1 200 OK\nContent-Length: 5\n\nhello"))
            .expect(10, ""));
    // The same header with a 9000-byte body: the search for an end passes the 8096-byte limit with
    // the connection still open, so the limit and not the close causes the failure.
    t.push_back(Row("header_ended_by_lf_lf_then_long_body",
                    answer("HTTP/1.1 200 OK\nContent-Length: 9000\n\n" + std::string(9000, 'b')))
                    .expect(10, ""));
    // The pair of carriage returns inside X-Odd must not end the header while a proper CRLF CRLF
    // follows. If it did, the length line would become part of the body.
    t.push_back(Row("crlf_end_wins_over_earlier_cr_cr",
                    answer("HTTP/1.1 200 OK\r\nX-Odd: a\r\rb\r\nContent-Length: 5\r\n\r\nhelloEXTRA"))
                    .expect(0, kHello));
    // The `s` suffix keeps the zero bytes in the string; a conversion from a plain literal would
    // stop at the first one and send a different response. The client may read past the zero bytes
    // or refuse them, but must not save a wrong body.
    t.push_back(
        Row("nul_bytes_in_header", answer("HTTP/1.1 200 OK\r\nX-Junk: a\0b\0\r\nContent-Length: 5\r\n\r\nhelloEXTRA"s))
            .expect(0, kHello)
            .or_else(10, ""));
    t.push_back(Row("nul_byte_in_status_line", answer("HTTP/1.1 200\0OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA"s))
                    .expect(0, kHello)
                    .or_else(10, "")
                    .or_else(14, ""));
    t.push_back(Row("status_without_reason_phrase", answer("HTTP/1.1 200\r\nContent-Length: 5\r\n\r\nhelloEXTRA"))
                    .expect(0, kHello));
    t.push_back(Row("status_after_several_blanks", answer("HTTP/1.1    200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA"))
                    .expect(0, kHello));
    // The count of one request shows that Location is not followed, and the empty file shows that
    // the body of the redirect is not saved.
    t.push_back(Row("status_redirect_not_followed",
                    answer(response("301 Moved Permanently", "Location: /elsewhere\r\n", "moved")))
                    .expect(14, "")
                    .requests(1));
    t.push_back(Row("status_not_found", answer(response("404 Not Found", "", "not found"))).expect(14, ""));
    t.push_back(
        Row("status_interim_100", answer("HTTP/1.1 100 Continue\r\n\r\n" + ok_response(kHello))).expect(0, kHello));
    // Interim responses (not 101) come before the response itself: a few
    // are skipped, each within the header's limit; too many end the transfer.
    {
        const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
        std::string eight, nine;
        for (int i = 0; i < 8; ++i) eight += "HTTP/1.1 100 Continue\r\n\r\n";
        // The ninth response has another code, 102, so the limit of eight counts interim responses
        // together and not per code.
        nine = eight + "HTTP/1.1 102 Processing\r\n\r\n";
        t.push_back(
            Row("status_interim_103_and_100", answer(hints + "HTTP/1.1 100 Continue\r\n\r\n" + ok_response(kHello)))
                .expect(0, kHello));
        t.push_back(Row("status_interim_eight_times", answer(eight + ok_response(kHello))).expect(0, kHello));
        t.push_back(Row("status_interim_nine_times", answer(nine + ok_response(kHello))).expect(10, ""));
        // An interim response is to be skipped, yet its own header must keep within the limit.
        // This one passes 8096 bytes, so the 200 behind it is not reached.
        t.push_back(
            Row("status_interim_over_header_limit",
                answer("HTTP/1.1 100 Continue\r\nX-Pad: " + std::string(8100, 'p') + "\r\n\r\n" + ok_response(kHello)))
                .expect(10, ""));
        // 101 is a final answer here: it is refused with 14, and the 200 sent right after it must
        // not be taken as the result.
        t.push_back(Row("status_101_is_no_interim",
                        answer("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n" + ok_response(kHello)))
                        .expect(14, ""));
    }
    // 4294967496 is 2^32 + 200, so a code kept in 32 bits without a range check would read as 200
    // and turn the refusal into a success.
    t.push_back(
        Row("status_wrapping_to_200", answer(response("4294967496 OK", "", kHello))).expect(14, "").or_else(10, ""));
    t.push_back(
        Row("status_missing", answer("HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello")).expect(14, "").or_else(10, ""));

    // ---- Content-Length ----
    t.push_back(Row("content_length_duplicate_equal",
                    answer(header_200("Content-Length: 5\r\nContent-Length: 5\r\n") + "helloEXTRA"))
                    .expect(0, kHello));
    // Equal duplicates are accepted in the row before, but 5 against 7 leaves the end of the body
    // unclear, so nothing is written.
    t.push_back(Row("content_length_conflicting",
                    answer(header_200("Content-Length: 5\r\nContent-Length: 7\r\n") + "helloEXTRA"))
                    .expect(10, ""));
    t.push_back(
        Row("content_length_negative", answer(header_200("Content-Length: -5\r\n") + "helloEXTRA")).expect(10, ""));
    // The largest total an int can hold must reach the callback unchanged. The peer closes after
    // five bytes, so the last call reports 5 of 2147483647 and the five bytes stay in the file.
    t.push_back(Row("content_length_int_max", answer_then_close(header_200("Content-Length: 2147483647\r\n") + kHello))
                    .progress(last_progress(5, 2147483647))
                    .expect(10, kHello));
    // Lengths past 2 GiB and 4 GiB are taken whole, never wrapped to a small
    // one: the body is short of them when the peer closes.  Where file
    // offsets are 32-bit they are refused before any body byte.
    t.push_back(Row("content_length_just_over_int_max",
                    answer_then_close(header_200("Content-Length: 2147483648\r\n") + "helloEXTRA"))
                    .progress(progress_sane())
                    .expect(kNarrowOffsets ? UPD_DL_FILE_TOO_LARGE : 10, kNarrowOffsets ? "" : "helloEXTRA"));
    // 4294967301 is 2^32 + 5. A length cut to 32 bits would be 5 and the file would end at "hello"
    // with a success; the ten bytes expected here show that the whole value was used.
    t.push_back(Row("content_length_wrapping_32_bits",
                    answer_then_close(header_200("Content-Length: 4294967301\r\n") + "helloEXTRA"))
                    .progress(progress_sane())
                    .expect(kNarrowOffsets ? UPD_DL_FILE_TOO_LARGE : 10, kNarrowOffsets ? "" : "helloEXTRA"));
    // This value still fits a signed 64-bit integer, so the refusal comes from a lower bound on
    // the length and not from overflow.
    t.push_back(
        Row("content_length_of_19_digits", answer(header_200("Content-Length: 1000000000000000000\r\n") + "helloEXTRA"))
            .expect(10, ""));
    // This is 2^64 + 5, which would wrap to 5 in 64-bit arithmetic. The overflow has to be noticed
    // while the digits are read.
    t.push_back(Row("content_length_wrapping_64_bits",
                    answer(header_200("Content-Length: 18446744073709551621\r\n") + "helloEXTRA"))
                    .expect(10, ""));
    t.push_back(Row("content_length_not_a_number", answer(header_200("Content-Length: abc\r\n") + "helloEXTRA"))
                    .expect(10, ""));
    // Reading digits up to the first other character would give 0 and an empty success. The whole
    // value has to be a decimal number.
    t.push_back(Row("content_length_hex", answer(header_200("Content-Length: 0x5\r\n") + "helloEXTRA")).expect(10, ""));
    t.push_back(Row("content_length_lower_case_name", answer(header_200("content-length: 5\r\n") + "helloEXTRA"))
                    .expect(0, kHello));
    t.push_back(Row("content_length_upper_case_no_blank", answer(header_200("CONTENT-LENGTH:5\r\n") + "helloEXTRA"))
                    .expect(0, kHello));
    t.push_back(Row("content_length_after_tab", answer(header_200("Content-Length:\t 5\r\n") + "helloEXTRA"))
                    .expect(0, kHello));
    // A search for the name anywhere in the header would find 3 first and save "hel". The name has
    // to start at the beginning of a line; the next row puts the same text inside a value.
    t.push_back(Row("content_length_inside_another_name",
                    answer(header_200("X-Content-Length: 3\r\nContent-Length: 5\r\n") + "helloEXTRA"))
                    .expect(0, kHello));
    t.push_back(Row("content_length_inside_a_value",
                    answer(header_200("X-Note: Content-Length: 3\r\nContent-Length: 5\r\n") + "helloEXTRA"))
                    .expect(0, kHello));
    // The body is plain, so the size line is data: '5', CR, LF and "hello" make the eight bytes
    // announced. Decoding it as chunks would save "hello" alone.
    t.push_back(Row("chunked_named_inside_another_field",
                    answer(header_200("X-Transfer-Encoding: chunked\r\nContent-Length: 8\r\n") + "5\r\nhelloEXTRA"))
                    .expect(0, "5\r\nhello"));
    // A length of zero is a complete body and differs from no length at all: the client finishes
    // with an empty file and does not read on to the close.
    t.push_back(Row("content_length_zero_with_bytes_after", answer(header_200("Content-Length: 0\r\n") + "EXTRA"))
                    .expect(0, ""));
    // A coding other than chunked last: the body runs to the close whatever
    // the length says.
    t.push_back(Row("coding_not_chunked_over_length",
                    answer_then_close(header_200("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n") + "helloEXTRA"))
                    .expect(0, "helloEXTRA"));
    // Chunked is not the last coding, so the body is not cut into chunks: the size lines and the
    // final zero chunk are kept as ordinary bytes.
    t.push_back(Row("chunked_not_last_over_length",
                    answer_then_close(header_200("Content-Length: 3\r\nTransfer-Encoding: chunked, gzip\r\n") +
                                      "5\r\nhello\r\n0\r\n\r\n"))
                    .expect(0, "5\r\nhello\r\n0\r\n\r\n"));
    // A negative length is refused with 10 elsewhere in the table, but here the transfer coding
    // takes over the framing and the length is not used.
    t.push_back(Row("coding_not_chunked_over_bad_length",
                    answer_then_close(header_200("Transfer-Encoding: gzip\r\nContent-Length: -1\r\n") + kHello))
                    .expect(0, kHello));
    {
        // These lines look like header fields but follow the blank line. The search for fields
        // must stop at the end of the header, or the body would be cut to three bytes or decoded
        // as chunks.
        const std::string body = "line\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nabcdef";
        t.push_back(Row("length_and_chunked_named_in_body_only", answer_then_close(header_200("X-A: 1\r\n") + body))
                        .expect(0, body));
    }

    // ---- connection closed early ----
    // Accepts and closes without reading: the request meets a closed (or reset) connection.
    t.push_back(Row("close_before_the_request_is_read", [](PeerConnection &c) { c.close(); })
                    .expect(10, "")
                    .or_else(8, "")
                    .requests(0));
    t.push_back(
        Row("close_right_after_header", answer_then_close(header_200("Content-Length: 10\r\n"))).expect(10, ""));
    // Early closes keep what arrived: the file holds the five bytes received, while the code says
    // that the other five are missing.
    t.push_back(
        Row("close_in_mid_body", answer_then_close(header_200("Content-Length: 10\r\n") + kHello)).expect(10, kHello));
    // With neither a length nor a coding the close is the regular end of the body, so an empty
    // file is a success. With a length of 10, as in the rows before, the same close is a failure.
    t.push_back(Row("close_after_header_without_length", answer_then_close(header_200(""))).expect(0, ""));
    {
        const std::string long_body = updtest::random_bytes(100000, 15);
        t.push_back(Row("long_body_with_length", answer(ok_response(long_body) + "EXTRA")).expect(0, long_body));
    }
    t.push_back(Row("body_without_length_until_close", answer_then_close(header_200("") + big)).expect(0, big));

    // ---- chunked bodies ----
    t.push_back(Row("chunked_plain", answer(chunked_200("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nEXTRA")))
                    .expect(0, "hello world"));
    // The sizes are written as 2710 and 1b58. A chunk of this size is likely to span several
    // receives, so the count of bytes left in it has to survive from one to the next.
    t.push_back(Row("chunked_chunks_larger_than_a_receive",
                    answer(chunked_200(hex(chunk_a.size()) + "\r\n" + chunk_a + "\r\n" + hex(chunk_b.size()) + "\r\n" +
                                       chunk_b + "\r\n0\r\n\r\n")))
                    .expect(0, chunk_a + chunk_b));
    t.push_back(
        Row("chunked_in_one_byte_sends", answer_slowly("", chunked_200("5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\n\r\n"), 5))
            .expect(0, "helloabc"));
    t.push_back(Row("chunked_lower_case_field",
                    answer(header_200("transfer-encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n"))
                    .expect(0, kHello));
    // Sizes may use capital digits: A means ten bytes. The semicolon inside the quotes belongs to
    // the extension and must not disturb the search for the end of the line.
    t.push_back(Row("chunked_with_extensions",
                    answer(chunked_200("5;name=value\r\nhello\r\nA;q=\"x;y\"\r\n0123456789\r\n0;last\r\n\r\n")))
                    .expect(0, "hello0123456789"));
    // The trailer comes after the zero chunk and is dropped. Its Content-Length of 99 must neither
    // reach the file nor change how the body is measured.
    t.push_back(Row("chunked_with_trailers",
                    answer(chunked_200("5\r\nhello\r\n0\r\nX-Checksum: abc\r\nContent-Length: 99\r\n\r\nEXTRA")))
                    .expect(0, kHello));
    // Both framings named: the chunked coding delimits the body, or the
    // contradiction is refused; the length must never cut the coded bytes.
    t.push_back(
        Row("chunked_and_content_length_both",
            answer(header_200("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\nEXTRA"))
            .expect(0, kHello)
            .or_else(10, ""));
    // Long extension and trailer lines: skipped, or refused as too long.
    t.push_back(Row("chunked_extension_of_6000_bytes",
                    answer(chunked_200("5;" + std::string(6000, 'x') + "\r\nhello\r\n0\r\n\r\n")))
                    .expect(0, kHello)
                    .or_else(10, ""));
    // The long line comes after the data, so a refusal still leaves "hello" in the file. In the
    // row before, the long line precedes the data and a refusal leaves the file empty.
    t.push_back(Row("chunked_trailer_of_9000_bytes",
                    answer(chunked_200("5\r\nhello\r\n0\r\nX-Long: " + std::string(9000, 't') + "\r\n\r\n")))
                    .expect(0, kHello)
                    .or_else(10, kHello));
    t.push_back(Row("chunked_empty_body", answer(chunked_200("0\r\n\r\n"))).expect(0, ""));
    {
        std::string tiny, expected;
        // Each chunk takes six bytes on the wire for one byte of data, so many of them arrive in
        // one receive. The running alphabet makes a lost, doubled or misplaced chunk show in the
        // comparison.
        for (int i = 0; i < 3000; ++i) {
            tiny += "1\r\n" + std::string(1, (char)('a' + i % 26)) + "\r\n";
            expected += (char)('a' + i % 26);
        }
        t.push_back(
            Row("chunked_thousands_of_one_byte_chunks", answer(chunked_200(tiny + "0\r\n\r\n"))).expect(0, expected));
    }
    t.push_back(Row("chunked_size_with_leading_zeros", answer(chunked_200("0000000005\r\nhello\r\n0\r\n\r\n")))
                    .expect(0, kHello)
                    .or_else(10, ""));
    // The zero chunk has arrived, so the data is complete and only the closing blank line is
    // missing. Success and failure are both accepted, but the file must hold the whole body either
    // way.
    t.push_back(Row("chunked_close_before_last_crlf", answer_then_close(chunked_200("5\r\nhello\r\n0\r\n")))
                    .expect(0, kHello)
                    .or_else(10, kHello));
    t.push_back(Row("chunked_size_not_hex", answer(chunked_200("zz\r\nhello\r\n0\r\n\r\n"))).expect(10, ""));
    t.push_back(Row("chunked_size_negative", answer(chunked_200("-5\r\nhello\r\n0\r\n\r\n"))).expect(10, ""));
    t.push_back(Row("chunked_size_empty", answer(chunked_200("\r\nhello\r\n0\r\n\r\n"))).expect(10, ""));
    // All 64 bits are set, which a signed type would read as -1. Adding it to a position or count
    // could wrap to something small, so it must be refused before any data is written.
    t.push_back(Row("chunked_size_huge", answer(chunked_200("ffffffffffffffff\r\nhello\r\n0\r\n\r\n"))).expect(10, ""));
    // Hexadecimal 100000005 is 2^32 + 5; cut to 32 bits it would match the five data bytes and
    // pass as a good chunk.
    t.push_back(
        Row("chunked_size_wrapping_32_bits", answer(chunked_200("100000005\r\nhello\r\n0\r\n\r\n"))).expect(10, ""));
    t.push_back(Row("chunked_size_wrapping_64_bits", answer(chunked_200("10000000000000005\r\nhello\r\n0\r\n\r\n")))
                    .expect(10, ""));
    // The digits go on for 12000 bytes without an end of line, so the client must stop on the size
    // or on the length of the line and not wait for a CRLF.
    t.push_back(Row("chunked_size_line_endless", answer(chunked_200("5" + std::string(12000, '0')))).expect(10, ""));
    // The data of the chunk is whole, but "XY" stands where its CRLF belongs. The five bytes may
    // or may not be in the file by the time this is noticed, so both contents are accepted.
    t.push_back(Row("chunked_data_not_followed_by_crlf", answer(chunked_200("5\r\nhelloXY0\r\n\r\n")))
                    .expect(10, kHello)
                    .or_else(10, ""));
    // The chunk is complete and the close follows, yet without the zero chunk the body has no
    // proper end. Unlike a body that runs to the close, this is a failure.
    t.push_back(
        Row("chunked_final_chunk_missing", answer_then_close(chunked_200("5\r\nhello\r\n"))).expect(10, kHello));
    t.push_back(Row("chunked_close_in_mid_chunk", answer_then_close(chunked_200("a\r\nhello"))).expect(10, kHello));
    t.push_back(
        Row("chunked_close_in_size_line", answer_then_close(chunked_200("5\r\nhello\r\n1"))).expect(10, kHello));

    // ---- resumption ----
    t.push_back(
        Row("resume_206_correct_range",
            answer(response("206 Partial Content", "Content-Range: bytes 100-8195/8196\r\n", remote.substr(100))))
            .resume_from(remote)
            .expect(0, remote)
            .check(range_asked(kRangeFrom100)));
    // The client asked for the bytes from 100 on, but these start at 0. Adding them after the
    // first 100 bytes would spoil the file, so the answer is refused before the file is cut.
    t.push_back(Row("resume_206_range_from_start",
                    answer(response("206 Partial Content", "Content-Range: bytes 0-8195/8196\r\n", remote)))
                    .resume_from(remote)
                    .expect(14, remote)
                    .check(range_asked(kRangeFrom100)));
    t.push_back(Row("resume_206_without_content_range", answer(response("206 Partial Content", "", remote.substr(100))))
                    .resume_from(remote)
                    .expect(14, remote));
    t.push_back(Row("resume_206_content_range_garbage",
                    answer(response("206 Partial Content", "Content-Range: bytes abc\r\n", remote.substr(100))))
                    .resume_from(remote)
                    .expect(14, remote));
    // The range is accepted, so the file is cut to 100 bytes before the new ones are added. 50
    // more arrive before the close, which leaves the first 150 bytes.
    t.push_back(Row("resume_206_cut_short",
                    answer_then_close("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-8195/8196\r\n"
                                      "Content-Length: 8096\r\n\r\n" +
                                      remote.substr(100, 50)))
                    .resume_from(remote)
                    .expect(10, remote.substr(0, 150)));
    t.push_back(
        Row("resume_206_lower_case_content_range",
            answer(response("206 Partial Content", "content-range: bytes 100-8195/8196\r\n", remote.substr(100))))
            .resume_from(remote)
            .expect(0, remote));
    // No file exists, so the start of the file is wanted, and a 206 that starts at byte 50 cannot
    // provide it.
    t.push_back(Row("unrequested_206_elsewhere_in_file",
                    answer(response("206 Partial Content", "Content-Range: bytes 50-54/100\r\n", kHello)))
                    .expect(14, ""));
    // Resume offset plus a Content-Length near the top of the int range: the
    // progress total must not overflow.  The file is continued (and short
    // when the peer closes); where file offsets are 32-bit it is refused up
    // front, the file as it was.
    t.push_back(
        Row("resume_206_total_beyond_int_range",
            answer_then_close("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-2147483746/2147483747\r\n"
                              "Content-Length: 2147483647\r\n\r\n" +
                              remote.substr(100, 50)))
            .resume_from(remote)
            .progress(progress_sane())
            .expect(kNarrowOffsets ? UPD_DL_FILE_TOO_LARGE : 10, kNarrowOffsets ? remote : remote.substr(0, 150)));
    // The range starts where it should, but its last byte, 8195, lies outside a file said to have
    // 50 bytes. The contradiction is enough to refuse it with the file untouched.
    t.push_back(Row("resume_206_range_end_beyond_total",
                    answer(response("206 Partial Content", "Content-Range: bytes 100-8195/50\r\n", remote.substr(100))))
                    .resume_from(remote)
                    .expect(14, remote));
    // A range that ends before the total the server names leaves the file
    // short: a failure, with what arrived kept.  A total of "*" sets no bound.
    t.push_back(
        Row("resume_206_range_ends_before_total",
            answer(response("206 Partial Content", "Content-Range: bytes 100-199/8196\r\n", remote.substr(100, 100))))
            .resume_from(remote)
            .expect(10, kept + remote.substr(100, 100)));
    // With no length the close would normally mean success. The Content-Range says that 8096 bytes
    // were due and 100 came, so the total it names decides.
    t.push_back(Row("resume_206_close_delimited_short",
                    answer_then_close("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-8195/8196\r\n\r\n" +
                                      remote.substr(100, 100)))
                    .resume_from(remote)
                    .expect(10, kept + remote.substr(100, 100)));
    t.push_back(
        Row("resume_206_range_of_unknown_total",
            answer(response("206 Partial Content", "Content-Range: bytes 100-199/*\r\n", remote.substr(100, 100))))
            .resume_from(remote)
            .expect(0, kept + remote.substr(100, 100)));
    // The refusal of the range must not cost the user the old file: neither the cut to 100 bytes
    // nor the body "no" may reach it.
    t.push_back(Row("resume_answered_416",
                    answer(response("416 Range Not Satisfiable", "Content-Range: bytes */100\r\n", "no")))
                    .resume_from(remote)
                    .expect(14, remote));
    t.push_back(
        Row("resume_206_chunked", answer("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-8195/8196\r\n"
                                         "Transfer-Encoding: chunked\r\n\r\n" +
                                         hex(8096) + "\r\n" + remote.substr(100) + "\r\n0\r\n\r\n"))
            .resume_from(remote)
            .expect(0, remote));
    // A 200 carries the file from its start, so it replaces the old contents completely. If the
    // first 100 bytes were kept, "fresh" would end up behind them.
    t.push_back(Row("resume_answered_by_chunked_200", answer(chunked_200("5\r\nfresh\r\n0\r\n\r\n")))
                    .resume_from(remote)
                    .expect(0, "fresh"));
    t.push_back(
        Row("resume_answered_by_200_restarts", answer(ok_response("fresh"))).resume_from(remote).expect(0, "fresh"));
    // The four bytes on disk are fewer than the 8096 that the client goes back, so nothing is kept
    // and the range starts at 0. A 206 is then acceptable because it starts at the byte that was
    // asked for.
    t.push_back(Row("resume_small_file_fetched_whole",
                    answer(response("206 Partial Content", "Content-Range: bytes 0-4/5\r\n", "whole")))
                    .resume_from("tiny")
                    .expect(0, "whole")
                    .check(range_asked("bytes=0-")));

    // ---- challenges from the server ----
    t.push_back(
        Row("basic_answered_then_granted", answer_each({challenge_401(kOfferBasic, "denied"), ok_response("granted")}))
            .creds("")
            .expect(0, "granted")
            .requests(2)
            .check(leg_without(0, "Authorization"))
            .check(leg_carries(1, "Authorization", std::string("Basic ") + kBasicToken)));
    // The second challenge meets credentials that were already sent, so a further try could not
    // differ. The third scripted answer would show it as a third request.
    t.push_back(Row("basic_challenge_repeated",
                    answer_each({challenge_401(kOfferBasic), challenge_401(kOfferBasic), challenge_401(kOfferBasic)}))
                    .creds("")
                    .expect(13, "")
                    .requests(2));
    // With creds_no_domain() the Basic line goes out with the first request, while creds("") waits
    // for a challenge. The first 401 is therefore already a refusal of these credentials, and one
    // request is the limit.
    t.push_back(
        Row("basic_preemptive_then_challenged", answer_each({challenge_401(kOfferBasic), challenge_401(kOfferBasic)}))
            .creds_no_domain()
            .expect(13, "")
            .requests(1)
            .check(leg_carries(0, "Authorization", std::string("Basic ") + kBasicToken)));
    t.push_back(Row("basic_resent_to_ntlm_only", answer_each({challenge_401(kOfferNtlm), challenge_401(kOfferNtlm),
                                                              challenge_401(kOfferNtlm), challenge_401(kOfferNtlm)}))
                    .creds_no_domain()
                    .expect(13, "")
                    .at_most_requests(2));
    // The three legs are a plain request, the type-1 message answered by the server's type-2
    // token, and the type-3 message answered by the file.
    t.push_back(Row("ntlm_handshake_then_granted",
                    answer_each({challenge_401(kOfferNtlm), challenge_401(offer_type2("WWW-Authenticate", type2)),
                                 ok_response("granted")}))
                    .creds("DOM")
                    .expect(0, "granted")
                    .requests(3)
                    .check(leg_carries(1, "Authorization", std::string("NTLM ") + kNtlmType1Prefix))
                    .check(leg_carries(2, "Authorization", std::string("NTLM ") + kNtlmType3Prefix)));
    // A bare NTLM offer after the type-3 message means that the handshake was refused. Starting
    // again with a type-1 message would repeat it without end, so the count stays at three.
    t.push_back(Row("ntlm_repeated_after_type3",
                    answer_each({challenge_401(kOfferNtlm), challenge_401(offer_type2("WWW-Authenticate", type2)),
                                 challenge_401(kOfferNtlm), challenge_401(kOfferNtlm)}))
                    .creds("DOM")
                    .expect(13, "")
                    .requests(3));
    // NTLM, its type-2 message and then Basic walk the challenge table round
    // and round without repeating a state; the peer is given up after eight.
    t.push_back(Row("challenge_kinds_cycling",
                    answer_each({challenge_401(kOfferNtlm), challenge_401(offer_type2("WWW-Authenticate", type2)),
                                 challenge_401(kOfferBasic), challenge_401(kOfferNtlm),
                                 challenge_401(offer_type2("WWW-Authenticate", type2)), challenge_401(kOfferBasic),
                                 challenge_401(kOfferNtlm), challenge_401(offer_type2("WWW-Authenticate", type2)),
                                 challenge_401(kOfferBasic), challenge_401(kOfferNtlm),
                                 challenge_401(offer_type2("WWW-Authenticate", type2)), challenge_401(kOfferBasic)}))
                    .creds("DOM")
                    .expect(13, "")
                    .requests(9)
                    .check(leg_carries(3, "Authorization", std::string("Basic ") + kBasicToken))
                    .check(leg_carries(8, "Authorization", std::string("NTLM ") + kNtlmType3Prefix)));
    // The type-1 message is answered by an offer without a type-2 token, so there is nothing to
    // build a type-3 message from. The next row sends the blank after the scheme name but still no
    // token.
    t.push_back(Row("ntlm_challenge_without_token",
                    answer_each({challenge_401(kOfferNtlm), challenge_401(kOfferNtlm), challenge_401(kOfferNtlm)}))
                    .creds("DOM")
                    .expect(13, "")
                    .requests(2));
    t.push_back(Row("ntlm_challenge_with_empty_token",
                    answer_each({challenge_401(kOfferNtlm), challenge_401("WWW-Authenticate: NTLM \r\n"),
                                 challenge_401(kOfferNtlm)}))
                    .creds("DOM")
                    .expect(13, "")
                    .requests(2));
    {
        // The longest token taken whole, and one character more.
        std::string token_999 = type2, token_1000 = type2;
        // The valid token is padded with 'A' to the wanted length. 999 characters must still lead
        // to a type-3 message; at 1000 the client may go on or refuse with 13.
        token_999.resize(999, 'A');
        token_1000.resize(1000, 'A');
        t.push_back(
            Row("ntlm_token_of_999_characters",
                answer_each({challenge_401(kOfferNtlm), challenge_401(offer_type2("WWW-Authenticate", token_999)),
                             ok_response("granted")}))
                .creds("DOM")
                .expect(0, "granted")
                .requests(3)
                .check(leg_carries(2, "Authorization", std::string("NTLM ") + kNtlmType3Prefix)));
        t.push_back(
            Row("ntlm_token_of_1000_characters",
                answer_each({challenge_401(kOfferNtlm), challenge_401(offer_type2("WWW-Authenticate", token_1000)),
                             ok_response("granted")}))
                .creds("DOM")
                .expect(0, "granted")
                .or_else(13, "")
                .at_most_requests(3));
    }
    // The zero bytes are put in after the first 20 characters. The `s` suffix is needed here too,
    // since adding the plain literal would add nothing and leave the token valid.
    t.push_back(Row("ntlm_token_with_nul_bytes",
                    answer_each({challenge_401(kOfferNtlm),
                                 challenge_401(
                                     offer_type2("WWW-Authenticate", type2.substr(0, 20) + "\0\0"s + type2.substr(20))),
                                 challenge_401(kOfferNtlm), challenge_401(kOfferNtlm)}))
                    .creds("DOM")
                    .expect(13, "")
                    .at_most_requests(3));
    t.push_back(Row("ntlm_token_of_5000_characters",
                    answer_each({challenge_401(kOfferNtlm), challenge_401(offer_type2("WWW-Authenticate", long_type2)),
                                 challenge_401(kOfferNtlm), challenge_401(kOfferNtlm)}))
                    .creds("DOM")
                    .expect(13, "")
                    .at_most_requests(3));
    // With 904 characters the token is shorter than the 999 that are accepted, so a refusal has to
    // come from its contents and not from its length.
    t.push_back(Row("ntlm_token_not_base64",
                    answer_each({challenge_401(kOfferNtlm),
                                 challenge_401(offer_type2("WWW-Authenticate", "!!!!" + std::string(900, '*'))),
                                 challenge_401(kOfferNtlm), challenge_401(kOfferNtlm)}))
                    .creds("DOM")
                    .expect(13, "")
                    .at_most_requests(3));
    // Basic is chosen although NTLM is listed first and a domain is given, so the order of the
    // offers does not decide.
    t.push_back(Row("challenge_offering_ntlm_and_basic",
                    answer_each({challenge_401(kOfferNtlm + kOfferBasic), ok_response("granted")}))
                    .creds("DOM")
                    .expect(0, "granted")
                    .requests(2)
                    .check(leg_carries(1, "Authorization", std::string("Basic ") + kBasicToken)));
    // The 50000 bytes have to be read and dropped before the next response is parsed. If some were
    // left over, they would be taken for a status line.
    t.push_back(Row("challenge_with_long_body_then_granted",
                    answer_each({challenge_401(kOfferBasic, updtest::random_bytes(50000, 16)), ok_response("granted")}))
                    .creds("")
                    .expect(0, "granted")
                    .requests(2));
    // The offer is usable, but the end of the body is unknown, and with it the place where the
    // next response begins. The client must stop here and not send the credentials. The next row
    // does the same with a broken chunk size.
    t.push_back(Row("challenge_with_bad_content_length",
                    answer_each({"HTTP/1.1 401 Unauthorized\r\n" + kOfferBasic + "Content-Length: -1\r\n\r\n",
                                 ok_response("granted")}))
                    .creds("")
                    .expect(10, "")
                    .requests(1));
    t.push_back(Row("challenge_with_malformed_chunked_body",
                    answer_each({"HTTP/1.1 401 Unauthorized\r\n" + kOfferBasic +
                                     "Transfer-Encoding: chunked\r\n\r\nxyz\r\nerror\r\n0\r\n\r\n",
                                 ok_response("granted")}))
                    .creds("")
                    .expect(10, "")
                    .requests(1));
    // The status and the field have to belong together: a 401 is answered from WWW-Authenticate
    // alone, so an offer in the proxy's field counts as none.
    t.push_back(Row("server_challenge_offered_in_proxy_field",
                    answer_each({challenge_401(kProxyOfferBasic), ok_response("granted")}))
                    .creds("")
                    .expect(13, "")
                    .requests(1));
    t.push_back(Row("challenge_offer_inside_another_name",
                    answer_each({challenge_401("X-WWW-Authenticate: Basic realm=\"x\"\r\n"), ok_response("granted")}))
                    .creds("")
                    .expect(13, "")
                    .requests(1));
    {
        // The options are filled in by hand because this row needs its own user name. The copy
        // stored in the table may still point at the text of long_user(), which is why that string
        // is static.
        Row basic("basic_with_700_character_user", answer_each({challenge_401(kOfferBasic), ok_response("granted")}));
        basic.options.user = long_user().c_str();
        basic.options.password = kPassword;
        basic.options.domain = "";
        t.push_back(basic.expect(0, "granted")
                        .or_else(5, "")
                        .or_else(13, "")
                        .at_most_requests(2)
                        .check(basic_token_whole_if_sent(long_user(), kPassword)));
        // The long name does not matter until the third request. The check there reads the name
        // back out of the type-3 message, so a shortened name fails even when the peer goes on to
        // grant the file.
        Row ntlm("ntlm_with_400_character_user",
                 answer_each({challenge_401(kOfferNtlm), challenge_401(offer_type2("WWW-Authenticate", type2)),
                              ok_response("granted")}));
        ntlm.options.user = long_ntlm_user().c_str();
        ntlm.options.password = kPassword;
        ntlm.options.domain = "DOM";
        t.push_back(ntlm.expect(0, "granted")
                        .or_else(5, "")
                        .or_else(13, "")
                        .at_most_requests(3)
                        .check(type3_names_whole_user_if_sent(long_ntlm_user())));
    }
    t.push_back(Row("challenge_offering_nothing", answer_each({challenge_401(""), challenge_401("")}))
                    .creds("")
                    .expect(13, "")
                    .requests(1));
    t.push_back(
        Row("challenge_offering_digest_only",
            answer_each({challenge_401("WWW-Authenticate: Digest realm=\"x\", nonce=\"y\"\r\n"), challenge_401("")}))
            .creds("")
            .expect(13, "")
            .requests(1));
    // The same text that works as a header line stands behind the blank line here, so it is body
    // and offers nothing.
    t.push_back(Row("challenge_offer_in_body_only",
                    answer_each({challenge_401("", "WWW-Authenticate: Basic realm=\"x\"\r\n"), ok_response("granted")}))
                    .creds("")
                    .expect(13, "")
                    .requests(1));
    t.push_back(Row("challenge_lower_case_field",
                    answer_each({challenge_401("www-authenticate:\tBasic realm=\"x\"\r\n"), ok_response("granted")}))
                    .creds("")
                    .expect(0, "granted")
                    .requests(2));
    // The chunked body has to be followed through its zero chunk and blank line, since the next
    // response starts right after them on the same connection.
    t.push_back(Row("challenge_with_chunked_body_then_granted",
                    answer_each({"HTTP/1.1 401 Unauthorized\r\n" + kOfferBasic +
                                     "Transfer-Encoding: chunked\r\n\r\n5\r\nerror\r\n0\r\n\r\n",
                                 ok_response("granted")}))
                    .creds("")
                    .expect(0, "granted")
                    .requests(2)
                    .check(leg_carries(1, "Authorization", std::string("Basic ") + kBasicToken)));
    t.push_back(Row("challenge_and_next_answer_in_one_send",
                    challenge_and_answer_in_one_send(challenge_401(kOfferBasic, "denied"), ok_response("granted")))
                    .creds("")
                    .expect(0, "granted")
                    .requests(2));
    // Ten of the 100 announced bytes arrive before the close. The challenge cannot be read to its
    // end, so the request with the credentials is not sent.
    t.push_back(Row("challenge_body_cut_by_close", challenge_then_close("HTTP/1.1 401 Unauthorized\r\n" + kOfferBasic +
                                                                        "Content-Length: 100\r\n\r\n" + "only ten b"))
                    .creds("")
                    .expect(8, "")
                    .requests(1));
    // Without a length the challenge's body may be taken as running to the close
    // (the close then cuts it: 8) or as empty (the rebuilt request then meets
    // the closed connection: 8 or 10).
    t.push_back(Row("challenge_without_length_closed",
                    challenge_then_close("HTTP/1.1 401 Unauthorized\r\n" + kOfferBasic + "\r\ndenied"))
                    .creds("")
                    .expect(8, "")
                    .or_else(10, "")
                    .requests(1));
    // The peer closes right after a complete challenge: the rebuilt request goes
    // out on a dead connection and must fail without a broken-pipe signal.
    t.push_back(Row("challenge_answered_on_closed_connection", challenge_then_close(challenge_401(kOfferBasic)))
                    .creds("")
                    .expect(10, "")
                    .or_else(8, "")
                    .at_most_requests(2));

    // ---- challenges from a proxy, and the origin behind it ----
    t.push_back(
        Row("proxy_basic_answered_then_granted", answer_each({challenge_407(kProxyOfferBasic), ok_response("granted")}))
            .proxy()
            .creds("")
            .expect(0, "granted")
            .requests(2)
            .check(leg_carries(1, "Proxy-Authorization", std::string("Basic ") + kBasicToken))
            .check(no_origin_authorization()));
    // The rule for a repeated Basic challenge holds for proxies too: one answer to a 407, then the
    // client gives up.
    t.push_back(
        Row("proxy_basic_repeated", answer_each({challenge_407(kProxyOfferBasic), challenge_407(kProxyOfferBasic),
                                                 challenge_407(kProxyOfferBasic)}))
            .proxy()
            .creds("")
            .expect(13, "")
            .requests(2));
    t.push_back(
        Row("proxy_ntlm_repeated_after_type3",
            answer_each({challenge_407(kProxyOfferNtlm), challenge_407(offer_type2("Proxy-Authenticate", type2)),
                         challenge_407(kProxyOfferNtlm), challenge_407(kProxyOfferNtlm)}))
            .proxy()
            .creds("DOM")
            .expect(13, "")
            .requests(3)
            .check(leg_carries(1, "Proxy-Authorization", std::string("NTLM ") + kNtlmType1Prefix))
            .check(leg_carries(2, "Proxy-Authorization", std::string("NTLM ") + kNtlmType3Prefix))
            .check(no_origin_authorization()));
    t.push_back(Row("proxy_basic_resent_to_ntlm_only",
                    answer_each({challenge_407(kProxyOfferNtlm), challenge_407(kProxyOfferNtlm),
                                 challenge_407(kProxyOfferNtlm), challenge_407(kProxyOfferNtlm)}))
                    .proxy()
                    .creds_no_domain()
                    .expect(13, "")
                    .at_most_requests(2));
    // The reverse of the case with a 401: a 407 is answered from Proxy-Authenticate alone, and an
    // offer in the server's field must not draw out the credentials.
    t.push_back(Row("proxy_challenge_offered_in_server_field",
                    answer_each({challenge_407(kOfferBasic), ok_response("granted")}))
                    .proxy()
                    .creds("")
                    .expect(13, "")
                    .requests(1));
    t.push_back(Row("proxy_challenge_body_cut_by_close",
                    challenge_then_close("HTTP/1.1 407 Proxy Authentication Required\r\n" + kProxyOfferBasic +
                                         "Content-Length: 100\r\n\r\nonly ten b"))
                    .proxy()
                    .creds("")
                    .expect(8, "")
                    .requests(1));
    // The credentials go to the proxy with the first request, and the 401 then comes from the
    // origin. A second request would be served "leaked", so a wrong answer would show in the code,
    // the file and the count.
    t.push_back(Row("origin_basic_behind_preemptive_proxy_basic",
                    answer_each({challenge_401(kOfferBasic), ok_response("leaked")}))
                    .proxy()
                    .creds_no_domain()
                    .expect(13, "")
                    .requests(1)
                    .check(leg_carries(0, "Proxy-Authorization", std::string("Basic ") + kBasicToken))
                    .check(no_origin_authorization()));
    // The proxy is satisfied by the second request and the origin asks next. Having just sent
    // Basic to the proxy must not lead the client to offer the same credentials to the origin.
    t.push_back(Row("origin_basic_after_proxy_basic",
                    answer_each({challenge_407(kProxyOfferBasic), challenge_401(kOfferBasic), ok_response("leaked")}))
                    .proxy()
                    .creds("")
                    .expect(13, "")
                    .requests(2)
                    .check(no_origin_authorization()));
    // Through a proxy the credentials are the proxy's: an origin's NTLM
    // challenge is refused like Basic, and no Authorization line (not even
    // the negotiate message, which names the domain and host) reaches it.
    t.push_back(Row("origin_ntlm_behind_proxy",
                    answer_each({challenge_401(kOfferNtlm), challenge_401(offer_type2("WWW-Authenticate", type2)),
                                 ok_response("leaked")}))
                    .proxy()
                    .creds("DOM")
                    .expect(13, "")
                    .requests(1)
                    .check(no_origin_authorization()));

    // ---- slow and silent peers ----
    t.push_back(Row("one_byte_per_second", answer_slowly(header_200("Content-Length: 8\r\n"), "ABCDEFGH", 1000))
                    .expect(0, "ABCDEFGH"));
    // Nothing is sent, so the transfer can end early only if the callback is still called during
    // the wait for the header. The third such call cancels, long before the peer's 30 seconds are
    // over.
    t.push_back(Row("cancel_while_peer_is_silent", silent_after("", 30000)).cancel_after(3).expect(16, ""));
    // Five of ten bytes arrive and the peer falls silent. The cancel comes once the callback
    // reports those five, and they stay in the file.
    t.push_back(Row("cancel_in_mid_body", silent_after(header_200("Content-Length: 10\r\n") + kHello, 30000))
                    .cancel_at_done(5)
                    .expect(16, kHello));
    return t;
}

// The progress callback of a row: records what it is told and cancels when
// the row asks for it.

namespace {

// Shared between run_row() and row_callback() through the context pointer. run_row() fills it by
// position, so the order of the members matters. A limit of zero switches that kind of cancel off.
struct CallbackState {
    int header_waits = 0;
    int cancel_after = 0;
    int cancel_at_done = 0;
    std::vector<std::pair<int, int>> calls;  // (done, total)
};

// The context must point to a CallbackState that outlives the transfer. The call is recorded
// before a cancel is decided, so the list includes the call that cancelled.
int row_callback(void *context, int done, int total, float, int *cancel)
{
    auto *state = static_cast<CallbackState *>(context);
    state->calls.emplace_back(done, total);
    // Calls reporting 0 of 0 are counted as waits for the header. The counter comes last in the
    // chain, so it moves only in rows with such a limit; with a limit of 3, the third of these
    // calls sets the flag, and >= sets it again on later ones.
    if (state->cancel_after > 0 && done == 0 && total == 0 && ++state->header_waits >= state->cancel_after) *cancel = 1;
    // Uses >= because several bytes can arrive together and the count may jump past the exact
    // limit.
    if (state->cancel_at_done > 0 && done >= state->cancel_at_done) *cancel = 1;
    return 0;
}

}  // namespace

// Runs one row from start to end in a directory of its own and returns what happened without
// judging it. The order matters: the old file and the peer must be ready before fetch(), and the
// requests are copied after the scripts have ended.
RunResult run_row(const Row &row)
{
    RunResult result;
    updtest::TempDir dir;
    const std::string target = dir.file("target.bin");
    // The flag tells an empty old file from none at all, which an empty `existing` could not do.
    if (row.has_existing) updtest::write_file(target, row.existing);

    // Every connection's script is counted once it has run to its end, so the
    // requests are read only when the peer has seen all the client sent.
    std::atomic<int> scripts_done{0};
    // The counter is atomic because it is raised while scripts run and read by the loop below. It
    // is declared before the peer and so destroyed after it, which keeps the captured reference
    // valid for as long as the peer exists.
    updtest::ScriptedPeer peer([&row, &scripts_done](PeerConnection &c) {
        row.script(c);
        scripts_done.fetch_add(1);
    });
    // The row is const and may be run again, so the proxy and the callback are set on a copy.
    Options options = row.options;
    std::string url = peer.url("/dir/file.bin");
    if (row.via_proxy) {
        // The peer takes the part of the proxy, and the URL names a host under the reserved .test
        // domain. The client therefore has to connect to the proxy address to get an answer.
        options.proxy = "127.0.0.1:" + std::to_string(peer.port());
        url = "http://origin.test/dir/file.bin";
    }
    CallbackState callback{0, row.cancel_after_header_waits, row.cancel_at_bytes_done, {}};
    // The callback is installed only when the row cancels or checks progress. For the other rows
    // callback.calls stays empty, which does not mean that no progress was made.
    if (row.cancel_after_header_waits > 0 || row.cancel_at_bytes_done > 0 || row.progress_check) {
        options.callback = row_callback;
        options.context = &callback;
    }

    // A steady clock is not moved by changes to the system time, so the measured duration cannot
    // jump or turn negative.
    const auto start = std::chrono::steady_clock::now();
    result.code = fetch(url, target, options);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The file is read as soon as fetch() returns, so it shows what the client left at that
    // moment, before the wait for the scripts.
    result.file = file_or_missing(target);
    // The transfer is over, so the client has closed its end and each script
    // ends promptly; one still waiting means the connection was left open.
    const auto scripts_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls every 2 ms until each accepted connection has a finished script or the deadline
    // passes. Without the deadline, a connection left open could hold the run until the script's
    // own patience ends.
    while (scripts_done.load() < peer.connections() && std::chrono::steady_clock::now() < scripts_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Both counts are returned, so the caller can see a script that was still running at the
    // deadline as scripts_done below connections.
    result.scripts_done = scripts_done.load();
    result.connections = peer.connections();
    result.requests = peer.requests();
    result.calls = callback.calls;
    return result;
}

// The code and the file have to match as a pair. For the row with the 9000-byte trailer, 10 with
// "hello" is accepted, but 10 with an empty file is not, since no listed outcome joins the two.
bool outcome_matches(const Row &row, const RunResult &r)
{
    bool matched = r.code == row.expected.code && r.file == row.expected.file;
    for (const Outcome &o : row.also_acceptable) matched = matched || (r.code == o.code && r.file == o.file);
    return matched;
}

}  // namespace hostile
