// Terminal bars and plain lines for transfer progress.
#include "progress_bar.h"

#include <sys/ioctl.h>

#include <cstring>
#include <unistd.h>

#include <upd/download.h>

#include "text.h"

namespace updctl {

namespace {

int terminal_width(FILE *out)
{
    struct winsize size;
    if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
    return 80;
}

// Cuts a long name from the left so that its end (the file name) stays visible.
std::string fit(const std::string &text, size_t width)
{
    if (text.size() <= width) return text;
    if (width <= 3) return text.substr(text.size() - width);
    return "..." + text.substr(text.size() - (width - 3));
}

}  // namespace

ProgressReporter::ProgressReporter(FILE *out, bool terminal, std::string strip_prefix, bool escape_names)
    : m_out(out), m_terminal(terminal), m_strip_prefix(std::move(strip_prefix)), m_escape_names(escape_names)
{
}

std::string ProgressReporter::display_name() const
{
    std::string name = m_name;
    if (!m_strip_prefix.empty() && m_name.compare(0, m_strip_prefix.size(), m_strip_prefix) == 0 &&
        m_name.size() > m_strip_prefix.size())
        name = m_name.substr(m_strip_prefix.size());
    return m_escape_names ? visible(name) : name;
}

double ProgressReporter::rate() const
{
    const Clock::time_point end = m_completion_reported ? m_completed_at : Clock::now();
    const double seconds = std::chrono::duration<double>(end - m_started).count();
    if (seconds <= 0.0) return 0.0;
    return static_cast<double>(m_done) / seconds;
}

void ProgressReporter::start(const char *name)
{
    m_active = true;
    m_completion_reported = false;
    m_name = name;
    m_done = 0;
    m_total = -1;
    m_started = Clock::now();
    m_last_draw = Clock::time_point();
}

void ProgressReporter::report(const char *name, long long done, long long total)
{
    if (m_active && m_name != name) {
        finish(true);
    } else if (m_active && total < 0 && m_done > 0) {
        // The same name asked for again after body bytes came: those were
        // a challenge's (or the start of an attempt that failed), not the
        // file. A terminal bar is drawn again over the same line.
        start(name);
    }
    if (!m_active) start(name);
    m_done = done;
    m_total = total;

    const bool complete = total > 0 && done >= total;
    if (complete && !m_completion_reported) {
        m_completion_reported = true;
        m_completed_at = Clock::now();
        if (m_terminal) {
            draw();
            m_line_open = true;
        }
        return;
    }
    if (m_terminal && !m_completion_reported) {
        const Clock::time_point now = Clock::now();
        if (now - m_last_draw >= std::chrono::milliseconds(100)) {
            m_last_draw = now;
            draw();
        }
    }
}

void ProgressReporter::draw()
{
    // name (the rest of the line)  [=====>    ]  42%   1.2 MiB / 2.8 MiB   310.0 KiB/s
    // The columns right of the name have fixed widths, so redraws do not jitter.
    const int width = terminal_width(m_out);
    const int bar_width = 10;
    char numbers[96];
    if (m_total < 0) {
        std::snprintf(numbers, sizeof numbers, "%-*s", 12 + 2 + 4 + 2 + 10 + 3 + 10 + 2 + 12, "connecting");
    } else {
        std::string bar(static_cast<size_t>(bar_width), ' ');
        std::string percent = "    ";
        std::string of_total = "          ";
        if (m_total > 0) {
            const double fraction = static_cast<double>(m_done) / static_cast<double>(m_total);
            int filled = static_cast<int>(fraction * bar_width);
            if (filled > bar_width) filled = bar_width;
            bar.replace(0, static_cast<size_t>(filled), static_cast<size_t>(filled), '=');
            if (filled < bar_width) bar[static_cast<size_t>(filled)] = '>';
            char text[16];
            std::snprintf(text, sizeof text, "%3d%%", static_cast<int>(fraction * 100.0));
            percent = text;
            of_total = format_bytes(static_cast<double>(m_total));
        }
        std::snprintf(numbers, sizeof numbers, "[%s]  %s  %10s / %-10s  %10s/s", bar.c_str(), percent.c_str(),
                      format_bytes(static_cast<double>(m_done)).c_str(), of_total.c_str(),
                      format_bytes(rate()).c_str());
    }
    int name_width = width - 1 - 2 - static_cast<int>(std::strlen(numbers));
    if (name_width < 10) name_width = 10;
    std::string line = fit(display_name(), static_cast<size_t>(name_width));
    line.resize(static_cast<size_t>(name_width), ' ');
    line += "  ";
    line += numbers;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (static_cast<int>(line.size()) > width - 1) line.resize(static_cast<size_t>(width - 1));
    // \r returns to the line start, \033[K clears what a longer earlier state left.
    std::fprintf(m_out, "\r%s\033[K", line.c_str());
    std::fflush(m_out);
    m_line_open = true;
}

void ProgressReporter::print_plain_line()
{
    const double seconds = std::chrono::duration<double>(m_completed_at - m_started).count();
    std::fprintf(m_out, "fetched %s (%s in %.1f s, %s/s)\n", display_name().c_str(),
                 format_bytes(static_cast<double>(m_done)).c_str(), seconds, format_bytes(rate()).c_str());
    std::fflush(m_out);
}

// The file's body was its own: its line is printed (a terminal bar already
// shows its final state and only needs its line end).
void ProgressReporter::confirm_completion()
{
    ++m_completed;
    if (m_terminal) {
        if (!m_line_open) draw();
        std::fprintf(m_out, "\n");
        std::fflush(m_out);
        m_line_open = false;
    } else {
        print_plain_line();
    }
}

void ProgressReporter::file_done(const char *name, long long done, long long total, double seconds)
{
    if (m_active) finish(true);
    start(name);
    m_active = false;
    m_done = done;
    m_total = total;
    m_completion_reported = true;
    m_completed_at = Clock::now();
    m_started = m_completed_at -
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    confirm_completion();
}

void ProgressReporter::finish(bool succeeded)
{
    if (!m_active) return;
    m_active = false;
    if (succeeded) {
        // Without a length announced (or 0), the body ended the transfer.
        if (!m_completion_reported) {
            m_completion_reported = true;
            m_completed_at = Clock::now();
        }
        confirm_completion();
        return;
    }
    UpdDlReport last;
    std::memset(&last, 0, sizeof last);
    UpdDlGetReport(&last);
    const bool refused = last.code == UPD_DL_AUTH;
    // A body that came whole was the file's unless the credentials were
    // refused (it was the challenge's); what failed came after it.
    if (m_completion_reported && !refused) {
        confirm_completion();
        return;
    }
    if (m_terminal) {
        if (m_line_open) {
            if (!refused) draw();
            std::fprintf(m_out, refused ? "\r\033[K" : "\n");
            std::fflush(m_out);
            m_line_open = false;
        }
    } else if (!refused) {
        std::fprintf(m_out, "stopped %s after %s\n", display_name().c_str(),
                     format_bytes(static_cast<double>(m_done)).c_str());
        std::fflush(m_out);
    }
}

}  // namespace updctl
