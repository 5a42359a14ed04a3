// Formatting helpers for messages.
#include "text.h"

#include <cstdio>
#include <ctime>

namespace updctl {

std::string format_bytes(double bytes)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // The limit of 4 keeps the index inside `units`; larger values stay in TiB.
    while (bytes >= 1024.0 && unit < 4) {
        bytes /= 1024.0;
        ++unit;
    }
    char text[48];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    else
        std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
    return text;
}

std::string visible(const std::string &name)
{
    std::string out;
    // The bytes are taken as unsigned, so those from 0x80 up compare as large values: the two
    // bytes c3 a9 come out as \xc3\xa9.
    for (unsigned char c : name) {
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

size_t http_scheme_length(const std::string &url)
{
    if (url.compare(0, 7, "http://") == 0) return 7;
    if (url.compare(0, 8, "https://") == 0) return 8;
    return 0;
}

bool parse_u32(const std::string &text, uint32_t &value)
{
    if (text.empty() || text.size() > 10) return false;
    unsigned long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    // Ten digits cannot overflow the wider `n`, so one test at the end is enough: 4294967295
    // passes, 4294967296 does not. On failure `value` is left untouched.
    if (n > 0xffffffffULL) return false;
    value = static_cast<uint32_t>(n);
    return true;
}

bool parse_u64(const std::string &text, uint64_t &value)
{
    if (text.empty() || text.size() > 20) return false;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since n * 10 + digit could wrap. For 18446744073709551616 the
        // last digit 6 gives the limit 1844674407370955160, which `n` exceeds by one.
        if (n > (UINT64_MAX - digit) / 10) return false;
        n = n * 10 + digit;
    }
    value = n;
    return true;
}

std::string utc_timestamp(uint32_t seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    gmtime_r(&t, &parts);
    // The result takes 20 characters and the terminator; the largest 32-bit time is still in the
    // year 2106.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

}  // namespace updctl
