// Journal priority prefixes for updctl's output.
//
// systemd names the stream it connected to the journal in JOURNAL_STREAM
// ("DEVICE:INODE", both decimal); standard output and error are compared
// with it one by one, since either may have been redirected elsewhere.  A
// stream found to be the journal is replaced by a stdio stream of ours
// (glibc's fopencookie) that writes to the same descriptor and starts each
// line with a priority prefix unless the line brings one.  Everything else
// is left exactly as it was.
#include "output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace updctl {

namespace {

struct PrefixingCookie {
    int fd = -1;
    char default_prefix[4] = "<6>";
    // The start of a line that may still become "<N>": held back until the
    // next byte tells whether the line brings its own prefix.
    std::string held;
    bool at_line_start = true;
    bool exiting = false;  // after exit() began nothing is held back
};

PrefixingCookie *g_stdout_cookie = nullptr;
PrefixingCookie *g_stderr_cookie = nullptr;
std::FILE *g_stdout_stream = nullptr;
std::FILE *g_stderr_stream = nullptr;

bool is_level_digit(char c)
{
    return c >= '0' && c <= '7';
}

// True when `start` (the first bytes of a line) cannot yet say whether the
// line begins with "<N>".
bool undecided(const std::string &start)
{
    if (start.empty()) return true;
    if (start[0] != '<') return false;
    if (start.size() == 1) return true;
    if (!is_level_digit(start[1])) return false;
    return start.size() == 2;
}

bool has_own_prefix(const std::string &start)
{
    return start.size() >= 3 && start[0] == '<' && is_level_digit(start[1]) && start[2] == '>';
}

bool write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Emits the held start of a line, with the stream's prefix unless it is one.
void release_held(PrefixingCookie &cookie, std::string &out)
{
    if (!has_own_prefix(cookie.held)) out += cookie.default_prefix;
    out += cookie.held;
    cookie.held.clear();
    cookie.at_line_start = false;
}

ssize_t prefixing_write(void *raw, const char *buf, size_t size)
{
    PrefixingCookie &cookie = *static_cast<PrefixingCookie *>(raw);
    std::string out;
    out.reserve(size + 16);
    size_t i = 0;
    while (i < size) {
        if (cookie.at_line_start) {
            // Take bytes of the new line until its prefix is decided.
            while (i < size && undecided(cookie.held) && buf[i] != '\n') cookie.held += buf[i++];
            if (i < size && buf[i] == '\n' && undecided(cookie.held)) {
                release_held(cookie, out);
                out += '\n';
                ++i;
                cookie.at_line_start = true;
                continue;
            }
            if (undecided(cookie.held)) break;  // the write ended inside "<N"
            release_held(cookie, out);
            continue;
        }
        const void *newline = std::memchr(buf + i, '\n', size - i);
        const size_t end = newline ? static_cast<size_t>(static_cast<const char *>(newline) - buf) + 1 : size;
        out.append(buf + i, end - i);
        i = end;
        if (newline) cookie.at_line_start = true;
    }
    if (cookie.exiting && !cookie.held.empty()) release_held(cookie, out);
    if (!write_all(cookie.fd, out.data(), out.size())) return 0;  // stdio's sign of a failed write
    return static_cast<ssize_t>(size);
}

int prefixing_close(void *raw)
{
    PrefixingCookie *cookie = static_cast<PrefixingCookie *>(raw);
    std::string out;
    if (!cookie->held.empty()) release_held(*cookie, out);
    const bool ok = write_all(cookie->fd, out.data(), out.size());
    delete cookie;
    return ok ? 0 : -1;
}

// Parses "DEVICE:INODE" (decimal), as systemd writes JOURNAL_STREAM.
bool parse_journal_stream(const char *text, unsigned long long &device, unsigned long long &inode)
{
    if (!text || !*text) return false;
    char *end = nullptr;
    errno = 0;
    if (*text < '0' || *text > '9') return false;
    device = std::strtoull(text, &end, 10);
    if (errno || *end != ':') return false;
    const char *second = end + 1;
    if (*second < '0' || *second > '9') return false;
    inode = std::strtoull(second, &end, 10);
    return !errno && *end == '\0';
}

bool fd_is(int fd, unsigned long long device, unsigned long long inode)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

// Writes out what a stream holds, its buffer and the start of a line held
// back, and from then on holds nothing back.
void flush_all_of(std::FILE *stream, PrefixingCookie *cookie)
{
    if (!stream) return;
    flockfile(stream);
    cookie->exiting = true;
    std::fflush(stream);
    std::string out;
    if (!cookie->held.empty()) release_held(*cookie, out);
    write_all(cookie->fd, out.data(), out.size());
    funlockfile(stream);
}

// Lines cut short by the end of the program still reach the journal.
void flush_at_exit()
{
    flush_all_of(g_stdout_stream, g_stdout_cookie);
    flush_all_of(g_stderr_stream, g_stderr_cookie);
}

std::FILE *make_stream(int fd, Priority line_default, PrefixingCookie **cookie_out)
{
    PrefixingCookie *cookie = new PrefixingCookie;
    cookie->fd = fd;
    std::snprintf(cookie->default_prefix, sizeof cookie->default_prefix, "<%d>", static_cast<int>(line_default));
    cookie_io_functions_t functions;
    std::memset(&functions, 0, sizeof functions);
    functions.write = prefixing_write;
    functions.close = prefixing_close;
    std::FILE *stream = fopencookie(cookie, "w", functions);
    if (!stream) {
        delete cookie;
        return nullptr;
    }
    // Whole lines as they are made, as the journal reads them.
    setvbuf(stream, nullptr, _IOLBF, BUFSIZ);
    if (cookie_out) *cookie_out = cookie;
    return stream;
}

}  // namespace

std::FILE *open_prefixing_stream(int fd, Priority line_default)
{
    return make_stream(fd, line_default, nullptr);
}

void setup_output()
{
    unsigned long long device = 0, inode = 0;
    if (!parse_journal_stream(std::getenv("JOURNAL_STREAM"), device, inode)) return;
    const bool out_is_journal = fd_is(STDOUT_FILENO, device, inode);
    const bool err_is_journal = fd_is(STDERR_FILENO, device, inode);
    if (!out_is_journal && !err_is_journal) return;
    if (out_is_journal) {
        std::fflush(stdout);
        g_stdout_stream = make_stream(STDOUT_FILENO, Priority::kInfo, &g_stdout_cookie);
        if (g_stdout_stream) stdout = g_stdout_stream;  // glibc's stdout is a variable meant to be set
    }
    if (err_is_journal) {
        std::fflush(stderr);
        g_stderr_stream = make_stream(STDERR_FILENO, Priority::kError, &g_stderr_cookie);
        if (g_stderr_stream) stderr = g_stderr_stream;
    }
    std::atexit(flush_at_exit);
}

const char *priority_prefix(const void *stream, Priority priority)
{
    if (!stream || (stream != g_stdout_stream && stream != g_stderr_stream)) return "";
    switch (priority) {
    case Priority::kError: return "<3>";
    case Priority::kWarning: return "<4>";
    case Priority::kNotice: return "<5>";
    case Priority::kInfo: return "<6>";
    }
    return "";
}

}  // namespace updctl
