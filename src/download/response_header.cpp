// Header block parsing for the HTTP exchange.
#include "download/response_header.h"
#include "platform/ascii.h"

#include <string.h>

namespace upd {

namespace {

// 18 digits: beyond any file, and an offset plus a length stays far within
// 64 bits.
const int kMaxLengthDigits = 18;

// Folds ASCII letters only and ignores the locale, so header names compare alike under any
// language setting.
char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text needs no terminator, since it is usually a slice of the header block. Lengths must
// match exactly, so a mere prefix of the word is no match.
bool equal_nocase(const char *text, int length, const char *word)
{
    const int word_length = static_cast<int>(strlen(word));
    if (length != word_length) return false;
    for (int i = 0; i < length; ++i)
        if (lower(text[i]) != lower(word[i])) return false;
    return true;
}

// The first token of a field value (up to blank or ',') equals word.
bool token_is(const char *value, int length, const char *word)
{
    // Stopping at a blank or comma lets "Basic realm=x" match "Basic", while "Basics" does not.
    int end = 0;
    while (end < length && !is_blank(value[end]) && value[end] != ',') ++end;
    return equal_nocase(value, end, word);
}

// Narrows the caller's pointer and length and leaves the block itself unchanged. A value of blanks
// alone ends with length 0.
void trim(const char **text, int *length)
{
    while (*length > 0 && is_blank(**text)) {
        ++*text;
        --*length;
    }
    while (*length > 0 && is_blank((*text)[*length - 1])) --*length;
}

// A plain non-negative decimal of at most 18 significant digits.
bool parse_length(const char *text, int length, long long *value)
{
    // An empty value is no length, and *value is written only on success. Signs, inner blanks and
    // lists such as "5, 5" fail at the digit test.
    if (length <= 0) return false;
    long long number = 0;
    int digits = 0;
    for (int i = 0; i < length; ++i) {
        if (!is_digit(text[i])) return false;
        // Leading zeros don't use up the digit limit: "0005" counts one digit and gives 5, and "0"
        // counts none and gives 0.
        if (number == 0 && text[i] == '0') continue;  // a leading zero
        if (++digits > kMaxLengthDigits) return false;
        number = number * 10 + (text[i] - '0');
    }
    *value = number;
    return true;
}

// Reads a decimal of up to 18 digits at text[*at]; false without a digit.
bool read_number(const char *text, int length, int *at, long long *value)
{
    int digits = 0;
    long long number = 0;
    while (*at < length && is_digit(text[*at])) {
        // Leading zeros count here, unlike in parse_length. The limit is tested before
        // multiplying, so number can't overflow. On success *at stands on the first character
        // after the digits.
        if (++digits > 18) return false;
        number = number * 10 + (text[*at] - '0');
        ++*at;
    }
    *value = number;
    return digits > 0;
}

// "bytes FIRST-LAST/TOTAL" or "bytes FIRST-LAST/*" (*total then -1).
bool parse_content_range(const char *text, int length, long long *first, long long *final, long long *whole)
{
    // Works on locals and fills the three outputs only once the whole text has passed, so a
    // malformed range leaves them untouched.
    int at = 0;
    if (length < 5 || !equal_nocase(text, 5, "bytes")) return false;
    at = 5;
    if (at >= length || !is_blank(text[at])) return false;
    while (at < length && is_blank(text[at])) ++at;
    long long start = 0, last = 0, total = 0;
    if (!read_number(text, length, &at, &start)) return false;
    if (at >= length || text[at] != '-') return false;
    ++at;
    if (!read_number(text, length, &at, &last)) return false;
    if (at >= length || text[at] != '/') return false;
    ++at;
    if (at < length && text[at] == '*') {
        ++at;
        total = -1;
    } else {
        if (!read_number(text, length, &at, &total)) return false;
        // LAST is inclusive, so the highest it can be is TOTAL - 1: "bytes 0-99/100" passes and
        // "bytes 0-100/100" does not.
        if (last >= total) return false;
    }
    // Text after the total is refused. A range with equal ends is one byte long and valid.
    if (at != length || start > last) return false;
    *first = start;
    *final = last;
    *whole = total;
    return true;
}

// Status line: "HTTP/" version, blanks, a three-digit code.
int parse_status(const char *line, int length)
{
    if (length < 5 || memcmp(line, "HTTP/", 5) != 0) return -1;
    int at = 5;
    while (at < length && !is_blank(line[at])) ++at;
    while (at < length && is_blank(line[at])) ++at;
    int code = 0;
    int digits = 0;
    // Reading goes on to a fourth digit so that "2000" is seen as too long and refused, not taken
    // as 200.
    while (at < length && is_digit(line[at]) && digits < 4) {
        code = code * 10 + (line[at] - '0');
        ++digits;
        ++at;
    }
    if (digits != 3) return -1;
    // The code must end the line or be followed by a blank: "200 OK" and a bare "200" pass,
    // "200OK" does not.
    if (at < length && !is_blank(line[at])) return -1;
    return code;
}

// The version of a status line is 1.1 or later ("HTTP/1.1", "HTTP/2").
bool version_at_least_11(const char *line, int length)
{
    if (length < 8 || memcmp(line, "HTTP/", 5) != 0 || !is_digit(line[5])) return false;
    // A major version other than 1 is decided by its first digit alone: 2 is late enough, 0 is
    // not. For major 1 the first minor digit decides, so "HTTP/1.0" gives false.
    if (line[5] != '1') return line[5] != '0';
    return line[6] == '.' && is_digit(line[7]) && line[7] != '0';
}

// Notes the "close" and "keep-alive" options of a Connection list.
void read_connection_options(const char *value, int length, ResponseHeader *header)
{
    int at = 0;
    // Flags are only set here, never cleared, so options from several lines add up and both can be
    // true at once. After trailing commas the last option is empty and matches neither word.
    while (at < length) {
        while (at < length && (is_blank(value[at]) || value[at] == ',')) ++at;
        int end = at;
        while (end < length && !is_blank(value[end]) && value[end] != ',') ++end;
        if (equal_nocase(value + at, end - at, "close")) header->connection_close = true;
        if (equal_nocase(value + at, end - at, "keep-alive")) header->connection_keep_alive = true;
        at = end;
    }
}

// The last coding of a Transfer-Encoding list is "chunked".
bool ends_with_chunked(const char *value, int length)
{
    // Scans backwards, past trailing commas and blanks, to the final coding: "gzip, chunked" gives
    // true, "chunked, gzip" false.
    int end = length;
    while (end > 0 && (is_blank(value[end - 1]) || value[end - 1] == ',')) --end;
    int start = end;
    while (start > 0 && value[start - 1] != ',' && !is_blank(value[start - 1])) --start;
    return equal_nocase(value + start, end - start, "chunked");
}

}  // namespace

int find_header_end(const char *data, int length)
{
    // Returns the offset just past the blank line, or 0 while the header is incomplete. "HTTP/1.1
    // 200 OK" is 15 characters, so with CR LF CR LF after it the result is 19.
    for (int i = 0; i + 3 < length; ++i)
        if (data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n') return i + 4;
    // Two bare CRs are tried only when the first scan found nothing in all the data, so a CR LF CR
    // LF wins even if it comes later.
    for (int i = 0; i + 1 < length; ++i)
        if (data[i] == '\r' && data[i + 1] == '\r') return i + 2;
    return 0;
}

// Makes one pass over the lines, collecting fields, and settles the framing only at the end,
// because fields may come in any order. The block is not changed, so answer_challenge can parse it
// again with the name of the challenge field; with a null name no scheme is noted. Positions are
// offsets from block, and -1 means absent.
void parse_response_header(const char *block, int length, const char *challenge_field, ResponseHeader *header)
{
    // Every result is reset first, so a header filled by an earlier parse carries nothing over.
    header->status = -1;
    header->framing = kFramingNone;
    header->content_length = 0;
    header->close_delimited = false;
    header->has_content_range = false;
    header->content_range_valid = false;
    header->range_first = -1;
    header->range_last = -1;
    header->range_total = -1;
    header->offers_basic = false;
    header->offers_ntlm = false;
    header->ntlm_token_offset = -1;
    header->ntlm_token_length = 0;
    header->location_offset = -1;
    header->location_length = 0;
    header->retry_after_offset = -1;
    header->retry_after_length = 0;
    header->http11 = false;
    header->connection_close = false;
    header->connection_keep_alive = false;

    bool have_length = false;
    bool chunked = false;
    bool coded = false;
    bool invalid_length = false;
    bool first_line = true;
    int at = 0;
    while (at < length) {
        int end = at;
        while (end < length && block[end] != '\r' && block[end] != '\n') ++end;
        const char *line = block + at;
        const int line_length = end - at;
        // The next line starts after one CR, LF or CR LF.
        int next = length;
        if (end < length) {
            next = end + 1;
            // CR LF counts as one line end, while CR CR counts as two with an empty line between
            // them.
            if (block[end] == '\r' && next < length && block[next] == '\n') ++next;
        }
        at = next;

        if (first_line) {
            first_line = false;
            // The first line is taken as the status line whatever it holds; if it is not one,
            // status stays -1 and the fields are still read.
            header->status = parse_status(line, line_length);
            header->http11 = version_at_least_11(line, line_length);
            continue;
        }
        // An empty line doesn't stop the loop: length alone marks the end of the header.
        if (line_length == 0) continue;
        const char *colon = static_cast<const char *>(memchr(line, ':', line_length));
        if (colon == nullptr) continue;
        const int name_length = static_cast<int>(colon - line);
        const char *value = colon + 1;
        // One is taken off for the colon. "Content-Length: 42" has 18 characters and a name of 14,
        // which leaves 3, and trimming the blank leaves 2.
        int value_length = line_length - name_length - 1;
        trim(&value, &value_length);

        if (equal_nocase(line, name_length, "Content-Length")) {
            long long number = 0;
            // Repeated lengths are accepted if they agree: 42 twice is 42, but 42 and then 43 is
            // invalid. Once set, invalid_length stays set, whatever later lines say.
            if (!parse_length(value, value_length, &number)) {
                invalid_length = true;
            } else if (have_length && number != header->content_length) {
                invalid_length = true;
            } else {
                have_length = true;
                header->content_length = number;
            }
        } else if (equal_nocase(line, name_length, "Transfer-Encoding")) {
            // Field lines of one name make one list: the last line holds
            // the final coding.
            coded = true;
            chunked = ends_with_chunked(value, value_length);
        } else if (equal_nocase(line, name_length, "Content-Range")) {
            // Set even when the value is malformed, so a caller can tell a bad range from none.
            // With several such lines the last one decides.
            header->has_content_range = true;
            long long first = -1, last = -1, total = -1;
            header->content_range_valid = parse_content_range(value, value_length, &first, &last, &total);
            header->range_first = header->content_range_valid ? first : -1;
            header->range_last = header->content_range_valid ? last : -1;
            header->range_total = header->content_range_valid ? total : -1;
        } else if (equal_nocase(line, name_length, "Connection") ||
                   equal_nocase(line, name_length, "Proxy-Connection")) {
            read_connection_options(value, value_length, header);
        } else if (equal_nocase(line, name_length, "Location")) {
            // The first Location line wins, even if its value is empty; later ones are ignored.
            if (header->location_offset < 0) {
                header->location_offset = static_cast<int>(value - block);
                header->location_length = value_length;
            }
        } else if (equal_nocase(line, name_length, "Retry-After")) {
            if (header->retry_after_offset < 0) {
                header->retry_after_offset = static_cast<int>(value - block);
                header->retry_after_length = value_length;
            }
        } else if (challenge_field != nullptr && equal_nocase(line, name_length, challenge_field)) {
            // Only the first token of a line is looked at, so one line adds at most one scheme;
            // two schemes are noted when they come on separate lines.
            if (token_is(value, value_length, "Basic")) {
                header->offers_basic = true;
            } else if (token_is(value, value_length, "NTLM")) {
                header->offers_ntlm = true;
                // A bare "NTLM" is an offer without a token and leaves the offset at -1, which
                // move_auth_state refuses once it has reached kAuthNtlmType1. The first line with
                // a token wins.
                if (header->ntlm_token_offset < 0 && value_length > 4) {
                    const char *token = value + 4;
                    int token_length = value_length - 4;
                    trim(&token, &token_length);
                    if (token_length > 0) {
                        header->ntlm_token_offset = static_cast<int>(token - block);
                        header->ntlm_token_length = token_length;
                    }
                }
            }
        }
    }

    // The order of these tests is the precedence: a transfer coding overrides Content-Length, even
    // an invalid one, because the length doesn't describe a coded body.
    if (chunked) {
        header->framing = kFramingChunked;
        header->content_length = 0;
    } else if (coded) {
        // With a final coding other than chunked, nothing in the header marks the body's end, so
        // it runs until the connection closes. The framing stays kFramingNone.
        header->close_delimited = true;
        header->content_length = 0;
    } else if (invalid_length) {
        header->framing = kFramingInvalid;
        // Conflicting lines may have left the first number here, as 42 in the case of 42 and 43,
        // so it is cleared.
        header->content_length = 0;
    } else if (have_length) {
        header->framing = kFramingLength;
    } else {
        header->content_length = 0;
    }
}

}  // namespace upd
