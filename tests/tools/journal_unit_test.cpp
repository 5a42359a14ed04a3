// The stream that puts syslog priority prefixes on updctl's journal lines,
// fed the way stdio feeds it: whole lines, pieces of lines, several lines
// at once, lines longer than its buffer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "output.h"

using updctl::Priority;

namespace {

// A file that the stream writes to, read back after the stream is closed.
class Sink {
public:
    Sink()
    {
        char name[] = "/tmp/upd-journal-unit-XXXXXX";
        m_fd = mkstemp(name);
        if (m_fd >= 0) unlink(name);
    }
    ~Sink()
    {
        if (m_fd >= 0) close(m_fd);
    }
    int fd() const { return m_fd; }
    std::string contents() const
    {
        std::string text;
        char buf[4096];
        ssize_t n;
        off_t at = 0;
        while ((n = pread(m_fd, buf, sizeof buf, at)) > 0) {
            text.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return text;
    }

private:
    int m_fd = -1;
};

// Writes each piece and flushes after it, so that the stream sees exactly
// these pieces; closes the stream and answers what reached the file.
std::string through_stream(Priority line_default, const std::vector<std::string> &pieces)
{
    Sink sink;
    EXPECT_GE(sink.fd(), 0);
    std::FILE *stream = updctl::open_prefixing_stream(sink.fd(), line_default);
    EXPECT_NE(stream, nullptr);
    if (!stream) return "";
    for (const auto &piece : pieces) {
        EXPECT_EQ(std::fwrite(piece.data(), 1, piece.size(), stream), piece.size());
        EXPECT_EQ(std::fflush(stream), 0);
    }
    EXPECT_EQ(std::fclose(stream), 0);
    // The descriptor stays usable after the stream is gone.
    EXPECT_NE(fcntl(sink.fd(), F_GETFD), -1);
    return sink.contents();
}

TEST(JournalStream, PrefixesEveryLineThatHasNoneOfItsOwn)
{
    const struct {
        const char *what;
        Priority line_default;
        std::vector<std::string> pieces;
        std::string expected;
    } cases[] = {
        {"one line", Priority::kInfo, {"checking http://h/\n"}, "<6>checking http://h/\n"},
        {"standard error's default", Priority::kError, {"updctl update: failed\n"}, "<3>updctl update: failed\n"},
        {"several lines in one write", Priority::kInfo, {"a\nbb\nccc\n"}, "<6>a\n<6>bb\n<6>ccc\n"},
        {"a line in pieces", Priority::kInfo, {"fet", "ched x", " (3 bytes)\n"}, "<6>fetched x (3 bytes)\n"},
        {"a piece ends a line and starts the next", Priority::kInfo, {"one\ntw", "o\n"}, "<6>one\n<6>two\n"},
        {"a line with its own prefix", Priority::kError, {"<4>warning: x\n"}, "<4>warning: x\n"},
        {"its own prefix in pieces", Priority::kError, {"<", "4", ">warning\n"}, "<4>warning\n"},
        {"its own prefix cut after the digit", Priority::kInfo, {"<3", ">bad\nok\n"}, "<3>bad\n<6>ok\n"},
        {"a '<' that is no prefix", Priority::kInfo, {"<", "html>\n"}, "<6><html>\n"},
        {"a digit outside 0..7", Priority::kInfo, {"<9>x\n"}, "<6><9>x\n"},
        {"'<N' without '>'", Priority::kInfo, {"<3", "x\n"}, "<6><3x\n"},
        {"an empty line", Priority::kInfo, {"\n", "\n"}, "<6>\n<6>\n"},
        {"'<' alone on its line", Priority::kInfo, {"<", "\n"}, "<6><\n"},
        {"a last line without newline", Priority::kInfo, {"done\nhalf"}, "<6>done\n<6>half"},
        {"a held '<' at the end", Priority::kInfo, {"x\n<"}, "<6>x\n<6><"},
        {"a prefix mid-line is text", Priority::kInfo, {"a<3>b\n"}, "<6>a<3>b\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(through_stream(c.line_default, c.pieces), c.expected);
    }
}

TEST(JournalStream, LinesLongerThanTheBufferGetOnePrefix)
{
    // stdio hands a long line over in several writes; only its start is a
    // line start.
    const std::string long_line(3 * BUFSIZ + 17, 'x');
    const std::string text = long_line + "\nshort\n" + long_line + "\n";
    Sink sink;
    ASSERT_GE(sink.fd(), 0);
    std::FILE *stream = updctl::open_prefixing_stream(sink.fd(), Priority::kInfo);
    ASSERT_NE(stream, nullptr);
    for (char c : text) std::fputc(c, stream);
    ASSERT_EQ(std::fclose(stream), 0);
    EXPECT_EQ(sink.contents(), "<6>" + long_line + "\n<6>short\n<6>" + long_line + "\n");
}

TEST(JournalStream, IsLineBuffered)
{
    // A finished line reaches the descriptor without a flush.
    Sink sink;
    ASSERT_GE(sink.fd(), 0);
    std::FILE *stream = updctl::open_prefixing_stream(sink.fd(), Priority::kInfo);
    ASSERT_NE(stream, nullptr);
    std::fprintf(stream, "line %d\n", 1);
    EXPECT_EQ(sink.contents(), "<6>line 1\n");
    std::fprintf(stream, "part");
    EXPECT_EQ(sink.contents(), "<6>line 1\n");
    ASSERT_EQ(std::fclose(stream), 0);
    EXPECT_EQ(sink.contents(), "<6>line 1\n<6>part");
}

TEST(JournalStream, NoPrefixForStreamsThatAreNotTheJournal)
{
    // setup_output was not called here, and the test's streams are not the
    // journal's: nothing may change what goes to them.
    Sink sink;
    ASSERT_GE(sink.fd(), 0);
    std::FILE *stream = updctl::open_prefixing_stream(sink.fd(), Priority::kInfo);
    ASSERT_NE(stream, nullptr);
    const Priority priorities[] = {Priority::kError, Priority::kWarning, Priority::kNotice, Priority::kInfo};
    for (Priority p : priorities) {
        EXPECT_STREQ(updctl::priority_prefix(stdout, p), "");
        EXPECT_STREQ(updctl::priority_prefix(stderr, p), "");
        EXPECT_STREQ(updctl::priority_prefix(stream, p), "");
        EXPECT_STREQ(updctl::priority_prefix(nullptr, p), "");
    }
    std::fclose(stream);
}

}  // namespace
