// CAuthenticate: Basic and NTLM header values, the handshake state and the
// output capacity that every operation honours.
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ntlm_oracle.h"
#include "upd/auth.h"

namespace {

using ntlmoracle::widened;

using ntlmoracle::hex;

// The token has 44 characters, so 45 bytes hold it with its NUL and 44 do not; the type-1 test
// uses exactly these two capacities.
const char kType1[] = "TlRMTVNTUAABAAAAB4IAoAAAAAAAAAAAAAAAAAAAAAA=";

// An output buffer with canaries: capacity bytes for the operation, then
// guard bytes that must never change.
class Output {
public:
    // The capacity may be zero or negative. For -5 the size_t sum wraps round to 59, so the buffer
    // still exists and data() is a real pointer, while the operation is told -5.
    explicit Output(int capacity) : capacity_(capacity), bytes_(static_cast<size_t>(capacity) + 64, 'Z') {}
    char *data() { return bytes_.data(); }
    int capacity() const { return capacity_; }
    // Use it after an operation that succeeded: the fill is 'Z' throughout, so the NUL that ends
    // this string has to come from the operation.
    std::string text() const { return std::string(bytes_.data()); }
    bool untouched() const { return bytes_ == std::vector<char>(bytes_.size(), 'Z'); }
    bool guard_intact() const
    {
        // Starts at the first byte past the capacity. A negative capacity becomes a huge index and
        // the loop checks nothing, so those cases rely on untouched().
        for (size_t i = static_cast<size_t>(capacity_); i < bytes_.size(); i++)
            if (bytes_[i] != 'Z') return false;
        return true;
    }

private:
    int capacity_;
    std::vector<char> bytes_;
};

// Makes one token with a fresh object and returns it, or "<refused>", which cannot be mistaken for
// a token because '<' is not in the Base64 alphabet. A caller that wants the return code as well
// passes answer.
std::string basic(const char *user, const char *password, int capacity = 1000, int *answer = nullptr)
{
    CAuthenticate auth(user, password, "ignored");
    Output out(capacity);
    const int r = auth.GetBasicAuth(out.data(), out.capacity());
    EXPECT_TRUE(out.guard_intact());
    if (answer) *answer = r;
    if (r != 0) {
        EXPECT_TRUE(out.untouched()) << "a refused token writes nothing";
        return "<refused>";
    }
    EXPECT_EQ(auth.m_pNtlmIsa, nullptr) << "Basic leaves the NTLM state alone";
    return out.text();
}

TEST(BasicAuth, Tokens)
{
    EXPECT_EQ(basic("Aladdin", "open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // With both parts empty the text is the lone colon, one byte, hence two padding characters.
    // Null parts must give the same token as empty ones.
    EXPECT_EQ(basic("", ""), "Og==");
    EXPECT_EQ(basic(nullptr, nullptr), "Og==");
    EXPECT_EQ(basic("user", ""), "dXNlcjo=");
    EXPECT_EQ(basic("user", nullptr), "dXNlcjo=");
    EXPECT_EQ(basic(nullptr, "pw"), "OnB3");
    // The byte 0xE9 is encoded as it stands, with no conversion to UTF-8, and a colon inside the
    // password is kept: 12 bytes give 16 characters without padding.
    EXPECT_EQ(basic("dom\\us\xe9r", "p:w"), "ZG9tXHVz6XI6cDp3");
}

TEST(BasicAuth, CapacityAndLengthLimits)
{
    int answer = 1;
    // "Aladdin:open sesame" is 19 bytes and makes 28 characters; with the NUL that needs exactly
    // 29, so 28 is the largest capacity refused.
    EXPECT_EQ(basic("Aladdin", "open sesame", 29, &answer), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(basic("Aladdin", "open sesame", 28, &answer), "<refused>");
    EXPECT_EQ(answer, -1);
    EXPECT_EQ(basic("Aladdin", "open sesame", 0, &answer), "<refused>");
    EXPECT_EQ(basic("Aladdin", "open sesame", -5, &answer), "<refused>");

    // In the exchange's 1000-byte buffer: 747 bytes of text give 996
    // characters; 748 give 1000, which leave no room for the NUL.
    const std::string u(400, 'u');
    EXPECT_EQ(basic(u.c_str(), std::string(346, 'p').c_str(), 1000).size(), 996u);
    EXPECT_EQ(basic(u.c_str(), std::string(347, 'p').c_str(), 1000, &answer), "<refused>");
    // The whole text may have 999 bytes, whatever the capacity.
    EXPECT_EQ(basic(u.c_str(), std::string(598, 'p').c_str(), 4000).size(), 1332u);
    // 400 + 1 + 599 is 1000 bytes, one over the limit. The token would take 1336 characters, far
    // below 4000, so the refusal cannot come from the capacity.
    EXPECT_EQ(basic(u.c_str(), std::string(599, 'p').c_str(), 4000, &answer), "<refused>");
    EXPECT_EQ(basic(std::string(100000, 'u').c_str(), "", 1 << 20, &answer), "<refused>");

    CAuthenticate auth("a", "b", nullptr);
    EXPECT_EQ(auth.GetBasicAuth(nullptr, 100), -1);
}

TEST(NtlmAuth, Type1TokenAndState)
{
    CAuthenticate auth("user", "pw", "dom");
    Output out(45);
    EXPECT_EQ(auth.GetNtlmIsaSendMsg1(out.data(), out.capacity()), 0);
    EXPECT_EQ(out.text(), kType1);
    // Kept for the comparison below: a second type-1 call must reuse this object, because the
    // challenge read from the server is stored in it.
    CNtlmIsa *state = auth.m_pNtlmIsa;
    ASSERT_NE(state, nullptr);
    Output again(100);
    EXPECT_EQ(auth.GetNtlmIsaSendMsg1(again.data(), again.capacity()), 0);
    EXPECT_EQ(again.text(), kType1);
    EXPECT_EQ(auth.m_pNtlmIsa, state) << "one state for the object's life";

    Output small(44);
    EXPECT_EQ(auth.GetNtlmIsaSendMsg1(small.data(), small.capacity()), -1);
    EXPECT_TRUE(small.untouched());
}

TEST(NtlmAuth, Type3NeedsState)
{
    CAuthenticate auth("user", "pw", "dom");
    Output out(1000);
    // No type-1 or type-2 step has run on this object, so there is no state yet, and the call must
    // fail without creating one.
    EXPECT_EQ(auth.GetNtlmIsaSendMsg3(out.data(), out.capacity()), -1);
    EXPECT_TRUE(out.untouched());
    EXPECT_EQ(auth.m_pNtlmIsa, nullptr);

    // A rejected challenge still creates the state; the type-3 token then
    // answers the zero challenge.
    EXPECT_EQ(auth.ReadNtlmIsaRecvMsg2("garbage", 7), -1);
    ASSERT_NE(auth.m_pNtlmIsa, nullptr);
    EXPECT_EQ(hex(auth.m_pNtlmIsa->m_Challenge, 8), "0000000000000000");
    testing::internal::CaptureStdout();
    EXPECT_EQ(auth.GetNtlmIsaSendMsg3(out.data(), out.capacity()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the library prints nothing";
    EXPECT_GT(out.text().size(), 100u);
}

std::string local_host_name()
{
    // gethostname may leave out the NUL when it cuts a name; the zeroed array and a size one short
    // keep the last byte zero.
    char name[512] = {0};
    EXPECT_EQ(gethostname(name, sizeof name - 1), 0);
    return name;
}

// Splits at each single space and keeps empty words, so an empty field does not shift the ones
// after it: "a  b" gives "a", "" and "b".
std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos) end = line.size();
        out.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The whole handshake against impacket: its challenge message is taken, and
// it reads our authenticate message back into the names and responses.
TEST(NtlmAuth, HandshakeWithImpacket)
{
    const std::string domain = "Domain", user = "user.name", password = "Secret\xc9-long-password";
    std::string error;
    // Answers come back in request order: two challenge messages with different challenges, then
    // the LM and NT values for the password, which the resp requests further down pass back in.
    const std::vector<std::string> type2 = ntlmoracle::ask({"type2 a0818205 f00dbabe12345678 " + hex(widened("TARGET")),
                                                            "type2 a0818205 0123456789abcdef " + hex(widened("TARGET")),
                                                            "lm " + hex(password), "nt " + hex(password)},
                                                           &error);
    ASSERT_EQ(type2.size(), 4u) << error;

    CAuthenticate auth(user.c_str(), password.c_str(), domain.c_str());
    Output t1(1000);
    ASSERT_EQ(auth.GetNtlmIsaSendMsg1(t1.data(), t1.capacity()), 0);
    ASSERT_EQ(auth.ReadNtlmIsaRecvMsg2(type2[0].c_str(), static_cast<int>(type2[0].size())), 0);
    Output first(1000);
    ASSERT_EQ(auth.GetNtlmIsaSendMsg3(first.data(), first.capacity()), 0);
    Output repeat(1000);
    ASSERT_EQ(auth.GetNtlmIsaSendMsg3(repeat.data(), repeat.capacity()), 0);
    EXPECT_EQ(first.text(), repeat.text()) << "the challenge stays after use";

    // A rejected message keeps the challenge; an accepted one replaces it.
    const std::string too_long = type2[1] + std::string(1000, '=');
    EXPECT_EQ(auth.ReadNtlmIsaRecvMsg2(too_long.c_str(), static_cast<int>(too_long.size())), -1);
    Output kept(1000);
    ASSERT_EQ(auth.GetNtlmIsaSendMsg3(kept.data(), kept.capacity()), 0);
    EXPECT_EQ(kept.text(), first.text());
    ASSERT_EQ(auth.ReadNtlmIsaRecvMsg2(type2[1].c_str(), static_cast<int>(type2[1].size())), 0);
    Output second(1000);
    ASSERT_EQ(auth.GetNtlmIsaSendMsg3(second.data(), second.capacity()), 0);
    EXPECT_NE(second.text(), first.text());

    const std::string host = local_host_name();
    // Answers 0 and 1 are the parsed messages, 2 and 3 the LM and NT responses to the first
    // challenge, 4 and 5 those to the second; 2 + 2 * k and 3 + 2 * k pick the matching pair.
    const std::vector<std::string> parsed =
        ntlmoracle::ask({"type3 " + first.text(), "type3 " + second.text(), "resp " + type2[2] + " f00dbabe12345678",
                         "resp " + type2[3] + " f00dbabe12345678", "resp " + type2[2] + " 0123456789abcdef",
                         "resp " + type2[3] + " 0123456789abcdef"},
                        &error);
    ASSERT_EQ(parsed.size(), 6u) << error;
    for (int k = 0; k < 2; k++) {
        const std::vector<std::string> f = words(parsed[k]);
        ASSERT_EQ(f.size(), 9u) << parsed[k];
        EXPECT_EQ(f[0], "a0808205");
        EXPECT_EQ(f[1], hex(widened(domain))) << "sent as given, not upper-cased";
        EXPECT_EQ(f[2], hex(widened(user)));
        EXPECT_EQ(f[3], hex(widened(host)));
        EXPECT_EQ(f[4], parsed[2 + 2 * k]) << "LM response";
        EXPECT_EQ(f[5], parsed[3 + 2 * k]) << "NT response";
        EXPECT_EQ(f[7], f[8]);
        // 112 bytes do not depend on the names, and each name character adds two. "Domain" and
        // "user.name" add 2 * (6 + 9) = 30, the host name the rest.
        EXPECT_EQ(std::stoul(f[8]), 112 + 2 * (domain.size() + user.size() + host.size()));
    }
    for (const Output *o : {&t1, &first, &second}) EXPECT_EQ(o->text().find_first_of("\r\n"), std::string::npos);
}

TEST(NtlmAuth, Type3CapacityAndNameLimits)
{
    const std::string host = local_host_name();
    CAuthenticate auth("user", "pw", "dom");
    ASSERT_EQ(auth.ReadNtlmIsaRecvMsg2("x", 1), -1);
    Output big(5000);
    ASSERT_EQ(auth.GetNtlmIsaSendMsg3(big.data(), big.capacity()), 0);
    const std::string token = big.text();
    // The host name differs between machines, so the size is computed. A five-letter host gives
    // 112 + 2 * 12 = 136 bytes, which encode to 184 characters.
    const size_t message = 112 + 2 * (3 + 4 + host.size());
    EXPECT_EQ(token.size(), (message + 2) / 3 * 4);

    Output exact(static_cast<int>(token.size() + 1));
    EXPECT_EQ(auth.GetNtlmIsaSendMsg3(exact.data(), exact.capacity()), 0);
    EXPECT_EQ(exact.text(), token);
    EXPECT_TRUE(exact.guard_intact());
    Output short_by_one(static_cast<int>(token.size()));
    EXPECT_EQ(auth.GetNtlmIsaSendMsg3(short_by_one.data(), short_by_one.capacity()), -1);
    EXPECT_TRUE(short_by_one.untouched());

    // Names that overflow the exchange's 1000-byte buffer but not the message.
    const std::string domain(400, 'd');
    CAuthenticate wide_names("user", "pw", domain.c_str());
    // "x" is rejected, but the call leaves behind the state that the type-3 step needs, so no
    // oracle is required here.
    ASSERT_EQ(wide_names.ReadNtlmIsaRecvMsg2("x", 1), -1);
    // Even without a host name the message has 112 + 2 * (400 + 4) = 920 bytes, or 1228
    // characters, so 1000 cannot hold the token.
    Output thousand(1000);
    EXPECT_EQ(wide_names.GetNtlmIsaSendMsg3(thousand.data(), thousand.capacity()), -1);
    EXPECT_TRUE(thousand.untouched());
    Output roomy(5000);
    EXPECT_EQ(wide_names.GetNtlmIsaSendMsg3(roomy.data(), roomy.capacity()), 0);
    EXPECT_TRUE(roomy.guard_intact());

    // Beyond what the message takes, whatever the capacity.
    const std::string huge(2000, 'u');
    // The password's length does not show in the message size, so the refusal at 501 characters is
    // a limit on the password itself.
    const std::string long_password(501, 'p');
    CAuthenticate huge_user(huge.c_str(), "pw", "dom");
    CAuthenticate huge_password("user", long_password.c_str(), "dom");
    for (CAuthenticate *a : {&huge_user, &huge_password}) {
        ASSERT_EQ(a->ReadNtlmIsaRecvMsg2("x", 1), -1);
        Output out(1 << 16);
        EXPECT_EQ(a->GetNtlmIsaSendMsg3(out.data(), out.capacity()), -1);
        EXPECT_TRUE(out.untouched());
    }
    Output none(100);
    EXPECT_EQ(auth.GetNtlmIsaSendMsg3(nullptr, 5000), -1);
    EXPECT_EQ(auth.GetNtlmIsaSendMsg3(none.data(), 0), -1);
    EXPECT_TRUE(none.untouched());
}

TEST(NtlmAuth, NullCredentialsAreEmpty)
{
    // A fixed challenge message keeps this test independent of the oracle. Both objects read the
    // same one, so the difference left between them is null against empty.
    const char *challenge =
        "TlRMTVNTUAACAAAABgAGADAAAAAFgoGgASNFZ4mrze8AAAAAAAAAAA4ADgA2AAAARABPAE0ABAAGAEQATwBNAAAAAAA=";
    CAuthenticate nulls(nullptr, nullptr, nullptr);
    CAuthenticate empties("", "", "");
    ASSERT_EQ(nulls.ReadNtlmIsaRecvMsg2(challenge, static_cast<int>(strlen(challenge))), 0);
    ASSERT_EQ(empties.ReadNtlmIsaRecvMsg2(challenge, static_cast<int>(strlen(challenge))), 0);
    Output a(1000), b(1000);
    ASSERT_EQ(nulls.GetNtlmIsaSendMsg3(a.data(), a.capacity()), 0);
    ASSERT_EQ(empties.GetNtlmIsaSendMsg3(b.data(), b.capacity()), 0);
    EXPECT_EQ(a.text(), b.text());
}

}  // namespace
