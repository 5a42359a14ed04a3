// Line splitting and line reading of the version index.
#include "update/index_lines.h"
#include "platform/ascii.h"

#include <string.h>

namespace upd {

namespace {

// White space of the C locale; '\n' and '\r' never occur inside a line.
const char *skip_space(const char *p)
{
    while (*p != '\0' && is_space(*p)) ++p;
    return p;
}

// "%256s": skips white space, then takes up to 256 characters that are not
// white space.  False when nothing is left to take.
bool read_token(const char **cursor, char out[kIndexTokenMax + 1])
{
    const char *p = skip_space(*cursor);
    if (*p == '\0') return false;
    size_t n = 0;
    while (n < kIndexTokenMax && p[n] != '\0' && !is_space(p[n])) {
        out[n] = p[n];
        ++n;
    }
    out[n] = '\0';
    *cursor = p + n;
    return true;
}

// "%llu": optional sign, at least one digit; saturates at UINT64_MAX.
bool read_size(const char *p, uint64_t *out)
{
    p = skip_space(p);
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (!is_digit(*p)) return false;
    uint64_t value = 0;
    bool overflow = false;
    for (; is_digit(*p); ++p) {
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (overflow) continue;
        if (value > (UINT64_MAX - digit) / 10) {
            overflow = true;
        } else {
            value = value * 10 + digit;
        }
    }
    if (overflow) {
        *out = UINT64_MAX;
    } else {
        *out = negative ? 0u - value : value;
    }
    return true;
}

}  // namespace

void split_index_lines(const char *text, size_t length, IndexLineVisitor visit, void *context)
{
    if (!text || !visit) return;
    size_t start = 0;
    size_t pos = 0;
    while (pos < length) {
        const char c = text[pos];
        if (c != '\n' && c != '\r') {
            ++pos;
            continue;
        }
        const size_t end = pos;
        pos += (c == '\r' && pos + 1 < length && text[pos + 1] == '\n') ? 2 : 1;
        if (end > start) visit(text + start, end - start, context);
        start = pos;
    }
    if (length > start) visit(text + start, length - start, context);
}

bool parse_index_line(const char *line, size_t length, IndexLine *out)
{
    if (!line || !out || length == 0 || length > kIndexLineMax) return false;
    // A text index holds no NUL byte; a line with one is not read at all.
    if (memchr(line, '\0', length) != nullptr) return false;

    char buffer[kIndexLineMax + 1];
    memcpy(buffer, line, length);
    buffer[length] = '\0';

    IndexLine parsed;
    parsed.action = buffer[0];
    const char *cursor = buffer + 1;
    if (!read_token(&cursor, parsed.digest)) return false;
    if (!read_token(&cursor, parsed.name)) return false;
    if (!read_size(cursor, &parsed.size)) return false;
    *out = parsed;
    return true;
}

}  // namespace upd
