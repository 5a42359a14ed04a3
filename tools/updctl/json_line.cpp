// One JSON object per line.
#include "json_line.h"

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <ctime>

namespace updctl {

namespace {

// Length of the valid UTF-8 sequence starting at s[i] (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
size_t utf8_sequence(const std::string &s, size_t i)
{
    const unsigned char b0 = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 < 0x80) return 1;
    // Lead bytes start at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII; a
    // stray continuation byte (0x80 to 0xBF) falls through to the final 0.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;  // below: overlong
        if (b0 == 0xED) hi = 0x9F;  // above: UTF-16 surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;  // below: overlong
        if (b0 == 0xF4) hi = 0x8F;  // above: beyond U+10FFFF
    } else {
        return 0;
    }
    // Keeps the reads below inside the string: a sequence cut off by the end counts as invalid.
    if (s.size() - i < len) return 0;
    const unsigned char b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return 0;
    for (size_t k = 2; k < len; ++k) {
        const unsigned char b = static_cast<unsigned char>(s[i + k]);
        if (b < 0x80 || b > 0xBF) return 0;
    }
    return len;
}

std::string utc_now()
{
    const std::time_t now = std::time(nullptr);
    struct tm tm;
    char buf[32];
    if (gmtime_r(&now, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return "1970-01-01T00:00:00Z";
    return buf;
}

}  // namespace

// Works byte by byte so that bad input costs as little text as possible. For the bytes 61 E2 82
// 62, E2 lacks its third byte and becomes U+FFFD, 82 cannot start a sequence and becomes another,
// and the letters a and b pass unchanged.
std::string json_string(const std::string &bytes)
{
    std::string out;
    out.reserve(bytes.size() + 2);
    out += '"';
    size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            const size_t len = utf8_sequence(bytes, i);
            if (len == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD for this one byte; the next byte starts afresh
                ++i;
            } else {
                out.append(bytes, i, len);
                i += len;
            }
        }
    }
    out += '"';
    return out;
}

// m_text stays an open object: every later member brings its own leading comma, and only text()
// adds the closing brace, to a copy. Members can therefore still be added after a print.
JsonLine::JsonLine(const char *event) : m_text("{\"event\":" + json_string(event))
{
    m_text += ",\"time\":" + json_string(utc_now());
}

JsonLine &JsonLine::str(const char *key, const std::string &value)
{
    m_text += "," + json_string(key) + ":" + json_string(value);
    return *this;
}

JsonLine &JsonLine::num(const char *key, int64_t value)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRId64, value);
    m_text += "," + json_string(key) + ":" + buf;
    return *this;
}

JsonLine &JsonLine::real(const char *key, double value)
{
    std::string number = "null";  // JSON has no NaN or infinity
    if (std::isfinite(value)) {
        // The largest double has 309 digits before the point; with sign, point, three decimals and
        // terminator that is 315 characters.
        char buf[400];
        std::snprintf(buf, sizeof buf, "%.3f", value);
        number = buf;
        // "0.250" -> "0.25", "2.000" -> "2", "-0.000" -> "0"
        while (number.back() == '0') number.pop_back();
        // The point stops the trimming of zeros, so "100.000" becomes "100." and then "100", not
        // "1".
        if (number.back() == '.') number.pop_back();
        if (number == "-0") number = "0";
    }
    m_text += "," + json_string(key) + ":" + number;
    return *this;
}

JsonLine &JsonLine::flag(const char *key, bool value)
{
    m_text += "," + json_string(key) + ":" + (value ? "true" : "false");
    return *this;
}

std::string JsonLine::text() const
{
    return m_text + "}";
}

void JsonLine::print(FILE *out) const
{
    std::fprintf(out, "%s\n", text().c_str());
    // Without the flush, a reader on a pipe would get events only when the buffer fills.
    std::fflush(out);
}

}  // namespace updctl
