// A Retry-After value from the peer: the answer is a refusal or a wait
// within a day, never read from beyond the value, and a delay of digits
// reads the same with blanks around it.
//
// Input: the value as it came in the header line.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "download/retry_after.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096) return 0;
    // An exact-size copy: a read past the value shows under the sanitizers.
    char *text = static_cast<char *>(malloc(size == 0 ? 1 : size));
    if (text == nullptr) return 0;
    if (size > 0) memcpy(text, data, size);
    const int64_t now = 1766620800;  // a fixed moment, 2025-12-25
    int64_t wait = -1;
    const bool read = upd::parse_retry_after(text, size, now, &wait);
    if (read && (wait < 0 || wait > upd::kMaxRetryAfterSeconds)) abort();
    if (!read && wait != -1) abort();
    if (read) {
        const std::string padded = " " + std::string(text, size) + "\t";
        int64_t again = -1;
        if (size + 2 <= upd::kMaxRetryAfterText &&
            (!upd::parse_retry_after(padded.data(), padded.size(), now, &again) || again != wait))
            abort();
    }
    int64_t when = 0;
    upd::parse_http_date(text, size, 2025, &when);
    free(text);
    return 0;
}
