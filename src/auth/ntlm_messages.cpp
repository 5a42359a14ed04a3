// CNtlmIsa: the three NTLM version 1 messages as Base64 tokens, and the
// server challenge kept between the second and the third leg.
#include <string.h>
#include <unistd.h>

#include "auth/ntlm_limits.h"
#include "auth/ntlm_type3.h"
#include "upd/auth.h"
#include "upd/platform.h"

namespace {

// Base64 of the 32-byte negotiate message with the flags 0xA0008207.
const char kType1Token[] = "TlRMTVNTUAABAAAAB4IAoAAAAAAAAAAAAAAAAAAAAAA=";

// The only challenge message taken: signature, type 2, target name at
// offset 48 and the flags 0xA0818205 exactly.
bool acceptable_type2(const unsigned char *m)
{
    static const unsigned char kFlags[4] = {0x05, 0x82, 0x81, 0xA0};
    return memcmp(m, "NTLMSSP", 8) == 0 && m[8] == 2 && m[9] == 0 && m[16] == 0x30 && memcmp(m + 20, kFlags, 4) == 0;
}

int query_host_name(char *name, size_t size)
{
    x_sock_startup_interface();
    const int answer = gethostname(name, size);
    x_sock_cleanup_interface();
    return answer;
}

}  // namespace

CNtlmIsa::CNtlmIsa()
{
    // Until a type-2 message is accepted the responses answer a zero challenge.
    memset(m_Challenge, 0, sizeof m_Challenge);
}

CNtlmIsa::~CNtlmIsa() {}

int CNtlmIsa::create_type1msg(char *output)
{
    if (output == nullptr) return -1;
    memcpy(output, kType1Token, sizeof kType1Token);
    return 0;
}

int CNtlmIsa::read_type2msg(const char *token, int length)
{
    if (token == nullptr) return -1;
    if (length > static_cast<int>(upd::kNtlmMaxType2Token)) return -1;
    if (strnlen(token, upd::kNtlmMaxType2Token + 1) > upd::kNtlmMaxType2Token) return -1;

    // The decoder's answer is not consulted: it stops at the first character
    // outside the alphabet, and what it decoded before that is judged as it
    // is; bytes beyond the decoded message count as zero.
    unsigned char message[upd::kNtlmMaxType2Token + 1];
    memset(message, 0, sizeof message);
    CBase64 codec;
    codec.Decode(token, length, message);
    if (!acceptable_type2(message)) return -1;
    memcpy(m_Challenge, message + 24, sizeof m_Challenge);
    return 0;
}

int CNtlmIsa::create_type3msg(char *output, const unsigned short *domain, const unsigned short *user,
                              const char *password)
{
    if (output == nullptr) return -1;
    char host[upd::kNtlmMaxHostName + 1];
    if (upd::ntlm_host_name(host, sizeof host, query_host_name) != 0) return -1;

    unsigned char message[upd::kNtlmType3MaxMessage];
    const int length = upd::ntlm_type3_layout(message, domain, user, host, password, m_Challenge);
    if (length < 0) return -1;
    CBase64 codec;
    codec.Encode(message, length, output);
    return 0;
}
