// Splitting the index text into lines and reading one line.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "update/index_lines.h"

namespace {

// The lambda captures nothing, so that it can serve as a plain callback; the vector it fills
// reaches it through the context pointer. Each line is copied with its length, which keeps a NUL
// byte inside a line.
std::vector<std::string> split(const std::string &text)
{
    std::vector<std::string> lines;
    upd::split_index_lines(
        text.data(), text.size(),
        [](const char *line, size_t length, void *context) {
            static_cast<std::vector<std::string> *>(context)->push_back(std::string(line, length));
        },
        &lines);
    return lines;
}

typedef std::vector<std::string> Lines;

// Any run of "\r" and "\n" bytes acts as one separator: empty lines are not reported, and a last
// line needs no line end. "\n\r\n\r" therefore gives no lines, while "  \n" gives one, because
// blanks are content.
TEST(IndexLines, SplitsOnEveryLineEnd)
{
    struct Case {
        std::string text;
        Lines lines;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
        {"a\r\n\r\nb\n\nc\r\rd\n", {"a", "b", "c", "d"}},
        {"\n\r\n\r", {}},
        {"a\r", {"a"}},
        {"a\n\r", {"a"}},  // "\n" then a lone "\r"
        {"a\r\r\nb", {"a", "b"}},
        {"  \n", {"  "}},
        {std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(split(c.text), c.lines) << testing::PrintToString(c.text);
    }
}

TEST(IndexLines, NeverReadsPastTheText)
{
    // The text is cut out of a larger buffer whose next byte is a line end.
    const std::string buffer = "+ d n 1\rX";
    Lines lines;
    // The 8 bytes take in the "\r" and stop before the X; a splitter that went on to the end of
    // the buffer would report X as a second line.
    upd::split_index_lines(
        buffer.data(), 8,
        [](const char *line, size_t length, void *context) {
            static_cast<Lines *>(context)->push_back(std::string(line, length));
        },
        &lines);
    EXPECT_EQ(lines, Lines({"+ d n 1"}));
    EXPECT_EQ(split(std::string("x\r", 2)), Lines({"x"}));
}

struct Parsed {
    bool ok;
    char action;
    std::string digest, name;
    uint64_t size;
};

Parsed parse(const std::string &line)
{
    upd::IndexLine out;
    Parsed p{false, 0, "", "", 0};
    p.ok = upd::parse_index_line(line.data(), line.size(), &out);
    // A refused line keeps the zeros and empty strings set above; out is read only where the
    // parser says it filled it.
    if (p.ok) {
        p.action = out.action;
        p.digest = out.digest;
        p.name = out.name;
        p.size = out.size;
    }
    return p;
}

// The first byte is the action whatever it is, and blanks before the other fields are skipped.
// Reading stops at the first byte that cannot belong to the size, so "12abc" is 12, but at least
// one digit is required.
TEST(IndexLines, ReadsFourFields)
{
    const std::string d(32, 'f');
    // 256 characters are the most a digest or a name takes. With "xyz" attached, the digest ends
    // after 256 and "xyz" becomes the name; an "n" after that lands in the size field, has no
    // digit, and the line is refused.
    const std::string t256(256, 'n');
    struct Case {
        std::string line;
        bool ok;
        char action;
        std::string digest, name;
        // A minus sign wraps modulo 2^64: -1 gives UINT64_MAX, and -4294967296 gives 2^64 -
        // 4294967296, which is UINT64_MAX - 4294967295. A magnitude too large for 64 bits gives
        // UINT64_MAX with either sign.
        uint64_t size;
    } cases[] = {
        {"+ " + d + " bin/tool 1234", true, '+', d, "bin/tool", 1234},
        {"0\t" + d + "\t\tname\t7", true, '0', d, "name", 7},
        {"-" + d + " gone 0", true, '-', d, "gone", 0},  // no space after the action
        {"+ d n 12abc", true, '+', "d", "n", 12},
        {"+ d n +12", true, '+', "d", "n", 12},
        // The size is 64 bits wide: files of 2 GiB, 4 GiB and more keep
        // their whole size; past 2^64 - 1 it stays 2^64 - 1.
        {"+ d n 0", true, '+', "d", "n", 0},
        {"+ d n 2147483647", true, '+', "d", "n", 2147483647u},
        {"+ d n 2147483648", true, '+', "d", "n", 2147483648u},
        {"+ d n 4294967295", true, '+', "d", "n", 4294967295u},
        {"+ d n 4294967296", true, '+', "d", "n", 4294967296u},
        {"+ d n 4294967297", true, '+', "d", "n", 4294967297u},
        {"+ d n 5000000000123", true, '+', "d", "n", 5000000000123u},
        {"+ d n 18446744073709551614", true, '+', "d", "n", UINT64_MAX - 1},
        {"+ d n 18446744073709551615", true, '+', "d", "n", UINT64_MAX},
        {"+ d n 18446744073709551616", true, '+', "d", "n", UINT64_MAX},
        {"+ d n 18446744073709551625", true, '+', "d", "n", UINT64_MAX},
        {"+ d n 99999999999999999999999", true, '+', "d", "n", UINT64_MAX},
        {"+ d n 00000000000000000000000000012", true, '+', "d", "n", 12},
        {"+ d n 4294967297x", true, '+', "d", "n", 4294967297u},
        {"+ d n -1", true, '+', "d", "n", UINT64_MAX},
        {"+ d n -4294967296", true, '+', "d", "n", UINT64_MAX - 4294967295u},
        {"+ d n -99999999999999999999999", true, '+', "d", "n", UINT64_MAX},
        {"+ d n 007", true, '+', "d", "n", 7},
        {"# d n 1", true, '#', "d", "n", 1},  // read; the check skips the action
        {" + d 5", true, ' ', "+", "d", 5},   // "%c" takes the blank
        {" + d n 5", false, 0, "", "", 0},
        // Long tokens spill into the next field.
        {"+ " + t256 + "xyz 5", true, '+', t256, "xyz", 5},
        {"+ " + t256 + "xyz n 5", false, 0, "", "", 0},
        {"+ d " + t256 + " 5", true, '+', "d", t256, 5},
        {"+ d " + t256 + "7 x", true, '+', "d", t256, 7},
        // Fewer than four fields.
        {"+", false, 0, "", "", 0},
        {"+ d", false, 0, "", "", 0},
        {"+ d n", false, 0, "", "", 0},
        {"+ d n x", false, 0, "", "", 0},
        {"+ d n +", false, 0, "", "", 0},
        {"+ d n -", false, 0, "", "", 0},
        {"# a comment", false, 0, "", "", 0},
        {"       ", false, 0, "", "", 0},
        {"", false, 0, "", "", 0},
        // A NUL byte anywhere refuses the line.
        {std::string("+ d n 1\0", 8), false, 0, "", "", 0},
        {std::string("+ d\0x n 1", 9), false, 0, "", "", 0},
    };
    for (const Case &c : cases) {
        const Parsed p = parse(c.line);
        SCOPED_TRACE(testing::PrintToString(c.line.substr(0, 80)));
        ASSERT_EQ(p.ok, c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(p.action, c.action);
        EXPECT_EQ(p.digest, c.digest);
        EXPECT_EQ(p.name, c.name);
        EXPECT_EQ(p.size, c.size);
    }
}

// The limit is inclusive, and a longer line is refused rather than cut. Cut at the limit, the one
// with the x's would still read as size 1, just as "12abc" reads as 12.
TEST(IndexLines, LongLinesAreSkippedWhole)
{
    // "+ d n 1" is 7 bytes; the blanks after the size pad it to exactly the limit without changing
    // what is read.
    std::string longest = "+ d n 1" + std::string(upd::kIndexLineMax - 7, ' ');
    ASSERT_EQ(longest.size(), upd::kIndexLineMax);
    EXPECT_TRUE(parse(longest).ok);
    EXPECT_FALSE(parse(longest + " ").ok);
    EXPECT_FALSE(parse("+ d n 1" + std::string(1 << 20, 'x')).ok);
}

}  // namespace
