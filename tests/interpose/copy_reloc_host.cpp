// A host built without position independence reads the library's exported
// data objects directly, so the linker gives it copies of them (copy
// relocations, which check_copy_relocs.sh confirms).  For the constants the
// library's own code keeps using its originals, and both must hold the same
// values: the names the library prints and reads, Base64's alphabet and
// masks, and its type.  The objects the library writes for the host to read
// (the host-name cache's answer and the cache) must be the host's copies.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <typeinfo>

#include "upd/upd.h"

#include "host_check.h"

// The names of a moment as the C library's "C" locale writes them, the
// oracle for both the host's copies and the library's own texts.
static void c_locale_names(const struct tm *moment, char abbr_day[8], char day[16], char abbr_month[8])
{
    strftime(abbr_day, 8, "%a", moment);
    strftime(day, 16, "%A", moment);
    strftime(abbr_month, 8, "%b", moment);
}

static void check_dates()
{
    // The first of each month of 1994 at noon, and seven days in a row
    // (RFC 850 dates have two-digit years of the 1900s).
    for (int m = 0; m < 12 + 7; ++m) {
        struct tm moment = {};
        moment.tm_year = 94;
        moment.tm_mon = m < 12 ? m : 0;
        moment.tm_mday = m < 12 ? 1 : 2 + (m - 12);
        moment.tm_hour = 12;
        const time_t stamp = timegm(&moment);
        gmtime_r(&stamp, &moment);
        char abbr_day[8], day[16], abbr_month[8];
        c_locale_names(&moment, abbr_day, day, abbr_month);

        // The host's copies.
        CHECK(strcmp(month[moment.tm_mon], abbr_month) == 0);
        CHECK(strcmp(wkday[moment.tm_wday], abbr_day) == 0);
        CHECK(strcmp(weekday[moment.tm_wday], day) == 0);

        // The library's originals, through what it prints and reads.
        char *text = SysTimeStampToDateStr(static_cast<uint32_t>(stamp));
        char expected[64];
        snprintf(expected, sizeof expected, "%s %s%3d 12:00:00 1994", abbr_day, abbr_month, moment.tm_mday);
        CHECK(text && strcmp(text, expected) == 0);
        IN_free(text);

        char http[64], rfc850[64];
        snprintf(http, sizeof http, "%s, %02d %s 1994 12:00:00 GMT", wkday[moment.tm_wday], moment.tm_mday,
                 month[moment.tm_mon]);
        snprintf(rfc850, sizeof rfc850, "%s, %02d-%s-94 12:00:00 GMT", weekday[moment.tm_wday], moment.tm_mday,
                 month[moment.tm_mon]);
        CHECK(SysDateStrToTimeStamp(http) == static_cast<int32_t>(stamp));
        CHECK(SysDateStrToTimeStamp(rfc850) == static_cast<int32_t>(stamp));
    }
    CHECK(month[12][0] == '\0');
}

static void check_base64()
{
    // The masks as the host's copy holds them.
    for (int width = 0; width <= 8; ++width) CHECK(CBase64::m_nMask[width] == (1 << width) - 1);

    // 48 bytes whose 64 six-bit groups count from 0 to 63 encode to the
    // alphabet itself, as the library's code reads it.
    unsigned char input[48];
    for (int group = 0; group < 64; group += 4) {
        unsigned char *out = input + group / 4 * 3;
        out[0] = static_cast<unsigned char>(group << 2 | (group + 1) >> 4);
        out[1] = static_cast<unsigned char>(((group + 1) & 15) << 4 | (group + 2) >> 2);
        out[2] = static_cast<unsigned char>(((group + 2) & 3) << 6 | (group + 3));
    }
    char encoded[128];
    CBase64 coder;
    CHECK(coder.Encode(input, 48, encoded) == 66);
    CHECK(CBase64::m_sBase64Alphabet && strlen(CBase64::m_sBase64Alphabet) == 64);
    CHECK(strncmp(encoded, CBase64::m_sBase64Alphabet, 64) == 0 && strcmp(encoded + 64, "\r\n") == 0);

    // RFC 4648's example both ways.
    CBase64 other;
    CHECK(other.Encode(reinterpret_cast<const unsigned char *>("foobar"), 6, encoded) > 0);
    CHECK(strcmp(encoded, "Zm9vYmFy\r\n") == 0);
    unsigned char decoded[16];
    CHECK(other.Decode("Zm9vYmFy", -1, decoded) == 6 && memcmp(decoded, "foobar", 6) == 0);

    // The object the library built has the type the host names.
    CBase64 *made = new CBase64;
    CHECK(typeid(*made) == typeid(CBase64));
    delete made;
}

static void check_written_data()
{
    const int cached = resolv.count;
    struct hostent *asked = zq_gethostbyname("127.0.0.1");
    CHECK(asked != nullptr);
    CHECK(resolv.count == cached + 1);

    // The cached answer is copied into hent_data and its buffers.
    struct hostent *hit = zq_gethostbyname("127.0.0.1");
    CHECK(hit == &hent_data);
    CHECK(hent_data.h_name == hent_name && strcmp(hent_name, "127.0.0.1") == 0);
    CHECK(hent_data.h_aliases == hent_aliases && hent_aliases[0] == hent_alias);
    CHECK(hent_data.h_addr_list == hent_addr_list && hent_addr_list[0] == hent_addr && !hent_addr_list[1]);
    CHECK(hent_data.h_length == 4 && memcmp(hent_addr, "\x7f\x00\x00\x01", 4) == 0);
    CHECK(resolv.count == cached + 1);

    CHECK(resolv_uninit() == 0);
    CHECK(resolv.count == 0);
}

int main()
{
    check_dates();
    check_base64();
    check_written_data();
    if (failures) return 1;
    printf("copy relocations: the host's copies and the library agree\n");
    return 0;
}
