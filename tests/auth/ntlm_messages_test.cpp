// CNtlmIsa and the type-3 layout: the negotiate token, which challenge
// messages are taken, the authenticate message and its bounds.
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/ntlm_limits.h"
#include "auth/ntlm_type3.h"
#include "ntlm_oracle.h"
#include "upd/auth.h"

namespace {

using ntlmoracle::widened;

using ntlmoracle::hex;

const unsigned char kChallenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// Encode returns a count two higher than the length of the text, so n - 2 characters are kept. For
// the 124-byte message further down that leaves 168, the plain base64 length.
std::string b64(const std::string &bytes)
{
    std::vector<char> out(2 * bytes.size() + 8);
    CBase64 codec;
    const int n =
        codec.Encode(reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()), out.data());
    return std::string(out.data(), static_cast<size_t>(n - 2));
}

std::string unb64(const std::string &text)
{
    // Decoding yields fewer bytes than there are characters, so a buffer sized by the text is
    // always large enough.
    std::vector<unsigned char> out(text.size() + 1);
    CBase64 codec;
    const int n = codec.Decode(text.c_str(), static_cast<int>(text.size()), out.data());
    return std::string(reinterpret_cast<char *>(out.data()), static_cast<size_t>(n));
}

// Stores v least significant byte first, in place. The string must already reach at + 4 bytes,
// because operator[] does not extend it.
void put32(std::string &m, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) m[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A challenge message as a domain controller sends it: target name "DOM"
// at offset 48, no target information.
std::string type2_message()
{
    std::string m(48, '\0');
    // Eight bytes are copied from a seven-letter literal, so its terminating zero becomes the last
    // byte of the signature.
    memcpy(&m[0], "NTLMSSP", 8);
    m[8] = 2;
    // The target name's length, its allocated length and its offset. Six bytes are three UTF-16
    // characters, and offset 48 is where the header ends.
    m[12] = 6;
    m[14] = 6;
    m[16] = 48;
    // The flags land in memory as 05 82 81 A0 at offsets 20 to 23. The acceptance table changes
    // these bytes one at a time.
    put32(m, 20, 0xA0818205u);
    memcpy(&m[24], kChallenge, 8);
    // The target information is empty, and its offset is the end of the message: 48 + 6 = 54.
    m[44] = 54;
    // The explicit length is needed because the literal has zero bytes inside; without it the
    // string would stop after "D".
    m += std::string("D\0O\0M\0", 6);
    return m;
}

std::string challenge_of(const CNtlmIsa &isa)
{
    return hex(isa.m_Challenge, 8);
}

// The hex form of the bytes that holding_old_challenge stores. The two must be changed together.
const std::string kHeld = "a1a2a3a4a5a6a7a8";

// A new object starts with an all-zero challenge, which could not show whether a refused message
// cleared the field or left it alone. Starting from recognisable bytes makes that difference
// visible.
CNtlmIsa holding_old_challenge()
{
    CNtlmIsa isa;
    memcpy(isa.m_Challenge, "\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8", 8);
    return isa;
}

TEST(NtlmType1, FixedTokenDecodesToNegotiateMessage)
{
    CNtlmIsa isa;
    char out[64];
    // The filler exposes how far the call writes: 44 characters and the terminator fill indices 0
    // to 44, so index 45 must still be 'Z'.
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(isa.create_type1msg(out), 0);
    EXPECT_STREQ(out, "TlRMTVNTUAABAAAAB4IAoAAAAAAAAAAAAAAAAAAAAAA=");
    EXPECT_EQ(out[45], 'Z') << "45 bytes written";
    // The expected message is built independently of the token: signature, type 1 at offset 8,
    // flags at offset 12, and zeros in the remaining 16 bytes. 32 bytes encode to 44 characters,
    // the last one '='.
    std::string m(32, '\0');
    memcpy(&m[0], "NTLMSSP", 8);
    m[8] = 1;
    put32(m, 12, 0xA0008207u);
    EXPECT_EQ(unb64(out), m);

    std::string error;
    const std::vector<std::string> a = ntlmoracle::ask({std::string("type1 ") + out}, &error);
    ASSERT_EQ(a.size(), 1u) << error;
    EXPECT_EQ(a[0], "32 a0008207");
}

TEST(NtlmType2, ChallengeStartsZeroAndIsTakenFromAnAcceptedMessage)
{
    CNtlmIsa isa;
    EXPECT_EQ(challenge_of(isa), "0000000000000000");
    const std::string token = b64(type2_message());
    EXPECT_EQ(isa.read_type2msg(token.c_str(), static_cast<int>(token.size())), 0);
    EXPECT_EQ(challenge_of(isa), "0123456789abcdef");
}

// One change to the good message each, and whether it is still taken.
struct Type2Case {
    const char *name;
    size_t at;            // byte to change
    unsigned char value;  // its new value
    bool accepted;
};

// Each row starts from a fresh good message and a held challenge. The rows pin down which bytes
// decide: 8 and 9 of the type count but 10 and 11 do not, and of the target offset byte 16 counts
// while 17 and 19 do not. Target length, reserved field and target information have no influence.
TEST(NtlmType2, AcceptanceTable)
{
    const Type2Case cases[] = {
        {"signature", 3, 'X', false},
        {"signature terminator", 7, 1, false},
        {"type 3", 8, 3, false},
        {"type high byte 9", 9, 1, false},
        {"type byte 10", 10, 1, true},
        {"type byte 11", 11, 0xFF, true},
        {"target offset 56", 16, 56, false},
        {"target offset byte 17", 17, 1, true},
        {"target offset byte 19", 19, 0x80, true},
        {"target length", 12, 40, true},
        {"server instead of domain", 22, 0x82, false},  // 0xA0828205
        {"version announced", 23, 0xA2, false},         // 0xA2818205
        {"oem instead of unicode", 20, 0x06, false},
        {"reserved field", 33, 7, true},
        {"target info", 40, 9, true},
    };
    for (const Type2Case &c : cases) {
        std::string m = type2_message();
        // The byte is replaced, not combined with the old one, so a row only tests something if
        // its value differs from the good message's byte at that offset.
        m[c.at] = static_cast<char>(c.value);
        CNtlmIsa isa = holding_old_challenge();
        const std::string token = b64(m);
        EXPECT_EQ(isa.read_type2msg(token.c_str(), static_cast<int>(token.size())), c.accepted ? 0 : -1) << c.name;
        // A refusal must also leave the challenge already held untouched, so both the answer and
        // the field are checked.
        EXPECT_EQ(challenge_of(isa), c.accepted ? "0123456789abcdef" : kHeld) << c.name;
    }
}

TEST(NtlmType2, EveryFlagBitCounts)
{
    for (int bit = 0; bit < 32; bit++) {
        std::string m = type2_message();
        // XOR clears a set bit and sets a clear one, so all 32 single-bit neighbours of the
        // accepted flags are tried. Bit 17, for example, is mask 0x02 in byte 22 and turns 0x81
        // into 0x83. The flags are therefore matched as a whole value, not tested for a required
        // subset.
        m[20 + bit / 8] = static_cast<char>(m[20 + bit / 8] ^ (1 << (bit % 8)));
        CNtlmIsa isa = holding_old_challenge();
        const std::string token = b64(m);
        EXPECT_EQ(isa.read_type2msg(token.c_str(), static_cast<int>(token.size())), -1) << bit;
        EXPECT_EQ(challenge_of(isa), kHeld);
    }
}

TEST(NtlmType2, ShortMessagesAndTrailingText)
{
    struct {
        size_t bytes;
        int answer;
        const char *challenge;
    } lengths[] = {
        {23, -1, "a1a2a3a4a5a6a7a8"},
        {24, 0, "0000000000000000"},
        {28, 0, "0123456700000000"},
        {32, 0, "0123456789abcdef"},
    };
    // 24 bytes is the shortest accepted message because the flags end there. Challenge bytes that
    // the message does not reach come out as zero, not as the old held ones: 28 bytes supply four
    // of the eight, giving 01234567 followed by zeros. At 32 bytes the challenge is complete, and
    // the target name is not needed.
    for (const auto &l : lengths) {
        CNtlmIsa isa = holding_old_challenge();
        const std::string token = b64(type2_message().substr(0, l.bytes));
        EXPECT_EQ(isa.read_type2msg(token.c_str(), static_cast<int>(token.size())), l.answer) << l.bytes;
        EXPECT_EQ(challenge_of(isa), l.challenge) << l.bytes;
    }
    // The decoder stops at the first character outside the alphabet; what
    // was decoded before it is judged.
    for (const std::string tail : {" trailing words", "\r\n", "!", ",NTLM xyz"}) {
        CNtlmIsa isa;
        const std::string token = b64(type2_message()) + tail;
        EXPECT_EQ(isa.read_type2msg(token.c_str(), static_cast<int>(token.size())), 0) << tail;
        EXPECT_EQ(challenge_of(isa), "0123456789abcdef");
    }
    CNtlmIsa isa = holding_old_challenge();
    EXPECT_EQ(isa.read_type2msg("", 0), -1);
    EXPECT_EQ(isa.read_type2msg(nullptr, 0), -1);
    // Decoding stops at the first space, so only "not" counts. Three characters hold at most two
    // whole bytes, far short of the 24 needed.
    EXPECT_EQ(isa.read_type2msg("not base64 at all", 17), -1);
    EXPECT_EQ(challenge_of(isa), kHeld);
}

TEST(NtlmType2, TokensBeyondTheLimitAreRefused)
{
    // '=' is skipped by the decoder, so padding keeps the message valid.
    const std::string good = b64(type2_message());
    // The 54-byte message encodes to 72 characters with no padding of its own, so 927 '=' bring it
    // to 999, the longest accepted token. One more character is refused although the decoded
    // message would be the same.
    const std::string at_limit = good + std::string(999 - good.size(), '=');
    const std::string over = good + std::string(1000 - good.size(), '=');
    const std::string far_over = good + std::string(100000, '=');
    {
        CNtlmIsa isa;
        EXPECT_EQ(isa.read_type2msg(at_limit.c_str(), 999), 0);
        EXPECT_EQ(challenge_of(isa), "0123456789abcdef");
    }
    for (const std::string *t : {&over, &far_over}) {
        CNtlmIsa isa = holding_old_challenge();
        EXPECT_EQ(isa.read_type2msg(t->c_str(), static_cast<int>(t->size())), -1) << t->size();
        // The length argument is within the limit here, but the string behind it is not. Together
        // with the last check of this test, where a short text comes with a length of 1000, this
        // shows that both measures are limited separately.
        EXPECT_EQ(isa.read_type2msg(t->c_str(), 100), -1) << "the text itself is too long";
        EXPECT_EQ(challenge_of(isa), kHeld);
    }
    CNtlmIsa isa = holding_old_challenge();
    EXPECT_EQ(isa.read_type2msg(good.c_str(), 1000), -1) << "a length beyond the limit";
    EXPECT_EQ(challenge_of(isa), kHeld);
}

TEST(NtlmType2, ImpacketChallengeMessages)
{
    std::string error;
    const std::string target = hex(std::string("D\0O\0M\0A\0I\0N\0", 12));
    const std::vector<std::string> tokens =
        ntlmoracle::ask({"type2 a0818205 0123456789abcdef " + target,
                         "type2 a2818205 0123456789abcdef " + target,   // with NEGOTIATE_VERSION
                         "type2 a0828205 0123456789abcdef " + target},  // TARGET_TYPE_SERVER
                        &error);
    ASSERT_EQ(tokens.size(), 3u) << error;
    // In the order of the requests above. The second and third messages differ from the first only
    // in their flags, which is enough for a refusal.
    const int answers[] = {0, -1, -1};
    for (size_t i = 0; i < tokens.size(); i++) {
        CNtlmIsa isa;
        EXPECT_EQ(isa.read_type2msg(tokens[i].c_str(), static_cast<int>(tokens[i].size())), answers[i]) << tokens[i];
        EXPECT_EQ(challenge_of(isa), answers[i] == 0 ? "0123456789abcdef" : "0000000000000000");
    }
}

// The extra unit holds the terminator that convert_to_unicode writes. Callers pass
// wide(...).data() straight into a call; the temporary vector lives until the end of that full
// expression, so the pointer must not be kept beyond it.
std::vector<unsigned short> wide(const std::string &bytes)
{
    std::vector<unsigned short> w(bytes.size() + 1);
    convert_to_unicode(bytes.c_str(), w.data());
    return w;
}

uint32_t get32(const unsigned char *p)
{
    // The top byte is cast before shifting because it would otherwise be promoted to a signed int,
    // and a value such as 0xA0 in the flags would be shifted into the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

TEST(NtlmType3, LayoutOfTwoCharacterNames)
{
    std::vector<unsigned char> m(upd::kNtlmType3MaxMessage, 0xEE);
    // The two-character names take four bytes each after the 64-byte header, at 64, 68 and 72. The
    // 24-byte LM response follows at 76 and the NT response at 100, which ends the message at 124.
    const int n = upd::ntlm_type3_layout(m.data(), wide("dm").data(), wide("us").data(), "ho", "Password", kChallenge);
    ASSERT_EQ(n, 124);
    EXPECT_EQ(m[124], 0xEE) << "nothing past the message";
    EXPECT_EQ(std::string(reinterpret_cast<char *>(m.data()), 8), std::string("NTLMSSP\0", 8));
    const struct {
        size_t at;
        uint32_t length, offset;
    } buffers[] = {{12, 24, 76}, {20, 24, 100}, {28, 4, 64}, {36, 4, 68}, {44, 4, 72}, {52, 0, 124}};
    EXPECT_EQ(get32(&m[8]), 3u);
    for (const auto &b : buffers) {
        // Each descriptor holds the length twice, as used and as allocated size, followed by a
        // 32-bit offset. The last one, at 52, is the empty session key, whose offset is the
        // message end.
        EXPECT_EQ(m[b.at] | (m[b.at + 1] << 8), static_cast<int>(b.length)) << b.at;
        EXPECT_EQ(m[b.at + 2] | (m[b.at + 3] << 8), static_cast<int>(b.length)) << b.at;
        EXPECT_EQ(get32(&m[b.at + 4]), b.offset) << b.at;
    }
    EXPECT_EQ(get32(&m[60]), 0xA0808205u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&m[64]), 12), widened("dmusho"));
    EXPECT_EQ(hex(&m[76], 24), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    EXPECT_EQ(hex(&m[100], 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");

    const std::string token = b64(std::string(reinterpret_cast<char *>(m.data()), 124));
    EXPECT_EQ(token.size(), 168u);
    // 124 is 41 groups of three and one byte over, so the last of the 42 output groups ends in two
    // padding characters.
    EXPECT_EQ(token.substr(166), "==");
}

// The message parsed back by impacket carries the names as sent, and the
// responses that impacket computes for the password and the challenge.
TEST(NtlmType3, ImpacketReadsOurMessage)
{
    struct {
        std::string domain, user, host, password;
    } cases[] = {
        {"Domain", "User", "WORKSTATION", "Password"},
        {"lower.case", "someone", "host-1", "pass word 15 ch"},
        {"", "", "", ""},
        {"Caf\xe9", "J\xfcrgen", "h\xf8st", "p\xc4ss"},
        {std::string(400, 'd'), std::string(300, 'u'), std::string(100, 'h'), std::string(500, 'p')},
    };
    std::vector<std::string> requests;
    std::vector<std::string> expected;
    std::vector<std::string> challenges;
    for (const auto &c : cases) {
        unsigned char challenge[8];
        // The list still has its size from before this case is added, so that size serves as the
        // case index and gives each case its own challenge. Case 1 starts with 37 + 3 = 40, then
        // 51.
        for (int i = 0; i < 8; i++) challenge[i] = static_cast<unsigned char>(challenges.size() * 37 + i * 11 + 3);
        challenges.push_back(hex(challenge, 8));
        std::vector<unsigned char> m(upd::kNtlmType3MaxMessage);
        const int n = upd::ntlm_type3_layout(m.data(), wide(c.domain).data(), wide(c.user).data(), c.host.c_str(),
                                             c.password.c_str(), challenge);
        ASSERT_GT(n, 0);
        const std::string token = b64(std::string(reinterpret_cast<char *>(m.data()), n));
        // Three requests per case, in a fixed order: the answers for case k are at 3k (parsed
        // message), 3k + 1 (LM hash) and 3k + 2 (NT hash). The loops below depend on this.
        requests.push_back("type3 " + token);
        requests.push_back("lm " + hex(c.password));
        requests.push_back("nt " + hex(c.password));
        expected.push_back(hex(widened(c.domain)) + " " + hex(widened(c.user)) + " " + hex(widened(c.host)));
    }
    std::string error;
    std::vector<std::string> a = ntlmoracle::ask(requests, &error);
    ASSERT_EQ(a.size(), requests.size()) << error;

    // Second round: the responses impacket computes from its own hashes.
    std::vector<std::string> resp_requests;
    // Two requests per case here, so the LM response for case k is at 2k and the NT response at 2k
    // + 1.
    for (size_t k = 0; k < challenges.size(); k++) {
        resp_requests.push_back("resp " + a[3 * k + 1] + " " + challenges[k]);
        resp_requests.push_back("resp " + a[3 * k + 2] + " " + challenges[k]);
    }
    std::vector<std::string> r = ntlmoracle::ask(resp_requests, &error);
    ASSERT_EQ(r.size(), resp_requests.size()) << error;

    for (size_t k = 0; k < expected.size(); k++) {
        std::vector<std::string> f;
        size_t start = 0;
        const std::string &line = a[3 * k];
        // Splits at single spaces and keeps empty fields, since the case with empty names produces
        // adjacent separators. The comparison is <= so that an empty field at the very end of the
        // line is still collected.
        while (start <= line.size()) {
            size_t end = line.find(' ', start);
            if (end == std::string::npos) end = line.size();
            f.push_back(line.substr(start, end - start));
            start = end + 1;
        }
        ASSERT_EQ(f.size(), 9u) << line;
        EXPECT_EQ(f[0], "a0808205") << k;
        EXPECT_EQ(f[1] + " " + f[2] + " " + f[3], expected[k]) << k;
        EXPECT_EQ(f[4], r[2 * k]) << k << ": LM response";
        EXPECT_EQ(f[5], r[2 * k + 1]) << k << ": NT response";
        EXPECT_EQ(f[6], "0") << k;
        EXPECT_EQ(f[7], f[8]) << k << ": the session key points at the end";
    }
}

TEST(NtlmType3, LimitsAreRefusedWithNothingWritten)
{
    std::vector<unsigned char> m(upd::kNtlmType3MaxMessage, 0xEE);
    const std::vector<unsigned char> untouched = m;
    // D + U + H = 1952 bytes: 976 characters in all.
    EXPECT_EQ(upd::ntlm_type3_layout(m.data(), wide(std::string(476, 'd')).data(), wide(std::string(400, 'u')).data(),
                                     std::string(100, 'h').c_str(), "pw", kChallenge),
              static_cast<int>(upd::kNtlmType3MaxMessage));
    // The accepted call above filled the buffer, so it is reset before the refusals are compared
    // with it.
    m = untouched;
    const struct {
        const char *name;
        size_t d, u, h, p;
    } refused[] = {
        {"names one character over", 477, 400, 100, 2},
        {"huge domain", 100000, 0, 0, 2},
        {"huge user", 0, 100000, 0, 2},
        {"host over 511", 0, 0, 512, 2},
        {"password over 500", 1, 1, 1, 501},
    };
    // The first row has 977 characters in all, one more than fits. The host and password rows stay
    // far below that total, so they are refused by their own limits of 511 and 500.
    for (const auto &c : refused) {
        EXPECT_EQ(upd::ntlm_type3_layout(m.data(), wide(std::string(c.d, 'd')).data(),
                                         wide(std::string(c.u, 'u')).data(), std::string(c.h, 'h').c_str(),
                                         std::string(c.p, 'p').c_str(), kChallenge),
                  -1)
            << c.name;
        EXPECT_TRUE(m == untouched) << c.name;
    }
    // The longest host and the longest password are accepted together, which shows that the last
    // two refusals above are exact boundaries.
    EXPECT_GT(upd::ntlm_type3_layout(m.data(), wide("").data(), wide("").data(), std::string(511, 'h').c_str(),
                                     std::string(500, 'p').c_str(), kChallenge),
              0);
}

int failing_query(char *, size_t)
{
    errno = EPERM;
    return -1;
}

int too_long_query(char *name, size_t size)
{
    // Fills the whole buffer without a terminator, as a truncated name may be left, and reports
    // failure with an errno different from that of failing_query.
    memset(name, 'h', size);
    errno = ENAMETOOLONG;
    return -1;
}

// Reports success although no terminator fits in the buffer. The return value alone therefore does
// not prove that the name is a usable string.
int unterminated_query(char *name, size_t size)
{
    memset(name, 'h', size);
    return 0;
}

int good_query(char *name, size_t size)
{
    strncpy(name, "box.example", size);
    return 0;
}

TEST(NtlmHostName, QueryOutcomes)
{
    char name[upd::kNtlmMaxHostName + 1];
    testing::internal::CaptureStdout();
    EXPECT_EQ(upd::ntlm_host_name(name, sizeof name, good_query), 0);
    EXPECT_STREQ(name, "box.example");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // An ordinary query failure is not fatal: "exit!" is printed, the name becomes empty and the
    // result is still 0. Each capture has to be ended before the next begins, as gtest allows only
    // one on stdout at a time.
    testing::internal::CaptureStdout();
    EXPECT_EQ(upd::ntlm_host_name(name, sizeof name, failing_query), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "exit!");
    EXPECT_STREQ(name, "") << "the message carries an empty host name";

    // A name that does not fit is refused with -1 whether the query reports it or not, and nothing
    // is printed. One capture covers both calls.
    testing::internal::CaptureStdout();
    EXPECT_EQ(upd::ntlm_host_name(name, sizeof name, too_long_query), -1);
    EXPECT_EQ(upd::ntlm_host_name(name, sizeof name, unterminated_query), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
