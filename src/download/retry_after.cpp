// Reading Retry-After: a strict reader of the three HTTP-date forms, fixed
// positions and exact names, GMT only, with its own calendar arithmetic so
// that neither the time zone nor a 32-bit time_t plays a part.
#include "download/retry_after.h"

#include <string.h>

#include "platform/ascii.h"

namespace upd {

namespace {

const char *const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const kShortDays[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char *const kLongDays[7] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// Days from 1970-01-01 to the date (proleptic Gregorian).
int64_t days_from_civil(int64_t year, int month, int day)
{
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

bool leap(int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int64_t year, int month)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

// A reader over text[0, length): each step answers false at the first byte
// that does not fit, so nothing past the end is ever looked at.
class Cursor {
public:
    Cursor(const char *text, size_t length) : text_(text), length_(length) {}

    bool literal(const char *word)
    {
        const size_t n = strlen(word);
        if (length_ - at_ < n || memcmp(text_ + at_, word, n) != 0) return false;
        at_ += n;
        return true;
    }
    // Exactly width digits.
    bool digits(size_t width, int *value)
    {
        if (length_ - at_ < width) return false;
        int number = 0;
        for (size_t i = 0; i < width; ++i) {
            if (!is_digit(text_[at_ + i])) return false;
            number = number * 10 + (text_[at_ + i] - '0');
        }
        at_ += width;
        *value = number;
        return true;
    }
    // One of the names; *index is its place.
    bool name(const char *const *names, int count, int *index)
    {
        for (int i = 0; i < count; ++i) {
            if (literal(names[i])) {
                *index = i;
                return true;
            }
        }
        return false;
    }
    bool month(int *value)
    {
        int index = 0;
        if (!name(kMonths, 12, &index)) return false;
        *value = index + 1;
        return true;
    }
    // "HH:MM:SS"
    bool clock(int *hour, int *minute, int *second)
    {
        return digits(2, hour) && literal(":") && digits(2, minute) && literal(":") && digits(2, second);
    }
    bool done() const { return at_ == length_; }

private:
    const char *text_;
    size_t length_;
    size_t at_ = 0;
};

struct Fields {
    int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool read_imf(Cursor c, Fields *f)
{
    int weekday = 0, year = 0;
    if (!(c.name(kShortDays, 7, &weekday) && c.literal(", ") && c.digits(2, &f->day) && c.literal(" ") &&
          c.month(&f->month) && c.literal(" ") && c.digits(4, &year) && c.literal(" ") &&
          c.clock(&f->hour, &f->minute, &f->second) && c.literal(" GMT") && c.done()))
        return false;
    f->year = year;
    return true;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool read_rfc850(Cursor c, Fields *f, int now_year)
{
    int weekday = 0, year = 0;
    if (!(c.name(kLongDays, 7, &weekday) && c.literal(", ") && c.digits(2, &f->day) && c.literal("-") &&
          c.month(&f->month) && c.literal("-") && c.digits(2, &year) && c.literal(" ") &&
          c.clock(&f->hour, &f->minute, &f->second) && c.literal(" GMT") && c.done()))
        return false;
    // The year with those last digits that is at most fifty years ahead:
    // one more than fifty years ahead is the most recent past one instead.
    int64_t full = now_year - now_year % 100 + year;
    if (full > now_year + 50) full -= 100;
    if (full + 100 <= now_year + 50) full += 100;
    f->year = full;
    return true;
}

// "Sun Nov  6 08:49:37 1994": the day is blank-padded to two places.
bool read_asctime(Cursor c, Fields *f)
{
    int weekday = 0, year = 0;
    if (!(c.name(kShortDays, 7, &weekday) && c.literal(" ") && c.month(&f->month) && c.literal(" "))) return false;
    if (c.literal(" ")) {
        if (!c.digits(1, &f->day)) return false;
    } else if (!c.digits(2, &f->day)) {
        return false;
    }
    if (!(c.literal(" ") && c.clock(&f->hour, &f->minute, &f->second) && c.literal(" ") && c.digits(4, &year) &&
          c.done()))
        return false;
    f->year = year;
    return true;
}

bool valid(const Fields &f)
{
    // A leap second (60) is allowed by the grammar's range.
    return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= days_in_month(f.year, f.month) && f.hour <= 23 &&
           f.minute <= 59 && f.second <= 60;
}

int64_t clamp(int64_t seconds)
{
    if (seconds < 0) return 0;
    return seconds > kMaxRetryAfterSeconds ? kMaxRetryAfterSeconds : seconds;
}

// The calendar year of a time stamp.
int year_of(int64_t now)
{
    int64_t days = now / 86400;
    if (now % 86400 < 0) --days;
    // Walk from an estimate: a year is never more than a day off 365.2425.
    int64_t year = 1970 + days * 400 / 146097;
    while (days_from_civil(year, 1, 1) > days) --year;
    while (days_from_civil(year + 1, 1, 1) <= days) ++year;
    return static_cast<int>(year);
}

}  // namespace

bool parse_http_date(const char *text, size_t length, int now_year, int64_t *seconds)
{
    if (text == nullptr || length > kMaxRetryAfterText) return false;
    Fields f;
    const Cursor start(text, length);
    if (!read_imf(start, &f) && !read_rfc850(start, &f, now_year) && !read_asctime(start, &f)) return false;
    if (!valid(f)) return false;
    *seconds = days_from_civil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
    return true;
}

bool parse_retry_after(const char *text, size_t length, int64_t now, int64_t *seconds)
{
    if (text == nullptr) return false;
    while (length > 0 && is_blank(text[0])) {
        ++text;
        --length;
    }
    while (length > 0 && is_blank(text[length - 1])) --length;
    if (length == 0 || length > kMaxRetryAfterText) return false;
    if (is_digit(text[0])) {
        // delay-seconds: digits only; a longer number than a day is a day.
        int64_t number = 0;
        for (size_t i = 0; i < length; ++i) {
            if (!is_digit(text[i])) return false;
            if (number <= kMaxRetryAfterSeconds) number = number * 10 + (text[i] - '0');
        }
        *seconds = clamp(number);
        return true;
    }
    int64_t when = 0;
    if (!parse_http_date(text, length, year_of(now), &when)) return false;
    *seconds = clamp(when - now);
    return true;
}

}  // namespace upd
