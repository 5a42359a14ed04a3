// The clock: current time stamp, time stamp as local date text, the fixed
// answers of this platform, and the name tables of the date reader.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "upd/platform.h"

const char wkday[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char weekday[7][10] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char month[13][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec", ""};

uint32_t SysGetTimeStamp(void)
{
    return static_cast<uint32_t>(time(nullptr));
}

char *SysTimeStampToDateStr(uint32_t stamp)
{
    time_t t = static_cast<time_t>(stamp);
    struct tm local;
    if (!localtime_r(&t, &local)) return nullptr;
    if (local.tm_wday < 0 || local.tm_wday > 6 || local.tm_mon < 0 || local.tm_mon > 11) return nullptr;
    // The layout of asctime, without its line end.
    char text[64];
    int len = snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", wkday[local.tm_wday], month[local.tm_mon],
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, local.tm_year + 1900);
    if (len < 0 || static_cast<size_t>(len) >= sizeof text) return nullptr;
    return IN_strdup_alloc(text);
}

void SysGetTime(SysTime *time)
{
    if (time) memset(time, 0, sizeof *time);
}

void SysQueryPerformaceCounter(void) {}

double SysGetPerformaceTime(void)
{
    return 0.0;
}
