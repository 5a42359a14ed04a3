// Release documents: what the writer makes reads back the same, every field
// broken in turn is refused, and UTC times follow the calendar.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "update/release_doc.h"

namespace {

const char kHashA[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const char kHashB[] = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// A valid document, one line per element; cases change one line.
std::vector<std::string> good_lines()
{
    return {
        "libupd-release 1",
        "serial 12",
        "created 2026-12-25T06:00:00Z",
        "expires 2027-01-24T06:00:00Z",
        std::string("index 5120 ") + kHashA,
        std::string("file 0755 1234 ") + kHashB + " bin/tool",
        std::string("file 0644 0 ") + kHashA + " docs/read me.txt",
    };
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    return text;
}

bool parses(const std::string &text, upd::Release *release = nullptr)
{
    upd::Release scratch;
    return upd::parse_release(text.data(), text.size(), release != nullptr ? release : &scratch);
}

std::string hex(const unsigned char *data, size_t length)
{
    std::string out;
    char digits[3];
    for (size_t i = 0; i < length; i++) {
        snprintf(digits, sizeof digits, "%02x", data[i]);
        out += digits;
    }
    return out;
}

upd::ReleaseFile file(const std::string &name, uint32_t mode, uint64_t size, unsigned char fill)
{
    upd::ReleaseFile f;
    f.name = name;
    f.mode = mode;
    f.size = size;
    memset(f.sha256, fill, sizeof f.sha256);
    return f;
}

TEST(ReleaseDoc, ParsesEveryField)
{
    upd::Release release;
    ASSERT_TRUE(parses(joined(good_lines()), &release));
    EXPECT_EQ(release.serial, 12u);
    int64_t created = 0, expires = 0;
    ASSERT_TRUE(upd::parse_utc_time("2026-12-25T06:00:00Z", 20, &created));
    ASSERT_TRUE(upd::parse_utc_time("2027-01-24T06:00:00Z", 20, &expires));
    EXPECT_EQ(release.created, created);
    EXPECT_EQ(release.expires, expires);
    EXPECT_EQ(expires - created, 30 * 86400);
    EXPECT_EQ(release.index_size, 5120u);
    EXPECT_EQ(hex(release.index_sha256, upd::kSha256Bytes), kHashA);
    ASSERT_EQ(release.files.size(), 2u);
    EXPECT_EQ(release.files[0].name, "bin/tool");
    EXPECT_EQ(release.files[0].mode, 0755u);
    EXPECT_EQ(release.files[0].size, 1234u);
    EXPECT_EQ(hex(release.files[0].sha256, upd::kSha256Bytes), kHashB);
    EXPECT_EQ(release.files[1].name, "docs/read me.txt");
    EXPECT_EQ(release.files[1].mode, 0644u);
    EXPECT_EQ(release.files[1].size, 0u);

    // The written form is the same text, and lines out of name order come
    // back sorted.
    EXPECT_EQ(upd::format_release(release), joined(good_lines()));
    std::vector<std::string> reversed = good_lines();
    std::swap(reversed[5], reversed[6]);
    upd::Release sorted;
    ASSERT_TRUE(parses(joined(reversed), &sorted));
    EXPECT_EQ(upd::format_release(sorted), joined(good_lines()));
}

TEST(ReleaseDoc, WrittenDocumentsReadBack)
{
    struct Case {
        const char *what;
        upd::Release release;
    };
    std::vector<Case> cases;
    {
        Case c{"no files", {}};
        c.release.serial = 1;
        c.release.created = c.release.expires = 0;
        cases.push_back(c);
    }
    {
        Case c{"extremes", {}};
        c.release.serial = 4294967295u;
        c.release.created = 0;
        c.release.expires = 253402300799;  // 9999-12-31T23:59:59Z
        c.release.index_size = UINT64_MAX;
        memset(c.release.index_sha256, 0xff, upd::kSha256Bytes);
        c.release.files.push_back(file(std::string(upd::kReleaseNameMax, 'n'), 0777, UINT64_MAX, 0x01));
        c.release.files.push_back(file("0", 0, 0, 0));
        cases.push_back(c);
    }
    {
        // Unsorted input, bytes above 0x7f (sorted as unsigned), names with
        // spaces.
        Case c{"unsorted names", {}};
        c.release.serial = 99;
        c.release.created = 1798178400;
        c.release.expires = 1798178400 + 3600;
        c.release.index_size = 77;
        c.release.files.push_back(file("z last", 0600, 5, 0x10));
        c.release.files.push_back(file("\xc3\xa9t\xc3\xa9", 0640, 6, 0x20));
        c.release.files.push_back(file("a/b c/d", 0700, 7, 0x30));
        c.release.files.push_back(file("A", 0444, 8, 0x40));
        cases.push_back(c);
    }
    for (const Case &c : cases) {
        std::string text = upd::format_release(c.release);
        upd::Release back;
        ASSERT_TRUE(parses(text, &back)) << c.what << ":\n" << text;
        EXPECT_EQ(back.serial, c.release.serial) << c.what;
        EXPECT_EQ(back.created, c.release.created) << c.what;
        EXPECT_EQ(back.expires, c.release.expires) << c.what;
        EXPECT_EQ(back.index_size, c.release.index_size) << c.what;
        EXPECT_EQ(memcmp(back.index_sha256, c.release.index_sha256, upd::kSha256Bytes), 0) << c.what;
        ASSERT_EQ(back.files.size(), c.release.files.size()) << c.what;
        for (size_t i = 1; i < back.files.size(); i++) {
            EXPECT_LT(memcmp(back.files[i - 1].name.c_str(), back.files[i].name.c_str(),
                             std::min(back.files[i - 1].name.size(), back.files[i].name.size()) + 1),
                      0)
                << c.what << ": not sorted bytewise";
        }
        for (const upd::ReleaseFile &f : c.release.files) {
            const upd::ReleaseFile *found = back.find(f.name.c_str());
            ASSERT_NE(found, nullptr) << c.what << ": " << f.name;
            EXPECT_EQ(found->mode, f.mode);
            EXPECT_EQ(found->size, f.size);
            EXPECT_EQ(memcmp(found->sha256, f.sha256, upd::kSha256Bytes), 0);
        }
        EXPECT_EQ(upd::format_release(back), text) << c.what;
    }
}

TEST(ReleaseDoc, MalformedDocumentsAreRefused)
{
    struct Case {
        const char *what;
        size_t line;  // the line replaced
        std::string replacement;
    };
    const std::string file_tail = std::string(" 1234 ") + kHashB + " bin/tool";
    const Case cases[] = {
        {"other format version", 0, "libupd-release 2"},
        {"header with a trailing space", 0, "libupd-release 1 "},
        {"other header", 0, "release 1"},
        {"serial missing", 1, "serial "},
        {"serial with a leading zero", 1, "serial 012"},
        {"serial overflow", 1, "serial 4294967296"},
        {"serial far overflow", 1, "serial 99999999999999999999999"},
        {"serial negative", 1, "serial -1"},
        {"serial with a plus", 1, "serial +1"},
        {"serial in hex", 1, "serial 0x10"},
        {"serial two spaces", 1, "serial  12"},
        {"serial trailing space", 1, "serial 12 "},
        {"created in another form", 2, "created 2026-12-25 06:00:00Z"},
        {"created without Z", 2, "created 2026-12-25T06:00:00"},
        {"created with an offset", 2, "created 2026-12-25T06:00:00+00:00"},
        {"created on Feb 30", 2, "created 2026-02-30T06:00:00Z"},
        {"expires before created", 3, "expires 2026-12-25T05:59:59Z"},
        {"expires on hour 24", 3, "expires 2027-01-24T24:00:00Z"},
        {"index size with a leading zero", 4, std::string("index 05120 ") + kHashA},
        {"index size overflow", 4, std::string("index 18446744073709551616 ") + kHashA},
        {"index hash uppercase", 4,
         std::string("index 5120 ") + "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff"},
        {"index hash short", 4, std::string("index 5120 ") + std::string(kHashA).substr(1)},
        {"index hash long", 4, std::string("index 5120 ") + kHashA + "0"},
        {"index hash not hex", 4, std::string("index 5120 ") + "g" + std::string(kHashA).substr(1)},
        {"index without size", 4, std::string("index ") + kHashA},
        {"mode 01755", 5, "file 01755" + file_tail},
        {"mode 1755", 5, "file 1755" + file_tail},
        {"mode 4755", 5, "file 4755" + file_tail},
        {"mode 0855", 5, "file 0855" + file_tail},
        {"mode of three digits", 5, "file 755" + file_tail},
        {"file size with a leading zero", 5, std::string("file 0755 01234 ") + kHashB + " bin/tool"},
        {"file size overflow", 5, std::string("file 0755 18446744073709551616 ") + kHashB + " bin/tool"},
        {"file hash uppercase", 5,
         "file 0755 1234 FFEEDDCCBBAA99887766554433221100ffeeddccbbaa99887766554433221100 bin/tool"},
        {"file without name", 5, std::string("file 0755 1234 ") + kHashB},
        {"file with an empty name", 5, std::string("file 0755 1234 ") + kHashB + " "},
        {"file name over its bound", 5,
         std::string("file 0755 1234 ") + kHashB + " " + std::string(upd::kReleaseNameMax + 1, 'n')},
        {"duplicate name", 6, std::string("file 0644 0 ") + kHashA + " bin/tool"},
        {"unknown line", 6, "signer someone"},
        {"empty line", 6, ""},
        {"index twice", 5, std::string("index 5120 ") + kHashA},
        {"carriage return", 6, std::string("file 0644 0 ") + kHashA + " docs/read me.txt\r"},
        {"NUL in a name", 6, std::string("file 0644 0 ") + kHashA + " docs/read" + std::string(1, '\0') + "me.txt"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> lines = good_lines();
        ASSERT_LT(c.line, lines.size());
        lines[c.line] = c.replacement;
        EXPECT_FALSE(parses(joined(lines))) << c.what << ":\n" << joined(lines);
    }

    // Whole-text faults: order, missing lines, the final newline.
    std::vector<std::string> swapped = good_lines();
    std::swap(swapped[2], swapped[3]);
    std::vector<std::string> serial_after = good_lines();
    std::swap(serial_after[1], serial_after[4]);
    std::vector<std::string> no_index = good_lines();
    no_index.erase(no_index.begin() + 4, no_index.end());
    std::vector<std::string> no_header = good_lines();
    no_header.erase(no_header.begin());
    const std::string good = joined(good_lines());
    const struct {
        const char *what;
        std::string text;
    } texts[] = {
        {"created and expires swapped", joined(swapped)},
        {"serial after index", joined(serial_after)},
        {"no index line", joined(no_index)},
        {"no header", joined(no_header)},
        {"missing final newline", good.substr(0, good.size() - 1)},
        {"CRLF line ends",
         [&] {
             std::string crlf;
             for (const std::string &line : good_lines()) crlf += line + "\r\n";
             return crlf;
         }()},
        {"trailing blank line", good + "\n"},
        {"empty", ""},
        {"a NUL after the end", good + std::string(1, '\0')},
    };
    for (const auto &t : texts) EXPECT_FALSE(parses(t.text)) << t.what;

    // The refused parse leaves the release as it was.
    upd::Release kept;
    ASSERT_TRUE(parses(good, &kept));
    EXPECT_FALSE(parses(good.substr(0, good.size() - 1), &kept));
    EXPECT_EQ(kept.serial, 12u);
    EXPECT_EQ(kept.files.size(), 2u);
}

TEST(ReleaseDoc, FindMatchesWholeNamesOnly)
{
    upd::Release release;
    std::vector<std::string> lines = good_lines();
    lines.push_back(std::string("file 0644 1 ") + kHashA + " bin/tool2");
    lines.push_back(std::string("file 0644 2 ") + kHashA + " bin");
    ASSERT_TRUE(parses(joined(lines), &release));
    const struct {
        const char *name;
        bool found;
        uint64_t size;
    } cases[] = {
        {"bin/tool", true, 1234}, {"bin/tool2", true, 1},  {"bin", true, 2},       {"docs/read me.txt", true, 0},
        {"bin/too", false, 0},    {"bin/tool ", false, 0}, {"BIN/TOOL", false, 0}, {"", false, 0},
        {"zzz", false, 0},        {"a", false, 0},
    };
    for (const auto &c : cases) {
        const upd::ReleaseFile *f = release.find(c.name);
        if (!c.found) {
            EXPECT_EQ(f, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_EQ(f->name, c.name);
        EXPECT_EQ(f->size, c.size) << c.name;
    }
    EXPECT_EQ(release.find(nullptr), nullptr);
    EXPECT_EQ(upd::Release().find("bin/tool"), nullptr);
}

TEST(ReleaseDoc, UtcTimes)
{
    // Seconds counted independently: days since the epoch by whole years
    // and months.
    auto days_to = [](int year, int month, int day) {
        auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
        const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        int64_t days = 0;
        for (int y = 1970; y < year; y++) days += leap(y) ? 366 : 365;
        for (int m = 1; m < month; m++) days += lengths[m - 1] + (m == 2 && leap(year) ? 1 : 0);
        return days + day - 1;
    };
    const struct {
        const char *text;
        int year, month, day, hour, minute, second;
    } good[] = {
        {"1970-01-01T00:00:00Z", 1970, 1, 1, 0, 0, 0},      {"1972-02-29T23:59:59Z", 1972, 2, 29, 23, 59, 59},
        {"2000-02-29T12:34:56Z", 2000, 2, 29, 12, 34, 56},  {"2026-12-25T06:00:00Z", 2026, 12, 25, 6, 0, 0},
        {"2038-01-19T03:14:08Z", 2038, 1, 19, 3, 14, 8},    {"2100-03-01T00:00:00Z", 2100, 3, 1, 0, 0, 0},
        {"9999-12-31T23:59:59Z", 9999, 12, 31, 23, 59, 59},
    };
    for (const auto &g : good) {
        int64_t seconds = -1;
        ASSERT_TRUE(upd::parse_utc_time(g.text, strlen(g.text), &seconds)) << g.text;
        EXPECT_EQ(seconds, days_to(g.year, g.month, g.day) * 86400 + g.hour * 3600 + g.minute * 60 + g.second)
            << g.text;
        EXPECT_EQ(upd::format_utc_time(seconds), g.text);
    }
    EXPECT_EQ(upd::format_utc_time(0), "1970-01-01T00:00:00Z");

    const char *const bad[] = {
        "1969-12-31T23:59:59Z", "2026-02-29T00:00:00Z",
        "2100-02-29T00:00:00Z", "2026-02-30T00:00:00Z",
        "2026-04-31T00:00:00Z", "2026-13-01T00:00:00Z",
        "2026-00-10T00:00:00Z", "2026-01-00T00:00:00Z",
        "2026-01-32T00:00:00Z", "2026-01-01T24:00:00Z",
        "2026-01-01T23:60:00Z", "2026-01-01T23:59:60Z",
        "2026-01-01t00:00:00Z", "2026-01-01T00:00:00z",
        "2026-01-01T00:00:00",  "2026-01-01T00:00:00ZZ",
        "2026-1-01T00:00:00Z",  "+026-01-01T00:00:00Z",
        "2026-01-01T0 :00:00Z", "10000-01-01T00:00:00Z",
        "2026/01/01T00:00:00Z", "",
    };
    for (const char *text : bad) {
        int64_t seconds = 42;
        EXPECT_FALSE(upd::parse_utc_time(text, strlen(text), &seconds)) << text;
        EXPECT_EQ(seconds, 42) << text;
    }
    // The length given counts, not a terminating NUL.
    int64_t seconds = 0;
    EXPECT_FALSE(upd::parse_utc_time("2026-01-01T00:00:00Z", 19, &seconds));
}

}  // namespace
