// The Retry-After reader on its own: both forms of the field, the three
// forms of an HTTP-date, and what it refuses, against dates worked out by
// the C library's timegm.
#include <time.h>

#include <gtest/gtest.h>

#include <string>

#include "download/retry_after.h"

namespace {

int64_t utc(int year, int month, int day, int hour, int minute, int second)
{
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return static_cast<int64_t>(timegm(&fields));
}

TEST(RetryAfter, HttpDatesInEachFormAreReadAsGmt)
{
    struct Case {
        const char *text;
        int now_year;
        bool read;
        int64_t expected;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 2026, true, utc(1994, 11, 6, 8, 49, 37)},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 2026, true, utc(1994, 11, 6, 8, 49, 37)},
        {"Sun Nov  6 08:49:37 1994", 2026, true, utc(1994, 11, 6, 8, 49, 37)},
        {"Thu Nov 16 08:49:37 1994", 2026, true, utc(1994, 11, 16, 8, 49, 37)},
        {"Tue, 29 Feb 2000 23:59:59 GMT", 2026, true, utc(2000, 2, 29, 23, 59, 59)},
        {"Thu, 31 Dec 2037 23:59:59 GMT", 2026, true, utc(2037, 12, 31, 23, 59, 59)},
        // Past a 32-bit time_t: 2100-01-01 is 4102444800.
        {"Fri, 01 Jan 2100 00:00:00 GMT", 2026, true, 4102444800LL},
        // A two-digit year is the one at most fifty years ahead (2076 is
        // 1976 and 100 years of 36525 days), else the most recent past one.
        {"Wednesday, 01-Jan-76 00:00:00 GMT", 2026, true, utc(1976, 1, 1, 0, 0, 0) + 36525LL * 86400},
        {"Saturday, 01-Jan-77 00:00:00 GMT", 2026, true, utc(1977, 1, 1, 0, 0, 0)},
        {"Wednesday, 01-Jan-20 00:00:00 GMT", 1990, true, utc(2020, 1, 1, 0, 0, 0)},
        {"Sunday, 01-Jan-41 00:00:00 GMT", 1990, true, utc(1941, 1, 1, 0, 0, 0)},
        // Refused: another zone, a day the month lacks, hours out of range,
        // names in other case, a day not padded as the form says, extra text.
        {"Sun, 06 Nov 1994 08:49:37 UTC", 2026, false, 0},
        {"Sun, 31 Feb 1994 08:49:37 GMT", 2026, false, 0},
        {"Mon, 29 Feb 1900 08:49:37 GMT", 2026, false, 0},
        {"Sun, 06 Nov 1994 24:00:00 GMT", 2026, false, 0},
        {"Sun, 06 Nov 1994 08:60:00 GMT", 2026, false, 0},
        {"sun, 06 Nov 1994 08:49:37 GMT", 2026, false, 0},
        {"Sun, 06 nov 1994 08:49:37 GMT", 2026, false, 0},
        {"Sun,  6 Nov 1994 08:49:37 GMT", 2026, false, 0},
        {"Sun Nov 06 08:49:37 1994 ", 2026, false, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMTX", 2026, false, 0},
        {"Sun, 06 Nov 1994 08:49:37", 2026, false, 0},
        {"Sun, 06 Nov 94 08:49:37 GMT", 2026, false, 0},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", 2026, false, 0},
        {"Sun, 00 Nov 1994 08:49:37 GMT", 2026, false, 0},
        {"", 2026, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int64_t seconds = -1;
        const std::string text(c.text);
        EXPECT_EQ(upd::parse_http_date(text.data(), text.size(), c.now_year, &seconds), c.read);
        if (c.read) {
            EXPECT_EQ(seconds, c.expected);
        }
    }
}

TEST(RetryAfter, TheWaitIsDelaySecondsOrTheDateLessNowWithinADay)
{
    const int64_t date = utc(1994, 11, 6, 8, 49, 37);
    const std::string padded_five = std::string(63, '0') + "5";
    struct Case {
        std::string text;
        int64_t now;
        bool read;
        int64_t wait;
    } cases[] = {
        {"120", 0, true, 120},
        {"0", 0, true, 0},
        {" 5 ", 0, true, 5},
        {"\t7\t", 0, true, 7},
        {"86400", 0, true, 86400},
        {"86401", 0, true, 86400},
        {"99999999999999999999999999999999", 0, true, 86400},
        {padded_five, 0, true, 5},
        {"0" + padded_five, 0, false, 0},  // longer than any value looked at
        {"Sun, 06 Nov 1994 08:49:37 GMT", date - 30, true, 30},
        {"Sunday, 06-Nov-94 08:49:37 GMT", date - 30, true, 30},
        {"Sun Nov  6 08:49:37 1994", date - 30, true, 30},
        {"  Sun, 06 Nov 1994 08:49:37 GMT  ", date - 1, true, 1},
        {"Sun, 06 Nov 1994 08:49:37 GMT", date, true, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT", date + 3600, true, 0},  // already past
        {"Sun, 06 Nov 1994 08:49:37 GMT", date - 2 * 86400, true, 86400},
        {"-5", 0, false, 0},
        {"+5", 0, false, 0},
        {"5s", 0, false, 0},
        {"1.5", 0, false, 0},
        {"5 6", 0, false, 0},
        {"soon", 0, false, 0},
        {"", 0, false, 0},
        {"   ", 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("[" + c.text + "]");
        int64_t wait = -1;
        EXPECT_EQ(upd::parse_retry_after(c.text.data(), c.text.size(), c.now, &wait), c.read);
        if (c.read) {
            EXPECT_EQ(wait, c.wait);
        }
        if (!c.read) {
            EXPECT_EQ(wait, -1);
        }
    }
}

}  // namespace
