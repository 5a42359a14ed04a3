// CBase64 on arbitrary input: decoding any text stays within the buffers it
// is given (exactly the text's length plus one, or nothing for a text over
// the limit), and encoding then decoding gives the input bytes back.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "upd/auth.h"

namespace {

const size_t kMaxText = 1999;

void check(bool ok)
{
    if (!ok) abort();
}

void decode_as_text(const uint8_t *data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const size_t length = strlen(text.data());
    // Exactly the bytes Decode may touch, so ASan sees any overrun.
    const size_t room = length > kMaxText ? 0 : length + 1;
    unsigned char *out = static_cast<unsigned char *>(malloc(room ? room : 1));
    CBase64 codec;
    const int n = codec.Decode(text.data(), static_cast<int>(length), out);
    check(n >= 0 && static_cast<size_t>(n) <= length * 3 / 4);
    if (room == 0) check(n == 0);
    free(out);
}

void round_trip(const uint8_t *data, size_t size)
{
    const size_t encoded = (size + 2) / 3 * 4;
    const size_t room = 2 * size > encoded + 3 ? 2 * size : encoded + 3;
    char *line = static_cast<char *>(malloc(room));
    CBase64 codec;
    const int n = codec.Encode(data, static_cast<int>(size), line);
    check(n == static_cast<int>(encoded + 2));
    check(line[encoded] == '\r' && line[encoded + 1] == '\n' && line[encoded + 2] == '\0');
    check(strcspn(line, "\r\n") == encoded);

    unsigned char *back = static_cast<unsigned char *>(malloc(encoded + 3));
    const int m = CBase64().Decode(line, n, back);
    if (static_cast<size_t>(n) <= kMaxText) {
        check(m == static_cast<int>(size));
        check(size == 0 || memcmp(back, data, size) == 0);
    } else {
        check(m == 0);
    }
    free(back);
    free(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192) return 0;
    decode_as_text(data, size);
    round_trip(data, size);
    return 0;
}
