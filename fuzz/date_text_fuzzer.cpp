// Date texts from HTTP headers: the reader must stay inside the text, give
// the same answer twice, accept only texts that start with a weekday name,
// and read back every stamp it writes as text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "upd/platform.h"

namespace {

bool starts_with_weekday(const std::string &text)
{
    for (const auto &name : wkday) {
        if (text.compare(0, 4, std::string(name) + ",") == 0 || text.compare(0, 4, std::string(name) + " ") == 0)
            return true;
    }
    for (const auto &name : weekday) {
        if (text.compare(0, strlen(name) + 1, std::string(name) + ",") == 0) return true;
    }
    return false;
}

void check(bool ok)
{
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool zone_set = [] {
        setenv("TZ", "UTC", 1);
        tzset();
        return true;
    }();
    (void)zone_set;

    // The text ends at its first NUL, as a C string does.
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    const int32_t first = SysDateStrToTimeStamp(text.c_str());
    check(SysDateStrToTimeStamp(text.c_str()) == first);
    if (first != 0) {
        check(text.size() >= 24);
        check(starts_with_weekday(text));
    }

    // The first four bytes as a stamp: written as text, read back unchanged.
    if (size >= 4) {
        uint32_t stamp;
        memcpy(&stamp, data, 4);
        stamp &= 0x7FFFFFFFu;
        char *written = SysTimeStampToDateStr(stamp);
        check(written != nullptr);
        check(strlen(written) == 24);
        check(SysDateStrToTimeStamp(written) == static_cast<int32_t>(stamp));
        IN_free(written);
    }
    return 0;
}
