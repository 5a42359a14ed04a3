// Clock, date text and the three HTTP date forms, read as local time in
// zones with and without an offset.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "upd/platform.h"

namespace {

// Sets TZ for one test and restores the old zone afterwards.
class ZoneScope {
public:
    // The old value is copied before setenv(), which may invalidate the pointer from getenv().
    // tzset() then makes the C library take up the new zone. TZ belongs to the whole process, so a
    // scope affects all conversions made while it lives.
    explicit ZoneScope(const char *zone)
    {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneScope()
    {
        // An unset TZ and an empty one mean different things to the C library, so had_ records
        // which it was, and an unset variable is removed again.
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// POSIX zone strings count westward, so "CET-1" is one hour ahead of UTC. Summer time runs from
// the last Sunday of March to the last Sunday of October. With the rules in the string itself, no
// zone database is needed.
const char *const kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
// Five hours behind UTC, four in summer, which runs from the second Sunday of March to the first
// Sunday of November.
const char *const kNewYork = "EST5EDT,M3.2.0,M11.1.0";
const int32_t kNov6 = 784111777;  // 1994-11-06 08:49:37 UTC
const int32_t kJul3 = 773236800;  // 1994-07-03 12:00:00 UTC

// Takes ownership of the text and releases it with IN_free(). A null result turns into "<null>",
// so a failed conversion shows up as an ordinary mismatch.
std::string take(char *heap)
{
    std::string s = heap ? heap : "<null>";
    IN_free(heap);
    return s;
}

TEST(DateParse, ThreeFormsGiveTheSameStamp)
{
    ZoneScope zone("UTC");
    const char *forms[] = {
        "Sun, 06 Nov 1994 08:49:37 GMT",     "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
        "Mon, 06 Nov 1994 08:49:37 GMT",      // the weekday is not compared with the date
        "Sun, 06 Nov 1994 08:49:37 GMT+1",    // nothing after "GMT" is looked at
        "Sun Nov  6 08:49:37 1994 trailing",  // nothing after the year is looked at
        "Thursday, 06-Nov-94 08:49:37 GMT",
    };
    for (const char *text : forms) EXPECT_EQ(SysDateStrToTimeStamp(text), kNov6) << text;
    // "Wednesday" is the longest name, so here the date starts furthest to the right.
    EXPECT_EQ(SysDateStrToTimeStamp("Wednesday, 09-Nov-94 08:49:37 GMT"), kNov6 + 3 * 86400);
    // A two-digit day fills the column that is padded with a space in "Nov  6".
    EXPECT_EQ(SysDateStrToTimeStamp("Sun Nov 16 08:49:37 1994"), kNov6 + 10 * 86400);
}

TEST(DateParse, EveryFullWeekdayName)
{
    ZoneScope zone("UTC");
    // The names run from six to nine letters, which moves the date that follows. The date itself
    // stays the same, so most of these weekdays do not fit it.
    for (const auto &name : weekday) {
        std::string text = std::string(name) + ", 06-Nov-94 08:49:37 GMT";
        EXPECT_EQ(SysDateStrToTimeStamp(text.c_str()), kNov6) << text;
    }
    for (const auto &name : wkday) {
        std::string text = std::string(name) + ", 06 Nov 1994 08:49:37 GMT";
        EXPECT_EQ(SysDateStrToTimeStamp(text.c_str()), kNov6) << text;
    }
}

// Day 32 of October is 1 November, five days before kNov6: 784111777 - 5 * 86400 = 783679777.
TEST(DateParse, MonthsAndCarries)
{
    ZoneScope zone("UTC");
    // The loop stops at 12 because the table has a thirteenth, empty entry.
    for (int m = 0; m < 12; ++m) {
        std::string text = std::string("Sun, 01 ") + month[m] + " 2001 00:00:00 GMT";
        struct tm tm = {};
        tm.tm_year = 101;
        tm.tm_mon = m;
        tm.tm_mday = 1;
        // timegm() always computes in UTC, and it agrees with the local-time reading only because
        // the zone is set to UTC.
        EXPECT_EQ(SysDateStrToTimeStamp(text.c_str()), static_cast<int32_t>(timegm(&tm))) << text;
    }
    // Values are not range-tested: a day 32 carries into the next month.
    EXPECT_EQ(SysDateStrToTimeStamp("Sun, 32 Oct 1994 08:49:37 GMT"), 783679777);
    // 97 seconds are one minute and 37 seconds, hence exactly 60 more than kNov6.
    EXPECT_EQ(SysDateStrToTimeStamp("Sun, 06 Nov 1994 08:49:97 GMT"), kNov6 + 60);
}

// A text that fits none of the forms answers 0, as does a null pointer. A well-formed date outside
// the range answers -1 instead.
TEST(DateParse, RejectedTexts)
{
    ZoneScope zone("UTC");
    const char *rejected[] = {
        "",
        "Sun",
        "sun, 06 Nov 1994 08:49:37 GMT",  // weekday with a small letter
        "Sun, 06 nov 1994 08:49:37 GMT",  // month with a small letter
        "Sun, 06 Xyz 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun,06 Nov 1994 08:49:37 GMT",  // no space after the comma
        "Sun, 6 Nov 1994 08:49:37 GMT",  // one-digit day shifts the separators
        "Sun, 06 Nov",                   // stops in the middle
        "Sun, 06 Nov 1994 08:49:37 GM",
        "Sun Nov  6 08:49:37 199",
        "Sun, 06 Nov 1994 08-49-37 GMT",
        "Sun, 06-Nov-94 08:49:37 GMT",       // short name in the RFC 850 form
        "Sunday, 06 Nov 1994 08:49:37 GMT",  // full name in the RFC 1123 form
        "Sunday 06-Nov-94 08:49:37 GMT",
        "Sunday, 06-Nov-94 08:49:37 UTC",
        "Sundae, 06-Nov-94 08:49:37 GMT",
        "Funday, 06-Nov-94 08:49:37 GMT",
        "Sunday, 06-Nov-94 08:49:37",
        "Xyz, 06 Nov 1994 08:49:37 GMT",
        "Sun Xyz  6 08:49:37 1994",
        "Sun Nov  6 08:49:37",
        "Saturdays, 06-Nov-94 08:49:37 GMT",   // nine characters, but no weekday
        "Wednesdays, 06-Nov-94 08:49:37 GMT",  // ten characters
        "Su, 06 Nov 1994 08:49:37 GMT",
    };
    for (const char *text : rejected) EXPECT_EQ(SysDateStrToTimeStamp(text), 0) << "'" << text << "'";
    EXPECT_EQ(SysDateStrToTimeStamp(nullptr), 0);
}

TEST(DateParse, NumberFieldsReadAsAtoiReadsThem)
{
    ZoneScope zone("UTC");
    // A space-padded field reads; a field without digits is 0.
    EXPECT_EQ(SysDateStrToTimeStamp("Sun,  6 Nov 1994 08:49:37 GMT"), kNov6);
    // "xx" reads as 0, which takes away the 37 seconds.
    EXPECT_EQ(SysDateStrToTimeStamp("Sun, 06 Nov 1994 08:49:xx GMT"), kNov6 - 37);
    // "4x" reads as 4, so the time is 08:04:37, 45 minutes earlier.
    EXPECT_EQ(SysDateStrToTimeStamp("Sun, 06 Nov 1994 08:4x:37 GMT"), kNov6 - 45 * 60);
}

// The stamp has 32 bits with a sign and so spans December 1901 to January 2038; both years lie
// outside.
TEST(DateParse, UnrepresentableTimeAnswersMinusOne)
{
    ZoneScope zone("UTC");
    EXPECT_EQ(SysDateStrToTimeStamp("Sun, 06 Nov 9999 08:49:37 GMT"), -1);
    EXPECT_EQ(SysDateStrToTimeStamp("Sun, 06 Nov 1800 08:49:37 GMT"), -1);
}

TEST(DateParse, TextIsTakenAsLocalTime)
{
    {
        // The block ends this zone before the next is set. "GMT" must be present in the text but
        // does not shift the result: 08:49:37 in Berlin is 07:49:37 UTC, so the stamp is 3600
        // lower.
        ZoneScope zone(kBerlin);
        // November: standard time, one hour ahead of UTC.
        EXPECT_EQ(SysDateStrToTimeStamp("Sun, 06 Nov 1994 08:49:37 GMT"), kNov6 - 3600);
        EXPECT_EQ(SysDateStrToTimeStamp("Sunday, 06-Nov-94 08:49:37 GMT"), kNov6 - 3600);
        EXPECT_EQ(SysDateStrToTimeStamp("Sun Nov  6 08:49:37 1994"), kNov6 - 3600);
        // July: the system decides that daylight-saving time applies.
        EXPECT_EQ(SysDateStrToTimeStamp("Sun, 03 Jul 1994 12:00:00 GMT"), kJul3 - 7200);
    }
    {
        ZoneScope zone(kNewYork);
        // 6 November 1994 is the first Sunday of the month, when summer time ends at 02:00. At
        // 08:49:37 standard time already holds, hence five hours and not four.
        EXPECT_EQ(SysDateStrToTimeStamp("Sun, 06 Nov 1994 08:49:37 GMT"), kNov6 + 5 * 3600);
        EXPECT_EQ(SysDateStrToTimeStamp("Sun, 03 Jul 1994 12:00:00 GMT"), kJul3 + 4 * 3600);
    }
}

TEST(DateText, AsctimeLayoutWithoutLineEnd)
{
    {
        ZoneScope zone("UTC");
        // The day is padded with a space to two columns, and the newline that asctime() adds is
        // absent.
        EXPECT_EQ(take(SysTimeStampToDateStr(kNov6)), "Sun Nov  6 08:49:37 1994");
        EXPECT_EQ(take(SysTimeStampToDateStr(0)), "Thu Jan  1 00:00:00 1970");
        EXPECT_EQ(take(SysTimeStampToDateStr(2147483647u)), "Tue Jan 19 03:14:07 2038");
        EXPECT_EQ(take(SysTimeStampToDateStr(kNov6 + 10 * 86400)), "Wed Nov 16 08:49:37 1994");
    }
    {
        ZoneScope zone(kBerlin);
        EXPECT_EQ(take(SysTimeStampToDateStr(kNov6)), "Sun Nov  6 09:49:37 1994");
        EXPECT_EQ(take(SysTimeStampToDateStr(static_cast<uint32_t>(kJul3))), "Sun Jul  3 14:00:00 1994");
    }
}

TEST(DateText, ReadsBackToTheSameStamp)
{
    for (const char *zone : {"UTC", kBerlin, kNewYork}) {
        ZoneScope scope(zone);
        // The stamp 1 falls on 31 December 1969 in New York, and 1616898600 is ninety minutes
        // after Berlin changed to summer time in 2021. None lies in the hour that a zone repeats
        // in autumn, where one text would fit two stamps.
        for (uint32_t stamp : {1u, 784111777u, 1000000000u, 1616898600u, 2147483647u}) {
            char *text = SysTimeStampToDateStr(stamp);
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(strlen(text), 24u);
            EXPECT_EQ(SysDateStrToTimeStamp(text), static_cast<int32_t>(stamp)) << zone << ": " << text;
            IN_free(text);
        }
    }
}

TEST(Clock, TimeStampIsTheSystemTime)
{
    time_t before = time(nullptr);
    uint32_t now = SysGetTimeStamp();
    time_t after = time(nullptr);
    // Two readings of time() enclose the value, so a second that ticks over during the test does
    // no harm.
    EXPECT_GE(now, static_cast<uint32_t>(before));
    EXPECT_LE(now, static_cast<uint32_t>(after));
}

TEST(Clock, FixedAnswers)
{
    SysTime t;
    // Filling the structure with ones first proves that SysGetTime() writes the zeros in every
    // field.
    memset(&t, 0xFF, sizeof t);
    SysGetTime(&t);
    const uint16_t fields[] = {t.year, t.month, t.day_of_week, t.day, t.hour, t.minute, t.second};
    for (uint16_t f : fields) EXPECT_EQ(f, 0);
    EXPECT_EQ(sizeof(SysTime), 14u);
    SysGetTime(nullptr);
    SysQueryPerformaceCounter();
    EXPECT_EQ(SysGetPerformaceTime(), 0.0);
}

TEST(Clock, NameTables)
{
    // Rows have a fixed width with room for the terminator: 7 * 4 for the short names, 7 * 10 for
    // the full ones, since "Wednesday" needs ten bytes, and 13 * 4 for the months with the empty
    // last row.
    EXPECT_EQ(sizeof wkday, 28u);
    EXPECT_EQ(sizeof weekday, 70u);
    EXPECT_EQ(sizeof month, 52u);
    EXPECT_STREQ(wkday[0], "Sun");
    EXPECT_STREQ(wkday[6], "Sat");
    EXPECT_STREQ(weekday[0], "Sunday");
    EXPECT_STREQ(weekday[3], "Wednesday");
    for (int i = 6; i < 10; ++i) EXPECT_EQ(weekday[0][i], '\0') << "zero fill";
    EXPECT_STREQ(month[0], "Jan");
    EXPECT_STREQ(month[11], "Dec");
    EXPECT_STREQ(month[12], "");
}

}  // namespace
