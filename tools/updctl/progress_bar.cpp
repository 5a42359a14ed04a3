// Terminal bars and plain lines for transfer progress.
#include "progress_bar.h"

#include <sys/ioctl.h>

#include <cstring>
#include <unistd.h>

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

ProgressReporter::ProgressReporter(FILE *out, bool terminal, std::string strip_prefix)
    : out_(out), terminal_(terminal), strip_prefix_(std::move(strip_prefix))
{
}

std::string ProgressReporter::display_name() const
{
    if (!strip_prefix_.empty() && name_.compare(0, strip_prefix_.size(), strip_prefix_) == 0 &&
        name_.size() > strip_prefix_.size())
        return name_.substr(strip_prefix_.size());
    return name_;
}

double ProgressReporter::rate() const
{
    const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    if (seconds <= 0.0) return 0.0;
    return static_cast<double>(done_) / seconds;
}

void ProgressReporter::start(const char *name)
{
    active_ = true;
    completion_reported_ = false;
    name_ = name;
    done_ = 0;
    total_ = -1;
    started_ = Clock::now();
    last_draw_ = Clock::time_point();
}

void ProgressReporter::report(const char *name, long long done, long long total)
{
    // A new name, or a transfer that starts connecting again after body
    // bytes arrived, is the next file.
    if (active_ && (name_ != name || (total < 0 && done_ > 0))) finish(true);
    if (!active_) start(name);
    done_ = done;
    total_ = total;

    const bool complete = total > 0 && done >= total;
    if (complete && !completion_reported_) {
        completion_reported_ = true;
        ++completed_;
        if (terminal_)
            draw(true);
        else
            print_plain_line();
        return;
    }
    if (terminal_ && !completion_reported_) {
        const Clock::time_point now = Clock::now();
        if (now - last_draw_ >= std::chrono::milliseconds(100)) {
            last_draw_ = now;
            draw(false);
        }
    }
}

void ProgressReporter::draw(bool final_state)
{
    // name (the rest of the line)  [=====>    ]  42%   1.2 MiB / 2.8 MiB   310.0 KiB/s
    // The columns right of the name have fixed widths, so redraws do not jitter.
    const int width = terminal_width(out_);
    const int bar_width = 10;
    char numbers[96];
    if (total_ < 0) {
        std::snprintf(numbers, sizeof numbers, "%-*s", 12 + 2 + 4 + 2 + 10 + 3 + 10 + 2 + 12, "connecting");
    } else {
        std::string bar(static_cast<size_t>(bar_width), ' ');
        std::string percent = "    ";
        std::string of_total = "          ";
        if (total_ > 0) {
            const double fraction = static_cast<double>(done_) / static_cast<double>(total_);
            int filled = static_cast<int>(fraction * bar_width);
            if (filled > bar_width) filled = bar_width;
            bar.replace(0, static_cast<size_t>(filled), static_cast<size_t>(filled), '=');
            if (filled < bar_width) bar[static_cast<size_t>(filled)] = '>';
            char text[16];
            std::snprintf(text, sizeof text, "%3d%%", static_cast<int>(fraction * 100.0));
            percent = text;
            of_total = format_bytes(static_cast<double>(total_));
        }
        std::snprintf(numbers, sizeof numbers, "[%s]  %s  %10s / %-10s  %10s/s", bar.c_str(), percent.c_str(),
                      format_bytes(static_cast<double>(done_)).c_str(), of_total.c_str(), format_bytes(rate()).c_str());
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
    std::fprintf(out_, "\r%s\033[K%s", line.c_str(), final_state ? "\n" : "");
    std::fflush(out_);
}

void ProgressReporter::print_plain_line()
{
    const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    std::fprintf(out_, "fetched %s (%s in %.1f s, %s/s)\n", display_name().c_str(),
                 format_bytes(static_cast<double>(done_)).c_str(), seconds, format_bytes(rate()).c_str());
    std::fflush(out_);
}

void ProgressReporter::finish(bool succeeded)
{
    if (!active_) return;
    active_ = false;
    if (completion_reported_) return;
    if (succeeded) {
        // No length was announced (or it was 0): the body ended the transfer.
        ++completed_;
        if (terminal_)
            draw(true);
        else
            print_plain_line();
    } else if (terminal_) {
        draw(false);
        std::fprintf(out_, "\n");
        std::fflush(out_);
    } else {
        std::fprintf(out_, "stopped %s after %s\n", display_name().c_str(),
                     format_bytes(static_cast<double>(done_)).c_str());
        std::fflush(out_);
    }
}

}  // namespace updctl
