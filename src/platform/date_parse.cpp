// Reading the three HTTP date forms (RFC 1123, RFC 850, asctime) into a time
// stamp.  Every field sits at a fixed position after the first word; the
// broken-down time is converted as local time.
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "upd/platform.h"
#include "platform/ascii.h"

namespace {

enum class Form { Rfc1123, Asctime, Rfc850 };

// Longest text any form looks at: a nine-letter weekday and the RFC 850 body.
const size_t kLongestForm = 9 + 24;

// A number field of exactly width characters, read the way atoi reads it:
// leading white space, an optional sign, then digits up to any other byte.
int read_number(const char *field, size_t width)
{
    size_t i = 0;
    while (i < width && upd::is_space(field[i])) ++i;
    bool negative = false;
    if (i < width && (field[i] == '+' || field[i] == '-')) {
        negative = field[i] == '-';
        ++i;
    }
    int value = 0;
    while (i < width && upd::is_digit(field[i])) {
        value = value * 10 + (field[i] - '0');
        ++i;
    }
    return negative ? -value : value;
}

// The month number of a three-letter name, or -1.
int read_month(const char *field)
{
    for (int m = 0; m < 12; ++m) {
        if (memcmp(field, month[m], 3) == 0) return m;
    }
    return -1;
}

bool is_short_weekday(const char *word)
{
    for (const auto &name : wkday) {
        if (memcmp(word, name, 3) == 0) return true;
    }
    return false;
}

bool is_full_weekday(const char *word, size_t len)
{
    for (const auto &name : weekday) {
        if (strlen(name) == len && memcmp(word, name, len) == 0) return true;
    }
    return false;
}

// Reads the fields; p points at the first field after the weekday and its
// separator(s); the length has already been checked.
bool read_fields(Form form, const char *p, struct tm *tm)
{
    int day, mon, year, hour, min, sec;
    switch (form) {
    case Form::Rfc1123:  // "06 Nov 1994 08:49:37 GMT"
        if (p[2] != ' ' || p[6] != ' ' || p[11] != ' ' || p[14] != ':' || p[17] != ':' || p[20] != ' ') return false;
        day = read_number(p, 2);
        mon = read_month(p + 3);
        year = read_number(p + 7, 4);
        hour = read_number(p + 12, 2);
        min = read_number(p + 15, 2);
        sec = read_number(p + 18, 2);
        if (memcmp(p + 21, "GMT", 3) != 0) return false;
        break;
    case Form::Asctime:  // "Nov  6 08:49:37 1994"
        if (p[3] != ' ' || p[6] != ' ' || p[9] != ':' || p[12] != ':' || p[15] != ' ') return false;
        mon = read_month(p);
        day = read_number(p + 4, 2);
        hour = read_number(p + 7, 2);
        min = read_number(p + 10, 2);
        sec = read_number(p + 13, 2);
        year = read_number(p + 16, 4);
        break;
    case Form::Rfc850:  // "06-Nov-94 08:49:37 GMT"
        if (p[2] != '-' || p[6] != '-' || p[9] != ' ' || p[12] != ':' || p[15] != ':' || p[18] != ' ') return false;
        day = read_number(p, 2);
        mon = read_month(p + 3);
        year = 1900 + read_number(p + 7, 2);
        hour = read_number(p + 10, 2);
        min = read_number(p + 13, 2);
        sec = read_number(p + 16, 2);
        if (memcmp(p + 19, "GMT", 3) != 0) return false;
        break;
    default: return false;
    }
    if (mon < 0) return false;
    memset(tm, 0, sizeof *tm);
    tm->tm_sec = sec;
    tm->tm_min = min;
    tm->tm_hour = hour;
    tm->tm_mday = day;
    tm->tm_mon = mon;
    tm->tm_year = year - 1900;
    tm->tm_isdst = -1;  // the system decides whether daylight-saving time applies
    return true;
}

}  // namespace

int32_t SysDateStrToTimeStamp(const char *text)
{
    if (!text) return 0;
    const size_t len = strnlen(text, kLongestForm + 1);
    size_t w = 0;
    while (w < len && text[w] != ',' && text[w] != ' ') ++w;
    const char next = w < len ? text[w] : '\0';

    Form form;
    size_t body;  // position of the first field
    size_t need;  // length of the whole form
    if (w == 3 && next == ',') {
        form = Form::Rfc1123;
        body = w + 2;
        need = body + 24;
    } else if (w == 3 && next == ' ') {
        form = Form::Asctime;
        body = w + 1;
        need = body + 20;
    } else if (w >= 6 && w <= 9 && next == ',') {
        form = Form::Rfc850;
        body = w + 2;
        need = body + 22;
    } else {
        return 0;
    }
    if (len < need) return 0;
    if (form == Form::Rfc850 ? !is_full_weekday(text, w) : !is_short_weekday(text)) return 0;
    if (form != Form::Asctime && text[w + 1] != ' ') return 0;

    struct tm tm;
    if (!read_fields(form, text + body, &tm)) return 0;
    time_t stamp = mktime(&tm);
    if (stamp == static_cast<time_t>(-1)) return -1;
    // A time beyond the 32-bit stamp cannot be represented either.
    const long long wide = static_cast<long long>(stamp);
    if (wide > INT32_MAX || wide < INT32_MIN) return -1;
    return static_cast<int32_t>(stamp);
}
