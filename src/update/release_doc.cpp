// The release document.  It arrives from a server and is parsed only after
// its signature verified, but the parser still treats it as outside input:
// a key can be stolen, and a publisher's tool can have a fault.  Every line
// is bounded, every number checked for overflow, and the whole parse is one
// pass plus a sort of the names.
#include "update/release_doc.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace upd {

namespace {

// Reads a release document into a Release, writes one back as text, and converts the UTC times
// both directions need. parse_release cuts the text into lines and passes each one to the take_
// helpers, which share a Text cursor: each consumes what it recognises from the front, so a line
// is accepted only when its whole chain succeeds. format_release writes the same fields in the
// same order. Parsing leaves the files in name_less order, and Release::find relies on that order
// for its binary search.
const char kHeader[] = "libupd-release 1";
const size_t kHexDigits = 2 * kSha256Bytes;
const size_t kTimeLength = 20;  // YYYY-MM-DDTHH:MM:SSZ
const size_t kModeDigits = 4;
const size_t kSizeDigitsMax = 20;  // UINT64_MAX has 20
// "file MODE SIZE HASH NAME": the longest line a document may have.
const size_t kLineMax = 5 + kModeDigits + 1 + kSizeDigitsMax + 1 + kHexDigits + 1 + kReleaseNameMax;

const int64_t kSecondsPerDay = 86400;

// The part of one line not yet consumed. It points into the caller's buffer and is not
// NUL-terminated, so a read must be checked against n first.
struct Text {
    const char *p;
    size_t n;
};

// Matches a prefix only and leaves the cursor where it was on a mismatch.
bool take_word(Text *line, const char *word)
{
    size_t length = strlen(word);
    if (line->n < length || memcmp(line->p, word, length) != 0) return false;
    line->p += length;
    line->n -= length;
    return true;
}

// A decimal number up to the next space (or the end), at most max, with no
// leading zeros; the text moves past it.
bool take_number(Text *line, uint64_t max, uint64_t *value)
{
    size_t i = 0;
    uint64_t result = 0;
    while (i < line->n && line->p[i] != ' ') {
        char c = line->p[i];
        if (c < '0' || c > '9') return false;
        unsigned digit = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so result never wraps. With max 4294967295 and result
        // 429496729, digit 5 passes (the quotient is 429496729) and digit 6 is refused
        // (429496728). max must be at least 9, or max - digit would itself wrap.
        if (result > (max - digit) / 10) return false;
        result = result * 10 + digit;
        i++;
    }
    // The cursor has not moved yet, so p[0] is still the first digit: "0" passes, while an empty
    // field, "00" and "07" are refused.
    if (i == 0 || (i > 1 && line->p[0] == '0')) return false;
    *value = result;
    line->p += i;
    line->n -= i;
    return true;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // uppercase too: one spelling for each digest
}

bool take_sha256(Text *line, unsigned char digest[kSha256Bytes])
{
    // Checked once here, this keeps both indexes of the loop inside the line. A digit too many is
    // not noticed here; the caller finds it when it expects a space or the end of the line.
    if (line->n < kHexDigits) return false;
    for (size_t i = 0; i < kSha256Bytes; i++) {
        int high = hex_value(line->p[2 * i]);
        int low = hex_value(line->p[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        digest[i] = static_cast<unsigned char>(high * 16 + low);
    }
    line->p += kHexDigits;
    line->n -= kHexDigits;
    return true;
}

// Four octal digits, at most 0777: permission bits only, never set-id or
// sticky bits.
bool take_mode(Text *line, uint32_t *mode)
{
    // Requiring the first digit to be 0 is what caps the value at 0777. The loop then reads the
    // other three: "0755" gives 7, 61, 493.
    if (line->n < kModeDigits || line->p[0] != '0') return false;
    uint32_t value = 0;
    for (size_t i = 1; i < kModeDigits; i++) {
        char c = line->p[i];
        if (c < '0' || c > '7') return false;
        value = value * 8 + static_cast<uint32_t>(c - '0');
    }
    *mode = value;
    line->p += kModeDigits;
    line->n -= kModeDigits;
    return true;
}

bool take_time(Text *line, int64_t *seconds)
{
    // A time must be all that is left of its line, so trailing text is refused here and the caller
    // needs no test of its own.
    if (line->n != kTimeLength) return false;
    if (!parse_utc_time(line->p, line->n, seconds)) return false;
    line->p += line->n;
    line->n = 0;
    return true;
}

void append_hex(std::string *out, const unsigned char *data, size_t length)
{
    // Lowercase, because hex_value accepts no other spelling when the text is parsed again.
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < length; i++) {
        out->push_back(digits[data[i] >> 4]);
        out->push_back(digits[data[i] & 0xf]);
    }
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the
// well-known era arithmetic; no timegm, no locale, no time zone).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day)
{
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so a negative year is shifted first to round down.
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t year_of_era = year - era * 400;
    // (153 * m + 2) / 5 is the number of days before month m counted from March: April is 1 and
    // gives 31.
    int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era is 400 years, 146097 days; 719468 moves day zero from 0000-03-01 to 1970-01-01. For
    // 1970-01-01 the year becomes 1969, era 4, day of era 135080, and 584388 + 135080 - 719468 is
    // 0.
    return era * 146097 + day_of_era - 719468;
}

void civil_from_days(int64_t days, int64_t *year, unsigned *month, unsigned *day)
{
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t day_of_era = days - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters only on the final day
    // of an era: 146096 becomes 145999 and gives year 399, where 146000 would give 400.
    int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // The month counted from March: day 306 gives 10, which the lines below turn into January of
    // the following calendar year.
    int64_t mp = (5 * day_of_year + 2) / 153;
    *day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
    *month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    *year = year_of_era + era * 400 + (*month <= 2 ? 1 : 0);
}

bool is_leap(int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(int64_t year, unsigned month)
{
    static const unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1 to 12, or the index leaves the table; parse_utc_time tests that first in the
    // same condition.
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// A fixed count of decimal digits at text.
bool fixed_digits(const char *text, size_t count, unsigned *value)
{
    // The caller guarantees count readable bytes; with the counts used here, 2 and 4, the result
    // cannot overflow.
    unsigned result = 0;
    for (size_t i = 0; i < count; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        result = result * 10 + static_cast<unsigned>(text[i] - '0');
    }
    *value = result;
    return true;
}

bool name_less(const ReleaseFile &a, const ReleaseFile &b)
{
    return a.name < b.name;  // std::string compares bytes as unsigned char
}

}  // namespace

// Binary search over the half-open range from low to high. It needs files sorted bytewise, as
// parse_release leaves them; a Release filled by hand in another order can miss names it holds.
const ReleaseFile *Release::find(const char *name) const
{
    if (name == nullptr) return nullptr;
    size_t low = 0;
    size_t high = files.size();
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        int order = files[middle].name.compare(name);
        if (order == 0) return &files[middle];
        // Negative means the middle name sorts before the wanted one, so the search goes on above
        // it.
        if (order < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return nullptr;
}

bool parse_release(const char *text, size_t length, Release *release)
{
    if (text == nullptr || release == nullptr || length == 0) return false;
    // Bytes no field may hold, anywhere: checked once for the whole text.
    if (memchr(text, '\0', length) != nullptr || memchr(text, '\r', length) != nullptr) return false;
    // With a final newline assured, the memchr in the loop finds an end for every line and never
    // returns null.
    if (text[length - 1] != '\n') return false;

    // Filled apart and moved out only at the end, so a malformed document leaves *release
    // untouched.
    Release parsed;
    size_t line_number = 0;
    size_t start = 0;
    while (start < length) {
        const char *end = static_cast<const char *>(memchr(text + start, '\n', length - start));
        size_t line_length = static_cast<size_t>(end - (text + start));
        // kLineMax comes to 4191 bytes, without the newline.
        if (line_length > kLineMax) return false;
        Text line = {text + start, line_length};
        start += line_length + 1;
        uint64_t number = 0;
        // The position alone decides what a line must be: the first five are fixed and every later
        // one must be a file line, so a blank line is refused too.
        switch (line_number++) {
        case 0:
            if (line.n != sizeof kHeader - 1 || memcmp(line.p, kHeader, line.n) != 0) return false;
            break;
        case 1:
            // The UINT32_MAX bound makes the narrowing cast below lossless.
            if (!take_word(&line, "serial ") || !take_number(&line, UINT32_MAX, &number) || line.n != 0) return false;
            parsed.serial = static_cast<uint32_t>(number);
            break;
        case 2:
            if (!take_word(&line, "created ") || !take_time(&line, &parsed.created)) return false;
            break;
        case 3:
            if (!take_word(&line, "expires ") || !take_time(&line, &parsed.expires)) return false;
            if (parsed.expires < parsed.created) return false;
            break;
        case 4:
            if (!take_word(&line, "index ") || !take_number(&line, UINT64_MAX, &parsed.index_size) ||
                !take_word(&line, " ") || !take_sha256(&line, parsed.index_sha256) || line.n != 0)
                return false;
            break;
        default: {
            ReleaseFile file;
            if (!take_word(&line, "file ") || !take_mode(&line, &file.mode) || !take_word(&line, " ") ||
                !take_number(&line, UINT64_MAX, &file.size) || !take_word(&line, " ") ||
                !take_sha256(&line, file.sha256) || !take_word(&line, " "))
                return false;
            // The name is everything left on the line, so it may contain spaces.
            if (line.n == 0 || line.n > kReleaseNameMax) return false;
            file.name.assign(line.p, line.n);
            parsed.files.push_back(std::move(file));
            break;
        }
        }
    }
    // The header and four fields are required, but a release with no files is accepted.
    if (line_number < 5) return false;

    // Besides serving find, sorting makes equal names neighbours, so one pass over adjacent pairs
    // finds every duplicate.
    std::sort(parsed.files.begin(), parsed.files.end(), name_less);
    for (size_t i = 1; i < parsed.files.size(); i++) {
        if (parsed.files[i - 1].name == parsed.files[i].name) return false;
    }
    *release = std::move(parsed);
    return true;
}

std::string format_release(const Release &release)
{
    // Sorts pointers, so the caller's release keeps its order and no name is copied for the sort.
    std::vector<const ReleaseFile *> files;
    files.reserve(release.files.size());
    for (const ReleaseFile &file : release.files) files.push_back(&file);
    std::sort(files.begin(), files.end(), [](const ReleaseFile *a, const ReleaseFile *b) { return name_less(*a, *b); });

    char number[32];
    std::string text = std::string(kHeader) + "\n";
    snprintf(number, sizeof number, "%u", static_cast<unsigned>(release.serial));
    text += std::string("serial ") + number + "\n";
    text += "created " + format_utc_time(release.created) + "\n";
    text += "expires " + format_utc_time(release.expires) + "\n";
    snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(release.index_size));
    text += std::string("index ") + number + " ";
    append_hex(&text, release.index_sha256, kSha256Bytes);
    text += "\n";
    for (const ReleaseFile *file : files) {
        // The mask keeps the mode to four digits with a leading 0, the form take_mode accepts.
        snprintf(number, sizeof number, "%04o ", static_cast<unsigned>(file->mode & 0777));
        text += std::string("file ") + number;
        snprintf(number, sizeof number, "%llu ", static_cast<unsigned long long>(file->size));
        text += number;
        append_hex(&text, file->sha256, kSha256Bytes);
        text += " " + file->name + "\n";
    }
    return text;
}

std::string format_utc_time(int64_t seconds)
{
    int64_t days = seconds / kSecondsPerDay;
    int64_t rest = seconds % kSecondsPerDay;
    // The remainder of a negative time is negative, so a day is borrowed: -1 becomes day -1 with
    // 86399 seconds, 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += kSecondsPerDay;
        days--;
    }
    int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, &year, &month, &day);
    char text[64];
    snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(year), month, day,
             static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
             static_cast<unsigned>(rest % 60));
    return text;
}

bool parse_utc_time(const char *text, size_t length, int64_t *seconds)
{
    // The exact length has to be tested first, since the fixed positions read below go up to 19.
    if (text == nullptr || seconds == nullptr || length != kTimeLength) return false;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != 'Z')
        return false;
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!fixed_digits(text, 4, &year) || !fixed_digits(text + 5, 2, &month) || !fixed_digits(text + 8, 2, &day) ||
        !fixed_digits(text + 11, 2, &hour) || !fixed_digits(text + 14, 2, &minute) ||
        !fixed_digits(text + 17, 2, &second))
        return false;
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
    // Second 60 is refused, so a leap second cannot be written, and so is hour 24.
    if (hour > 23 || minute > 59 || second > 59) return false;
    *seconds = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    return true;
}

}  // namespace upd
