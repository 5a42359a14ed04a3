// The exchange against scripted peers, for what no real server does on
// demand: an exact NTLM challenge, a CR CR header end, a close in mid-body,
// malformed lengths and ranges, challenges offering nothing or repeated,
// and a target file that cannot take the data.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "download/download_helpers.h"
#include "download/ntlm_reference.h"
#include "support/servers.h"

using dltest::fetch;
using dltest::ok_response;
using updtest::PeerConnection;
using updtest::ScriptedPeer;
using updtest::TempDir;

namespace {

// The value of a request's header line "name: " up to its CR LF.
std::string field(const std::string &request, const std::string &name)
{
    // The leading CR LF ties the name to the start of a line, so "Authorization" does not match
    // inside "Proxy-Authorization". The match is case-sensitive, and a missing field gives "" just
    // like an empty one.
    const size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // The 4 covers the CR LF before the name and the colon and blank after it.
    const size_t start = at + 4 + name.size();
    return request.substr(start, request.find("\r\n", start) - start);
}

// Fixed so that the reference functions can compute the same responses from the same password, and
// the client's message can be compared exactly.
const unsigned char kChallenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// An origin answering NTLM; `legs` 401s are sent before the 200 (3 makes
// the third one a repeated challenge).
void ntlm_origin(PeerConnection &c, const std::string &body, std::string *type3, bool repeat_after_type3)
{
    c.read_request();
    c.send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n");
    const std::string second = c.read_request();
    // An empty request means the client sent no second leg. The type 3 text then stays empty, and
    // the checks in the test report it.
    if (second.empty()) return;
    const std::string type2 = updtest::base64(dltest::type2_message(kChallenge));
    // The length announces 12 bytes but this send carries 11; the last one follows by itself. The
    // client has to read the body to its announced end before its type 3 message, or the stray "!"
    // would stand in front of the next status line.
    c.send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM " + type2 +
           "\r\nContent-Type: text/html\r\nContent-Length: 12\r\n\r\nnot yet, no");
    c.send("!");
    const std::string third = c.read_request();
    *type3 = field(third, "Authorization");
    // The repeated challenge carries no type 2 token: the server has rejected the answer and
    // offers to start over.
    if (repeat_after_type3)
        c.send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n");
    else
        c.send(ok_response(body));
}

TEST(ScriptedPeer, NtlmOriginHandshakeRunsThreeLegsOnOneConnection)
{
    TempDir dir;
    std::string type3;
    // The handler stores the third request's header in type3 by reference, so that string is
    // declared before the peer and outlives it.
    ScriptedPeer peer([&](PeerConnection &c) { ntlm_origin(c, "the protected body", &type3, false); });
    dltest::Options options;
    options.user = "alice";
    options.password = "Pass Word!";
    options.domain = "DOM";
    ASSERT_EQ(dltest::fetch_with(peer.url("/secret"), dir.file("t"), options), UPD_DL_OK);
    EXPECT_EQ(updtest::read_file(dir.file("t")), "the protected body");
    // NTLM authenticates the connection and not the single request, so a handshake spread over two
    // connections could not succeed with a real server.
    EXPECT_EQ(peer.connections(), 1);
    const std::vector<std::string> requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    // With a domain set, the first request must go out bare and wait for the server to name a
    // scheme.
    EXPECT_EQ(field(requests[0], "Authorization"), "");
    EXPECT_EQ(field(requests[1], "Authorization"), "NTLM TlRMTVNTUAABAAAAB4IAoAAAAAAAAAAAAAAAAAAAAAA=");

    ASSERT_EQ(type3.rfind("NTLM ", 0), 0u) << type3;
    const std::string message = updtest::unbase64(type3.substr(5));
    // The fixed header is 64 bytes long. The reads below reach up to the four bytes at offset 60,
    // so a shorter message has to stop the test here.
    ASSERT_GE(message.size(), 64u);
    // The length is passed explicitly because the signature contains a zero byte, at which a plain
    // string literal would end.
    EXPECT_EQ(message.substr(0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(dltest::get32(message, 8), 3u);
    // Each security buffer is an 8-byte descriptor in the header pointing to data further on: LM
    // response at 12, NT response at 20, domain at 28 and user at 36. The names are expected in
    // the two-byte form that widen gives.
    EXPECT_EQ(dltest::security_buffer(message, 12), dltest::lm_response("Pass Word!", kChallenge));
    EXPECT_EQ(dltest::security_buffer(message, 20), dltest::nt_response("Pass Word!", kChallenge));
    EXPECT_EQ(dltest::security_buffer(message, 28), dltest::widen("DOM"));
    EXPECT_EQ(dltest::security_buffer(message, 36), dltest::widen("alice"));
    EXPECT_EQ(dltest::get32(message, 60), 0xA0808205u);
}

TEST(ScriptedPeer, NtlmChallengeRepeatedAfterTheType3Answers13)
{
    TempDir dir;
    std::string type3;
    ScriptedPeer peer([&](PeerConnection &c) { ntlm_origin(c, "", &type3, true); });
    dltest::Options options;
    options.user = "alice";
    options.password = "pw";
    options.domain = "DOM";
    EXPECT_EQ(dltest::fetch_with(peer.url("/secret"), dir.file("t"), options), UPD_DL_AUTH);
    EXPECT_EQ(peer.connections(), 1);
    // Exactly three requests: the rejected type 3 must not start another handshake, which could
    // otherwise go round for as long as the server keeps challenging.
    EXPECT_EQ(peer.requests().size(), 3u);
}

// One response per request; the request texts are recorded by the peer.
struct Exchange {
    std::vector<std::string> responses;
    bool close_after = false;
};

// Requests and responses alternate strictly, so a response goes out only after a request has been
// read. An empty read means the client has gone, and the rest of the script is dropped.
void play(PeerConnection &c, const Exchange &e)
{
    for (const std::string &response : e.responses) {
        if (c.read_request().empty()) return;
        c.send(response);
    }
    if (e.close_after) {
        c.close();
        return;
    }
    c.wait_closed(10000);
}

struct ResponseCase {
    const char *name;
    std::vector<std::string> responses;
    int expected;
    std::string file;  // the target file's content afterwards
    // Counts answered challenges as well: 1 means the first response settled the transfer, 2 that
    // one challenge was answered with a new request.
    size_t requests;   // requests the peer read
};

void run_cases(const std::vector<ResponseCase> &cases, const dltest::Options &options = dltest::Options())
{
    for (const ResponseCase &rc : cases) {
        SCOPED_TRACE(rc.name);
        TempDir dir;
        Exchange exchange;
        exchange.responses = rc.responses;
        // The close ends bodies that have no length of their own, and turns a client that waits
        // for more data into a prompt receive error instead of a long wait.
        exchange.close_after = true;
        ScriptedPeer peer([&](PeerConnection &c) { play(c, exchange); });
        EXPECT_EQ(dltest::fetch_with(peer.url("/f"), dir.file("t"), options), rc.expected);
        // Compared inside EXPECT_TRUE with only the size printed, so a mismatch in a 20000-byte
        // body does not flood the output.
        EXPECT_TRUE(updtest::read_file(dir.file("t")) == rc.file) << updtest::read_file(dir.file("t")).size();
        EXPECT_EQ(peer.requests().size(), rc.requests);
        // Whatever the outcome, the client stays on its one connection. A silent retry on a new
        // one would show here even if its result were right.
        EXPECT_EQ(peer.connections(), 1);
    }
}

TEST(ScriptedPeer, BodiesAreDelimitedByLengthChunksOrTheClose)
{
    // Larger than the 8096 bytes a header may take, so the body cannot all have arrived in the
    // buffer that held the header.
    const std::string big(20000, 'b');
    // If the CR CR in X-Odd ended the header, the length after it would be lost and the rest of
    // the header written as body. Chunk sizes are hexadecimal, so "A" announces ten bytes. The
    // chunks of 5, 1 and 6 bytes join to the 12 of "hello, world", while the extension after the
    // semicolon and the trailer stay out of the file.
    run_cases({
        {"header ended by CR CR", {"HTTP/1.1 200 OK\rContent-Length: 5\r\rhello"}, UPD_DL_OK, "hello", 1},
        {"CR LF CR LF wins over an earlier CR CR",
         {"HTTP/1.1 200 OK\r\nX-Odd: a\r\rb\r\nContent-Length: 5\r\n\r\nhelloEXTRA"},
         UPD_DL_OK,
         "hello",
         1},
        {"empty body", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, UPD_DL_OK, "", 1},
        {"bytes past the length are not written",
         {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef"},
         UPD_DL_OK,
         "abc",
         1},
        {"field names without regard to case, value after any blanks",
         {"HTTP/1.0 200 OK\r\ncontent-length:\t   4\r\n\r\nwxyz"},
         UPD_DL_OK,
         "wxyz",
         1},
        {"the same length twice",
         {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nCONTENT-LENGTH: 2\r\n\r\nok"},
         UPD_DL_OK,
         "ok",
         1},
        {"length looked for in the header only",
         {"HTTP/1.1 200 OK\r\nX: y\r\n\r\nContent-Length: 3\r\n\r\nabc"},
         UPD_DL_OK,
         "Content-Length: 3\r\n\r\nabc",
         1},
        {"no length: read until the close",
         {"HTTP/1.1 200 OK\r\n\r\npart one, " + big},
         UPD_DL_OK,
         "part one, " + big,
         1},
        {"chunked",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n,\r\n"
          "6\r\n world\r\n0\r\nTrailer: x\r\n\r\n"},
         UPD_DL_OK,
         "hello, world",
         1},
        {"chunked with upper-case sizes and bare LF",
         {"HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\nA\nabcdefghij\n0\n\n"},
         UPD_DL_OK,
         "abcdefghij",
         1},
    });
}

TEST(ScriptedPeer, TruncatedOrMalformedBodiesAnswer10AndKeepWhatArrived)
{
    // A broken frame is noticed at different points. A bad length is refused before the body, so
    // the file stays empty; a chunk's data is written before its missing CR LF is seen, so "abc"
    // remains. Chunk size 10 is hexadecimal for 16, of which 5 bytes came. The length 4294967297
    // is 2^32 + 1 and would shrink to 1 in 32 bits, passing "a" off as the whole file. Ten to the
    // power 18 would fit 64 bits, yet its 19 digits are refused.
    run_cases({
        {"close before the length",
         {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"},
         UPD_DL_RECEIVE,
         "only this",
         1},
        {"close in mid-chunk",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n12345"},
         UPD_DL_RECEIVE,
         "12345",
         1},
        {"close before the last chunk",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
         UPD_DL_RECEIVE,
         "abc",
         1},
        {"malformed chunk size",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
         UPD_DL_RECEIVE,
         "",
         1},
        {"chunk not followed by CR LF",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n"},
         UPD_DL_RECEIVE,
         "abc",
         1},
        {"chunk size beyond 32 bits",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\nabc"},
         UPD_DL_RECEIVE,
         "",
         1},
        {"negative length", {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc"}, UPD_DL_RECEIVE, "", 1},
        // Taken whole (the body is short of it at the close) where file
        // offsets are 64-bit; refused before the body where they are 32-bit.
        {"length beyond 32 bits",
         {"HTTP/1.1 200 OK\r\nContent-Length: 4294967297\r\n\r\nabc"},
         sizeof(long) < 8 ? UPD_DL_FILE_TOO_LARGE : UPD_DL_RECEIVE,
         sizeof(long) < 8 ? "" : "abc",
         1},
        {"length of 19 digits",
         {"HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000000\r\n\r\nabc"},
         UPD_DL_RECEIVE,
         "",
         1},
        {"length with letters", {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nabc"}, UPD_DL_RECEIVE, "", 1},
        {"two different lengths",
         {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
         UPD_DL_RECEIVE,
         "",
         1},
        {"close before the header ended", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"}, UPD_DL_RECEIVE, "", 1},
        {"header longer than 8096 bytes",
         {"HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'x') + "\r\n\r\n"},
         UPD_DL_RECEIVE,
         "",
         1},
        {"status line without digits", {"HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n"}, UPD_DL_RECEIVE, "", 1},
        {"not a status line", {"garbage garbage\r\n\r\n"}, UPD_DL_RECEIVE, "", 1},
    });
}

TEST(ScriptedPeer, OtherStatusesAndBadRangesAnswer14)
{
    // The redirect is not followed: one request, and the answer is the status error. The
    // unrequested 206 is refused although its range starts at 0 and its length fits, because the
    // request had asked for the whole file.
    run_cases({
        {"302", {"HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"}, UPD_DL_STATUS, "", 1},
        // An interim response is skipped; the close then ends the wait for the real one.
        {"100 alone", {"HTTP/1.1 100 Continue\r\n\r\n"}, UPD_DL_RECEIVE, "", 1},
        {"206 to a request without Range",
         {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-2/3\r\nContent-Length: 3\r\n\r\nabc"},
         UPD_DL_STATUS,
         "",
         1},
    });
}

TEST(ScriptedPeer, PartialAnswerMustStartWhereTheRangeAsked)
{
    // The local file of 8096 + 1000 bytes resumes at 1000; a refused answer
    // leaves it as it was.
    const std::string kept(1000, 'k');
    // The last 8096 bytes differ from the kept ones, so the file shows whether it was cut at 1000.
    // An accepted answer replaces the whole tail with "abc"; a refused one leaves all 9096 bytes.
    const std::string before = kept + std::string(8096, 'z');
    struct Case {
        const char *name;
        std::string content_range;  // the whole line, or empty for none
        int expected;
        std::string file;
    } cases[] = {
        {"matching start", "Content-Range: bytes 1000-1002/1003\r\n", UPD_DL_OK, kept + "abc"},
        {"unknown total", "content-range: bytes 1000-1002/*\r\n", UPD_DL_OK, kept + "abc"},
        {"another start", "Content-Range: bytes 0-2/1003\r\n", UPD_DL_STATUS, before},
        {"missing", "", UPD_DL_STATUS, before},
        {"malformed", "Content-Range: bytes=1000-1002/1003\r\n", UPD_DL_STATUS, before},
        {"last before first", "Content-Range: bytes 1000-999/1003\r\n", UPD_DL_STATUS, before},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        updtest::write_file(dir.file("t"), before);
        ScriptedPeer peer([&](PeerConnection &pc) {
            pc.read_request();
            // The field is inserted as a complete line with its CR LF, so the empty string of the
            // "missing" case leaves a well-formed header without it.
            pc.send("HTTP/1.1 206 Partial Content\r\n" + c.content_range + "Content-Length: 3\r\n\r\nabc");
            pc.wait_closed(10000);
        });
        dltest::Recorder recorder;
        EXPECT_EQ(dltest::fetch_recorded(peer.url("/f"), dir.file("t"), &recorder, true), c.expected);
        // For refused answers this also fixes an order: the range has to be checked before the
        // file is cut back to 1000 bytes, or the overlap would already be lost.
        EXPECT_EQ(updtest::read_file(dir.file("t")), c.file);
        ASSERT_EQ(peer.requests().size(), 1u);
        EXPECT_NE(peer.requests()[0].find("\r\nRange: bytes=1000-\r\n"), std::string::npos);
        if (c.expected == UPD_DL_OK) {
            // Progress counts the kept part: 1000 bytes on disk plus 3 received. The total is 1003
            // even for the answer that gives "*", so it must also be obtainable from the start and
            // the length.
            EXPECT_EQ(recorder.calls.back().done, 1003);
            EXPECT_EQ(recorder.calls.back().total, 1003);
        }
    }
}

TEST(ScriptedPeer, ChallengesThatCannotBeAnsweredEndWith13)
{
    const std::string offer_nothing = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
    const std::string offer_other =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\nContent-Length: 0\r\n\r\n";
    const std::string offer_basic =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n";
    const std::string offer_ntlm = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n";
    const std::string proxy_basic =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: "
        "0\r\n\r\n";
    // The first two cases end after one request because the offer holds nothing the client can
    // use. In the others it answers once, and the second challenge ends the transfer instead of
    // causing a third request.
    run_cases({
        {"401 offering nothing", {offer_nothing}, UPD_DL_AUTH, "", 1},
        {"401 offering an unknown scheme", {offer_other}, UPD_DL_AUTH, "", 1},
        {"Basic challenged again", {offer_basic, offer_basic}, UPD_DL_AUTH, "", 2},
        {"NTLM without a type-2 token", {offer_ntlm, offer_ntlm}, UPD_DL_AUTH, "", 2},
        {"407 repeated after it was answered", {proxy_basic, proxy_basic}, UPD_DL_AUTH, "", 2},
    });
    // No domain is set here, in contrast to the handshake tests above. The credentials are already
    // spent when the 401 arrives, and the client must not move on to NTLM with them.
    dltest::Options basic_only;
    basic_only.user = "alice";
    basic_only.password = "pw";
    // Basic went out with the first request; the party offers NTLM only.
    run_cases({{"Basic sent again to an NTLM-only server", {offer_ntlm}, UPD_DL_AUTH, "", 1}}, basic_only);
}

TEST(ScriptedPeer, AnsweredChallengeBodyIsReadSoTheNextRequestIsAligned)
{
    // The chunked body ends with its own last chunk and blank line. Left unread, "4", "nope" and
    // the rest would be taken for the start of the next status line.
    const std::string chunked_401 =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nTransfer-Encoding: chunked\r\n\r\n"
        "4\r\nnope\r\n0\r\n\r\n";
    const std::string length_401 =
        "HTTP/1.1 401 Unauthorized\r\nwww-authenticate:Basic realm=\"r\"\r\nContent-Length: 4\r\n\r\nnope";
    // Without a length, what came with the header is its body.
    const std::string unframed_401 =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n\r\n<html>denied</html>";
    dltest::Options options;
    options.user = "alice";
    options.password = "pw";
    // An empty domain, not null: the first request goes out without credentials, so the challenge
    // and its body really occur.
    options.domain = "";
    // The peer sends the 200 only after reading a second request. In the case without a length, a
    // client that read the body until the close would therefore wait for a peer that is itself
    // waiting.
    run_cases(
        {
            {"chunked challenge body", {chunked_401, ok_response("in")}, UPD_DL_OK, "in", 2},
            {"challenge body with a length", {length_401, ok_response("in")}, UPD_DL_OK, "in", 2},
            {"challenge body without a length", {unframed_401, ok_response("in")}, UPD_DL_OK, "in", 2},
        },
        options);
}

TEST(ScriptedPeer, ResponseFollowingAChallengeInTheSameSendIsKept)
{
    const std::string chunked_401 =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nTransfer-Encoding: chunked\r\n\r\n"
        "4\r\nnope\r\n0\r\n\r\n";
    const std::string length_401 =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 6\r\n\r\ndenied";
    for (const std::string &challenge : {chunked_401, length_401}) {
        SCOPED_TRACE(challenge);
        TempDir dir;
        std::string second;
        // Set after second has been stored, so once the test sees true, the text is complete and
        // can be read from this thread.
        std::atomic<bool> read_second{false};
        {
            // The answer arrives before the rebuilt request is read.
            ScriptedPeer peer([&](PeerConnection &c) {
                c.read_request();
                // Challenge and final response leave in one send, so one read of the client may
                // return both. What lies behind the challenge's body belongs to the next response
                // and has to be kept; thrown away, the client would wait for a 200 that never
                // comes again.
                c.send(challenge + ok_response("granted"));
                // The answer is sent although the 200 may already be buffered. It is recorded to
                // show that the request was rebuilt with credentials and not skipped.
                second = c.read_request();
                read_second = true;
                c.wait_closed(10000);
            });
            dltest::Options options;
            options.user = "user";
            options.password = "pass";
            options.domain = "";
            EXPECT_EQ(dltest::fetch_with(peer.url("/f"), dir.file("t"), options), UPD_DL_OK);
            EXPECT_EQ(peer.connections(), 1);
            // Stopping the peer would cut its read short.
            for (int i = 0; i < 1000 && !read_second; ++i) usleep(10000);
        }
        EXPECT_EQ(updtest::read_file(dir.file("t")), "granted");
        EXPECT_EQ(field(second, "Authorization"), "Basic dXNlcjpwYXNz");
    }
}

TEST(ScriptedPeer, PeerClosingAfterItsChallengeGetsNoSecondConnection)
{
    struct Case {
        const char *name;
        std::string response;
        // The value -1 stands for either of two answers, see the check below.
        int expected;
    } cases[] = {
        // The close is seen while the challenge's body is read.
        {"close in the challenge body",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\nContent-Length: 50\r\n\r\nshort", UPD_DL_SEND},
        // The challenge is complete; the close comes before the answer.
        {"close after a complete challenge",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ScriptedPeer peer([&](PeerConnection &pc) {
            pc.read_request();
            pc.send(c.response);
            pc.close();
        });
        // In the first case 5 of 50 announced bytes arrive. The challenge cannot be read to its
        // end, so no second request can follow on this connection, and the answer is the send
        // error, not the receive error.
        const int answer = fetch(peer.url("/f"), dir.file("t"));
        if (c.expected >= 0) {
            EXPECT_EQ(answer, c.expected);
        } else {
            // Timing decides here: the close may be noticed while the second request is sent, or
            // only when its response is read.
            EXPECT_TRUE(answer == UPD_DL_SEND || answer == UPD_DL_RECEIVE) << answer;
        }
        EXPECT_EQ(peer.connections(), 1);
    }
}

TEST(ScriptedPeer, RequestsGoOutByteForByteWithBothAuthorizationLines)
{
    TempDir dir;
    // The client is set up without a proxy, yet the peer demands proxy credentials. That is the
    // way to get both authorization lines into one request.
    ScriptedPeer peer([&](PeerConnection &c) {
        c.read_request();
        c.send(
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
            "Content-Length: 0\r\n\r\n");
        c.read_request();
        c.send(ok_response("done"));
        c.wait_closed(10000);
    });
    // A file of 8096 + 7 bytes resumes at 7, the start both expected requests ask for.
    updtest::write_file(dir.file("t"), std::string(8096 + 7, 'r'));
    dltest::Options options;
    options.user = "bob";
    options.password = "pw";
    options.resume = true;
    ASSERT_EQ(dltest::fetch_with(peer.url("/dir/file.gz"), dir.file("t"), options), UPD_DL_OK);
    // The port belongs in the Host line because it is not 80.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n";
    const std::string first = "GET /dir/file.gz HTTP/1.1\r\n" + host +
                              "Connection: Keep-Alive\r\nRange: bytes=7-\r\nAuthorization: Basic Ym9iOnB3\r\n\r\n";
    // The rebuilt request repeats the first one, range and Authorization included, and appends the
    // proxy line last. A 407 must not make the client drop what the server already needs.
    const std::string second = "GET /dir/file.gz HTTP/1.1\r\n" + host +
                               "Connection: Keep-Alive\r\nRange: bytes=7-\r\nAuthorization: Basic Ym9iOnB3\r\n"
                               "Proxy-Authorization: Basic Ym9iOnB3\r\n\r\n";
    ASSERT_EQ(peer.requests().size(), 2u);
    EXPECT_EQ(peer.requests()[0], first);
    EXPECT_EQ(peer.requests()[1], second);
    // A 200 to the resumed request restarted the file.
    EXPECT_EQ(updtest::read_file(dir.file("t")), "done");
}

TEST(ScriptedPeer, ServerBasicChallengeThroughAProxyIsNotAnsweredWithProxyCredentials)
{
    TempDir dir;
    // The peer plays the proxy: it asks for proxy credentials, then relays
    // an origin's Basic challenge.
    ScriptedPeer peer([&](PeerConnection &c) {
        c.read_request();
        c.send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"origin\"\r\nContent-Length: 0\r\n\r\n");
        c.wait_closed(10000);
    });
    // The peer's own address is given as the proxy, so the origin's name is never looked up by the
    // client; it appears only in the request text.
    const std::string proxy = "127.0.0.1:" + std::to_string(peer.port());
    // With null the credentials go out at once as Proxy-Authorization, with "" nothing is sent
    // ahead. Both ways must end at the origin's 401. The cast gives the two list elements one
    // common type.
    for (const char *domain : {static_cast<const char *>(nullptr), ""}) {
        dltest::Options options;
        options.proxy = proxy.c_str();
        options.user = "alice";
        options.password = "proxy-secret";
        options.domain = domain;
        EXPECT_EQ(dltest::fetch_with("http://origin.example/f", dir.file("t"), options), UPD_DL_AUTH);
    }
    // The requests of both transfers are checked. A Proxy-Authorization line does not disturb
    // this, since field matches whole names from the start of a line.
    for (const std::string &request : peer.requests()) EXPECT_EQ(field(request, "Authorization"), "") << request;
}

TEST(ScriptedPeer, StatusLineArrivingInPiecesIsWaitedFor)
{
    TempDir dir;
    ScriptedPeer peer([&](PeerConnection &c) {
        c.read_request();
        // The cuts fall inside the version and inside the status code: "HTTP/1", ".1 2", "00 OK".
        // A client judging the first piece alone would find no status line, and after the second
        // it would read the status as 2.
        c.send("HTTP/1");
        usleep(100000);
        c.send(".1 2");
        usleep(100000);
        c.send_slowly("00 OK\r\nContent-Length: 4\r\n\r\nslow", 2);
        c.wait_closed(10000);
    });
    ASSERT_EQ(fetch(peer.url("/f"), dir.file("t")), UPD_DL_OK);
    EXPECT_EQ(updtest::read_file(dir.file("t")), "slow");
}

TEST(ScriptedPeer, FailedWriteOfTheTargetAnswers12)
{
    TempDir dir;
    // Long enough that the refusal comes while the body is still arriving.
    const std::string body(1024 * 1024, 'w');
    ScriptedPeer peer([&](PeerConnection &c) {
        c.read_request();
        c.send(ok_response(body));
        c.wait_closed(10000);
    });
    // A file size limit makes the file system refuse the writes.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous = {};
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit old_limit = {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered; the hard one stays, so an unprivileged process can raise the
    // limit back afterwards.
    small.rlim_cur = 10000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The answer is kept and judged after the restoration. The limit holds for the whole process,
    // so until then it could also hit files the test program itself writes.
    const int answer = fetch(peer.url("/f"), dir.file("t"));
    // The limit goes back before the signal's old handling, so there is no moment in which a large
    // write could kill the process.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_EQ(answer, UPD_DL_WRITE);
    // What fitted under the limit may stay in the file, so the size is bounded and not compared
    // with an exact value.
    EXPECT_LE(updtest::read_file(dir.file("t")).size(), 10000u);
}

TEST(ScriptedPeer, SendingOnAConnectionThePeerClosedAnswers8WithoutSignal)
{
    TempDir dir;
    int pair[2];
    // A socket pair with one end closed makes the first send fail for certain. Over TCP the first
    // send after the peer's close can still succeed.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    CDownloadManager manager("http://s/x", dir.file("t").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             0);
    ASSERT_EQ(manager.CreateRequest(), UPD_DL_OK);
    // From here the manager is responsible for the descriptor, which is why the test does not
    // close pair[0] itself.
    manager.m_nSocket = pair[0];
    // Without MSG_NOSIGNAL this would end the test process by SIGPIPE.
    EXPECT_EQ(manager.SendRequest(), UPD_DL_SEND);
    // After the failure the manager must no longer hold the descriptor number, which the system
    // may soon give to something else.
    EXPECT_EQ(manager.m_nSocket, -1);
}

TEST(ScriptedPeer, DescriptorsAbove1024AreWaitedFor)
{
    TempDir dir;
    struct rlimit limit = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The loop below needs descriptors up to 1100, and the sockets of the peer and the client come
    // on top, hence 1200 as the minimum. The soft limit can be raised no further than the hard
    // one.
    if (limit.rlim_cur < 1200) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max < 2048 ? limit.rlim_max : 2048;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
        ASSERT_GE(raised.rlim_cur, 1200u) << "the descriptor limit cannot be raised";
    }
    std::vector<int> held;
    // dup returns the lowest free number, so filling the table up to at least 1100 pushes the
    // sockets opened afterwards above it. A select set holds descriptors below 1024, so waiting
    // with one would touch memory outside the set.
    while (held.empty() || held.back() < 1100) {
        const int fd = dup(STDERR_FILENO);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    const std::string body = "from a high descriptor";
    {
        ScriptedPeer peer([&](PeerConnection &c) {
            c.read_request();
            // With the data already there the client might read at once; the pause forces it into
            // the wait that is being tested.
            usleep(200000);  // the client waits before the data arrives
            c.send(ok_response(body));
            c.wait_closed(10000);
        });
        EXPECT_EQ(fetch(peer.url("/f"), dir.file("t")), UPD_DL_OK);
    }
    for (int fd : held) close(fd);
    EXPECT_EQ(updtest::read_file(dir.file("t")), body);
}

}  // namespace

namespace {

TEST(ScriptedPeer, ProxyNtlmHandshakeRunsAndTheOriginsChallengeIsRefused)
{
    TempDir dir;
    const std::string type2 = updtest::base64(dltest::type2_message(kChallenge));
    ScriptedPeer peer([&](PeerConnection &c) {
        // The first two reads are the bare request and the type 1 message. The third request
        // carries the type 3 message, and here the proxy accepts it and relays the origin's
        // answer.
        c.read_request();
        c.send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n");
        c.read_request();
        c.send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " + type2 +
               "\r\nContent-Length: 0\r\n\r\n");
        c.read_request();
        // The origin offers both; through a proxy neither is answered.
        c.send(
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"o\"\r\nWWW-Authenticate: NTLM\r\n"
            "Content-Length: 0\r\n\r\n");
        c.wait_closed(10000);
    });
    const std::string proxy = "127.0.0.1:" + std::to_string(peer.port());
    dltest::Options options;
    options.proxy = proxy.c_str();
    options.user = "alice";
    options.password = "pw";
    options.domain = "DOM";
    ASSERT_EQ(dltest::fetch_with("http://origin.example/f", dir.file("t"), options), UPD_DL_AUTH);
    EXPECT_EQ(peer.connections(), 1);
    const std::vector<std::string> r = peer.requests();
    // There is no fourth request: once the proxy is satisfied, the origin's 401 ends the transfer,
    // although the same user and password are at hand.
    ASSERT_EQ(r.size(), 3u);
    const std::string type1 = "NTLM TlRMTVNTUAABAAAAB4IAoAAAAAAAAAAAAAAAAAAAAAA=";
    EXPECT_EQ(field(r[0], "Proxy-Authorization"), "");
    EXPECT_EQ(field(r[1], "Proxy-Authorization"), type1);
    const std::string proxy_type3 = field(r[2], "Proxy-Authorization");
    ASSERT_EQ(proxy_type3.rfind("NTLM ", 0), 0u);
    const std::string message = updtest::unbase64(proxy_type3.substr(5));
    // The proxy's handshake uses the same computation as a server's, so the NT response is found
    // at the same offset and compared with the reference for this password and challenge.
    EXPECT_EQ(dltest::security_buffer(message, 20), dltest::nt_response("pw", kChallenge));
    for (const std::string &request : r) {
        EXPECT_EQ(field(request, "Authorization"), "") << request;
        // The search covers the whole request, so it also rules out a Basic token sent to the
        // proxy, which had offered NTLM alone.
        EXPECT_EQ(request.find("Basic"), std::string::npos) << request;
    }
}

TEST(ScriptedPeer, ServerOfferingBasicAndNtlmIsAnsweredWithBasic)
{
    TempDir dir;
    ScriptedPeer peer([&](PeerConnection &c) {
        c.read_request();
        // NTLM is listed first and a domain is set below, so neither the order of the lines nor
        // the domain may steer the choice away from Basic.
        c.send(
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\nWWW-Authenticate: Basic realm=\"o\"\r\n"
            "Content-Length: 0\r\n\r\n");
        c.read_request();
        c.send(ok_response("basic it is"));
        c.wait_closed(10000);
    });
    dltest::Options options;
    options.user = "alice";
    options.password = "pw";
    options.domain = "DOM";
    ASSERT_EQ(dltest::fetch_with(peer.url("/f"), dir.file("t"), options), UPD_DL_OK);
    ASSERT_EQ(peer.requests().size(), 2u);
    EXPECT_EQ(field(peer.requests()[1], "Authorization"), "Basic YWxpY2U6cHc=");
}

}  // namespace

namespace {

TEST(ScriptedPeer, HostWithoutStandardInputLeaksNoSocket)
{
    TempDir dir;
    // Keeps the real standard input open under another number, so that it can be put back at the
    // end.
    const int saved = dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    int answers[2] = {-1, -1};
    {
        ScriptedPeer peer([&](PeerConnection &c) {
            c.read_request();
            c.send(ok_response("x"));
            c.wait_closed(10000);
        });
        // Closed after the peer has been set up, so that its listening socket does not take number
        // 0 and the client's socket can get it.
        close(STDIN_FILENO);
        // The transfer's socket would be the lowest free descriptor, 0.
        answers[0] = fetch(peer.url("/f"), dir.file("missing/t"));
        // The first transfer cannot open its target because the directory is missing; this one
        // succeeds. Between them they cover the failing and the normal way out, both of which must
        // close a socket numbered 0. Code that took 0 for "no socket" would leave it open.
        answers[1] = fetch(peer.url("/f"), dir.file("t"));
    }
    // Looked at after the peer has gone and before standard input is restored: in between, an open
    // descriptor 0 can only be one left behind.
    const bool zero_open = fcntl(STDIN_FILENO, F_GETFD) != -1;
    dup2(saved, STDIN_FILENO);
    close(saved);
    // The checks wait until standard input is back, so a failure among them cannot leave the
    // following tests without it.
    EXPECT_EQ(answers[0], UPD_DL_FILE_NOT_OPEN);
    EXPECT_EQ(answers[1], UPD_DL_OK);
    EXPECT_FALSE(zero_open);
}

}  // namespace
