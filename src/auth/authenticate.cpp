// CAuthenticate: values of the Basic and NTLM authorization headers from
// borrowed credentials, and the NTLM challenge taken in between the legs.
// Every token is built in a private buffer sized for the worst case and
// copied out only when it fits the caller's capacity.
#include <new>
#include <string.h>

#include "auth/ntlm_limits.h"
#include "upd/auth.h"
#include "platform/or_empty.h"

namespace {

// Bytes of the text user ":" password.
const size_t kBasicMaxText = 999;

// Copies the encoder's line without its closing "\r\n" when it fits.
int copy_token(const char *line, char *output, int capacity)
{
    size_t length = strlen(line);
    if (length >= 2 && line[length - 2] == '\r' && line[length - 1] == '\n') length -= 2;
    if (output == nullptr || capacity <= 0 || length + 1 > static_cast<size_t>(capacity)) return -1;
    memcpy(output, line, length);
    output[length] = '\0';
    return 0;
}

// A heap block with the NUL-terminated widened text, or null.
unsigned short *widen(const char *text)
{
    const size_t n = strlen(text);
    unsigned short *wide = new (std::nothrow) unsigned short[n + 1];
    if (wide != nullptr) convert_to_unicode(text, wide);
    return wide;
}

// The NTLM state is made on first use.
bool make_state(CNtlmIsa **state)
{
    if (*state == nullptr) *state = new (std::nothrow) CNtlmIsa();
    return *state != nullptr;
}

}  // namespace

CAuthenticate::CAuthenticate(const char *user, const char *password, const char *domain)
    : m_sUser(user), m_sPassword(password), m_sDomain(domain), m_pNtlmIsa(nullptr)
{
}

CAuthenticate::~CAuthenticate()
{
    delete m_pNtlmIsa;
}

int CAuthenticate::GetBasicAuth(char *output, int capacity)
{
    const char *user = upd::or_empty(m_sUser);
    const char *password = upd::or_empty(m_sPassword);
    const size_t user_length = strnlen(user, kBasicMaxText + 1);
    const size_t password_length = strnlen(password, kBasicMaxText + 1);
    if (user_length + 1 + password_length > kBasicMaxText) return -1;

    unsigned char text[kBasicMaxText + 1];
    memcpy(text, user, user_length);
    text[user_length] = ':';
    memcpy(text + user_length + 1, password, password_length);
    const size_t n = user_length + 1 + password_length;

    char line[2 * kBasicMaxText + 4];
    CBase64 codec;
    codec.Encode(text, static_cast<int>(n), line);
    const int answer = copy_token(line, output, capacity);
    memset(text, 0, sizeof text);
    memset(line, 0, sizeof line);
    return answer;
}

int CAuthenticate::GetNtlmIsaSendMsg1(char *output, int capacity)
{
    if (!make_state(&m_pNtlmIsa)) return -1;
    char token[64];
    if (m_pNtlmIsa->create_type1msg(token) != 0) return -1;
    return copy_token(token, output, capacity);
}

int CAuthenticate::ReadNtlmIsaRecvMsg2(const char *token, int length)
{
    if (!make_state(&m_pNtlmIsa)) return -1;
    return m_pNtlmIsa->read_type2msg(token, length);
}

int CAuthenticate::GetNtlmIsaSendMsg3(char *output, int capacity)
{
    if (m_pNtlmIsa == nullptr) return -1;
    if (output == nullptr || capacity <= 0) return -1;
    unsigned short *domain = widen(upd::or_empty(m_sDomain));
    unsigned short *user = widen(upd::or_empty(m_sUser));
    int answer = -1;
    if (domain != nullptr && user != nullptr) {
        char line[upd::kNtlmType3OutputSize];
        if (m_pNtlmIsa->create_type3msg(line, domain, user, upd::or_empty(m_sPassword)) == 0)
            answer = copy_token(line, output, capacity);
        memset(line, 0, sizeof line);
    }
    delete[] domain;
    delete[] user;
    return answer;
}
