// JSON lines of --json: every line a parser accepts, with the bytes given
// back as the code points they encode and each stray byte as U+FFFD.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "json_line.h"

using updctl::json_string;
using updctl::JsonLine;

namespace {

// Checks the JSON text that json_string and JsonLine produce, mostly by letting Python's json
// module read it back. The tests build one JSON text per line and pass the lines to python_json,
// which runs a script in a separate process and returns its output and exit status. They then
// compare that output with expected values, or with what Python's own decoder makes of the same
// bytes. The print test reads the written file directly instead.
const std::string kFffd = "\xEF\xBF\xBD";

// Runs python3's json module on `lines` (one JSON text a line) and returns
// what the script prints (its output and errors), with its exit status.
// The script is given on the command line; the lines go through a file so
// that no quoting of the shell is involved.
std::string python_json(const std::vector<std::string> &lines, const std::string &script, int *status,
                        const std::string &arg = "")
{
    // mkstemp replaces the X's in place, so these must be writable arrays, and they hold the real
    // file names only after the calls.
    char in_name[] = "/tmp/json_line_in.XXXXXX";
    char out_name[] = "/tmp/json_line_out.XXXXXX";
    const int in_fd = mkstemp(in_name);
    const int out_fd = mkstemp(out_name);
    if (in_fd < 0 || out_fd < 0) {
        *status = -1;
        return "cannot make temporary files";
    }
    std::string all;
    for (const auto &l : lines) all += l + "\n";
    if (write(in_fd, all.data(), all.size()) != static_cast<ssize_t>(all.size())) *status = -1;
    close(in_fd);
    // This descriptor only served to reserve a unique name; the shell's redirection opens the file
    // again and fills it.
    close(out_fd);
    // Unique because it extends a name that mkstemp has already made unique.
    const std::string script_name = std::string(in_name) + ".py";
    {
        // The inner block destroys the stream, which flushes and closes the script before Python
        // is started on it.
        std::ofstream py(script_name);
        py << script;
    }
    // Error output joins the result, so a failed assertion can show Python's traceback. The
    // optional argument reaches the script as sys.argv[1].
    const std::string cmd =
        std::string("python3 ") + script_name + " " + arg + " < " + in_name + " > " + out_name + " 2>&1";
    *status = std::system(cmd.c_str());
    std::ifstream out(out_name);
    std::stringstream ss;
    ss << out.rdbuf();
    unlink(in_name);
    unlink(out_name);
    unlink(script_name.c_str());
    return ss.str();
}

// For each line: the code points of the "s" value as hex, space separated.
const char kCodePoints[] = R"(import json, sys
for line in sys.stdin:
    obj = json.loads(line, strict=True)
    print(' '.join('%x' % ord(ch) for ch in obj['s']))
)";

// Must print exactly as the Python script does: lowercase hex, no padding, single spaces. An 'a'
// followed by U+FFFD gives "61 fffd", and no code points give an empty string, matching Python's
// empty line.
std::string code_points(const std::vector<uint32_t> &cps)
{
    std::string out;
    for (size_t i = 0; i < cps.size(); ++i) {
        // Room enough for a space, the eight hex digits a 32-bit value can need, and the final
        // NUL.
        char buf[16];
        std::snprintf(buf, sizeof buf, "%s%x", i ? " " : "", cps[i]);
        out += buf;
    }
    return out;
}

// The table fixes the rule of one U+FFFD per stray byte, not per broken sequence: the surrogate ED
// A0 80 gives three. A valid character right after stray bytes must still be recognised, so F0 9F
// C3 A9 gives two replacements and then E9.
TEST(JsonString, EveryStringParsesToItsCodePoints)
{
    const uint32_t R = 0xFFFD;
    const struct {
        const char *name;
        // A std::string so that the case with a NUL inside, built with an explicit length, keeps
        // the bytes after it.
        std::string bytes;
        std::vector<uint32_t> expected;
    } cases[] = {
        {"empty", "", {}},
        {"plain", "bin/app", {'b', 'i', 'n', '/', 'a', 'p', 'p'}},
        {"quote and backslash", "a\"b\\c", {'a', '"', 'b', '\\', 'c'}},
        {"control characters", std::string("\x01\n\t\r\x1f", 5), {1, 0x0a, 0x09, 0x0d, 0x1f}},
        {"NUL inside", std::string("a\0b", 3), {'a', 0, 'b'}},
        {"DEL", "\x7f", {0x7f}},
        {"two-byte", "\xC3\xA9", {0xE9}},
        {"three-byte", "\xE2\x82\xAC", {0x20AC}},
        {"four-byte", "\xF0\x9F\x98\x80", {0x1F600}},
        {"highest code point", "\xF4\x8F\xBF\xBF", {0x10FFFF}},
        {"last before surrogates", "\xED\x9F\xBF", {0xD7FF}},
        {"first after surrogates", "\xEE\x80\x80", {0xE000}},
        {"lone continuation byte", "a\x80z", {'a', R, 'z'}},
        {"invalid lead bytes", "\xC0\xC1\xF5\xFF", {R, R, R, R}},
        {"overlong slash (2 bytes)", "\xC0\xAF", {R, R}},
        {"overlong slash (3 bytes)", "\xE0\x80\xAF", {R, R, R}},
        {"overlong (4 bytes)", "\xF0\x80\x80\xAF", {R, R, R, R}},
        {"surrogate U+D800", "\xED\xA0\x80", {R, R, R}},
        {"surrogate U+DFFF", "\xED\xBF\xBF", {R, R, R}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {R, R, R, R}},
        {"truncated at end", "x\xE2\x82", {'x', R, R}},
        {"truncated before ASCII", "\xE2\x82z", {R, R, 'z'}},
        {"truncated then valid", "\xF0\x9F\xC3\xA9", {R, R, 0xE9}},
        {"valid after invalid", "\xFF\xE2\x82\xAC", {R, 0x20AC}},
    };
    std::vector<std::string> lines;
    // All cases go to Python in one run, and the answers are matched by position: the third line
    // of output belongs to the third case.
    for (const auto &c : cases) lines.push_back("{\"s\":" + json_string(c.bytes) + "}");
    int status = 0;
    const std::string out = python_json(lines, kCodePoints, &status);
    ASSERT_EQ(status, 0) << out;
    std::istringstream got(out);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string line;
        // Stops at a missing line, since every later case would lack its answer too.
        ASSERT_TRUE(std::getline(got, line)) << out;
        EXPECT_EQ(line, code_points(c.expected)) << json_string(c.bytes);
    }
}

TEST(JsonString, AgreesWithPythonsDecoderOnEveryBytePair)
{
    // Every lead byte followed by a spread of second bytes, then a valid
    // character, so that each byte value starts, continues and ends a
    // sequence somewhere. Python's own UTF-8 decoder, with each byte of a
    // rejected run replaced by one U+FFFD, is the reference; the parser is
    // strict, so a raw control character would fail it.
    std::string all;
    // The second byte moves in steps of 5 from 0 to 255, which gives 52 values for each of the 256
    // first bytes, or 13312 pairs.
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; b += 5) {
            all += static_cast<char>(a);
            all += static_cast<char>(b);
            // Adds a third byte that is a continuation byte whatever the first one is, so some
            // three-byte sequences come out valid: E2 and 87 are followed by A2, which together
            // encode U+21E2.
            if (b % 3 == 0) all += static_cast<char>(0x80 | (a & 0x3f));
            all += "\xC3\xA9";
        }
    const std::string text = json_string(all);
    // The cast is needed where char is signed: bytes from 0x80 up would be negative there and
    // count as control characters.
    const auto raw_control = std::find_if(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x20; });
    EXPECT_EQ(raw_control, text.end()) << "raw control byte at " << (raw_control - text.begin());
    char name[] = "/tmp/json_line_raw.XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // The raw bytes reach the script through a file, since they include NUL and newline, which a
    // command-line argument could not carry intact.
    ASSERT_EQ(write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    close(fd);
    int status = 0;
    const std::string out = python_json({"{\"s\":" + text + "}"}, std::string(R"(import codecs, json, sys
codecs.register_error('perbyte', lambda e: ('\ufffd' * (e.end - e.start), e.end))
data = sys.stdin.buffer.read()
data.decode('utf-8', errors='strict')
got = json.loads(data)['s']
want = open(sys.argv[1], 'rb').read().decode('utf-8', errors='perbyte')
if got != want:
    i = next(k for k in range(min(len(got), len(want))) if got[k] != want[k])
    print('differs at', i, repr(got[i-3:i+3]), repr(want[i-3:i+3]))
else:
    print('same')
)"),
                                        &status, name);
    // Removed before the assertions, which may leave the test early.
    unlink(name);
    ASSERT_EQ(status, 0) << out;
    // A mismatch only makes the script print where the texts differ, with exit status 0, so the
    // status checked above is not enough.
    EXPECT_EQ(out, "same\n");
}

TEST(JsonLine, ObjectHasEventTimeAndTheFieldsInOrder)
{
    // The clock is read before and after the line is built, and the event's time must lie between
    // the two. Both bounds are inclusive because all three values are whole seconds.
    const std::time_t before = std::time(nullptr);
    const std::string text = JsonLine("fetched")
                                 .str("file", "bin/\"app\"")
                                 .num("bytes", 5120)
                                 .num("big", INT64_MIN)
                                 .real("seconds", 0.25)
                                 .flag("resumed", true)
                                 .flag("signed", false)
                                 .text();
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    int status = 0;
    const std::string out = python_json({text}, R"(import json, sys, calendar, time
obj = json.loads(sys.stdin.readline())
print(list(obj.keys()))
print(obj['event'], obj['file'], obj['bytes'], obj['big'], obj['seconds'], obj['resumed'], obj['signed'])
print(calendar.timegm(time.strptime(obj['time'], '%Y-%m-%dT%H:%M:%SZ')))
)",
                                        &status);
    ASSERT_EQ(status, 0) << out;
    std::istringstream got(out);
    std::string keys, values, when;
    std::getline(got, keys);
    std::getline(got, values);
    std::getline(got, when);
    // Python's dictionary keeps the order in which the parser met the keys, so this list shows the
    // order in the text itself.
    EXPECT_EQ(keys, "['event', 'time', 'file', 'bytes', 'big', 'seconds', 'resumed', 'signed']");
    // Python's integers have no fixed width, so the smallest 64-bit value comes back digit for
    // digit.
    EXPECT_EQ(values, "fetched bin/\"app\" 5120 -9223372036854775808 0.25 True False");
    const long long t = std::atoll(when.c_str());
    EXPECT_GE(t, static_cast<long long>(before)) << text;
    EXPECT_LE(t, static_cast<long long>(after)) << text;
}

// Values are rounded to three decimals and trailing zeros dropped: 1.23456 becomes 1.235 and
// 0.9999 becomes 1. A negative value that rounds to zero loses its sign. Infinities, made here by
// overflowing a product, and NaN become null, as JSON has no numbers for them.
TEST(JsonLine, RealsHaveAtMostThreeDecimalsAndStayParseable)
{
    const struct {
        double value;
        const char *text;
    } cases[] = {
        {0.25, "0.25"},
        {2.0, "2"},
        {0.0, "0"},
        {-0.0, "0"},
        {1.23456, "1.235"},
        {0.0004, "0"},
        {-2.5, "-2.5"},
        {86400.1, "86400.1"},
        {1e15, "1000000000000000"},
        {0.9999, "1"},
        {-0.0004, "0"},
        {1e300 * 1e300, "null"},
        {-(1e300 * 1e300), "null"},
        {std::nan(""), "null"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = JsonLine("x").real("v", c.value).text();
        // The key in front and the brace behind enclose the value, so extra digits on either side
        // would fail the comparison.
        const std::string tail = std::string(",\"v\":") + c.text + "}";
        // Guards the subtraction below, which is unsigned and would wrap around if the text were
        // shorter than the tail.
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    }
    std::vector<std::string> lines;
    for (const auto &c : cases) lines.push_back(JsonLine("x").real("v", c.value).text());
    int status = 0;
    const std::string out = python_json(lines, R"(import json, sys
for line in sys.stdin:
    json.loads(line)
print('ok')
)",
                                        &status);
    // A line that json.loads rejects raises an exception that ends the script with a nonzero
    // status, so the status alone is enough here.
    ASSERT_EQ(status, 0) << out;
}

TEST(JsonLine, PrintWritesOneLineAndFlushes)
{
    char name[] = "/tmp/json_line_print.XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // From here on the stream owns the descriptor, and the fclose at the end closes both.
    FILE *f = fdopen(fd, "w");
    ASSERT_NE(f, nullptr);
    const JsonLine line = JsonLine("done").num("status", 0).str("outcome", "up-to-date");
    line.print(f);
    // Flushed: the file holds the line before the stream is closed.
    std::ifstream in(name);
    std::stringstream ss;
    ss << in.rdbuf();
    // The file was opened a second time by name, so this sees only what has left the first
    // stream's buffer.
    EXPECT_EQ(ss.str(), line.text() + "\n");
    std::fclose(f);
    unlink(name);
}

}  // namespace
