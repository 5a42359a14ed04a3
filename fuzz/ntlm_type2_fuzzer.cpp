// The NTLM challenge comes from a proxy or server: any text of any length.
// Reading it answers 0 or -1 and stays within its buffers, and the
// authenticate token that follows fits the exchange's 1000-byte buffer or is
// refused without writing past it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "upd/auth.h"

namespace {

void check(bool ok)
{
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 16384) return 0;
    // The exchange hands over the header text up to the line end, NUL-ended.
    char *token = static_cast<char *>(malloc(size + 1));
    memcpy(token, data, size);
    token[size] = '\0';
    const int length = static_cast<int>(strlen(token));

    CNtlmIsa isa;
    unsigned char before[8];
    memcpy(before, isa.m_Challenge, 8);
    const int read = isa.read_type2msg(token, length);
    check(read == 0 || read == -1);
    if (read == -1) check(memcmp(before, isa.m_Challenge, 8) == 0);

    CAuthenticate auth("user", "password", "DOMAIN");
    const int taken = auth.ReadNtlmIsaRecvMsg2(token, length);
    check(taken == read);
    char *header = static_cast<char *>(malloc(1000));
    const int sent = auth.GetNtlmIsaSendMsg3(header, 1000);
    check(sent == 0 || sent == -1);
    if (sent == 0) {
        const void *end = memchr(header, '\0', 1000);
        check(end != nullptr);
        check(strcspn(header, "\r\n") == strlen(header));
    }
    free(header);
    free(token);
    return 0;
}
