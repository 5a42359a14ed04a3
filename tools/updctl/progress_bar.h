// Progress of payload downloads, fed from the library's progress callback.
//
// On a terminal one bar per file is redrawn in place (name, bar, percent,
// bytes of total, rate). Otherwise one plain line is printed per finished
// file, so logs and pipes get no control characters.
#ifndef UPDCTL_PROGRESS_BAR_H
#define UPDCTL_PROGRESS_BAR_H

#include <chrono>
#include <cstdio>
#include <string>

namespace updctl {

class ProgressReporter {
public:
    // `terminal` chooses the redrawn bar; names that start with
    // `strip_prefix` are shown without it. With `escape_names` (names that
    // came from a server's index) the shown name has its bytes outside
    // printable ASCII escaped (visible()), so it cannot steer the terminal.
    ProgressReporter(FILE *out, bool terminal, std::string strip_prefix, bool escape_names);

    // One callback report: bytes done and in total as the library passes
    // them (total -1 while connecting, 0 while the length is unknown).
    void report(const char *name, long long done, long long total);

    // Ends the file under way, if any: a terminal bar gets its final state
    // and a line end; a plain line is printed for a file that completed
    // without announcing its length, and a file cut short (`succeeded`
    // false) is reported with the bytes it got.
    void finish(bool succeeded);

    // Number of files whose transfer reached its announced length.
    int completed_files() const { return m_completed; }

private:
    using Clock = std::chrono::steady_clock;

    void start(const char *name);
    void draw(bool final_state);
    void print_plain_line();
    std::string display_name() const;
    double rate() const;  // bytes per second since the file started

    FILE *m_out;
    bool m_terminal;
    std::string m_strip_prefix;
    bool m_escape_names;

    bool m_active = false;
    bool m_completion_reported = false;
    std::string m_name;
    long long m_done = 0;
    long long m_total = -1;
    Clock::time_point m_started;
    Clock::time_point m_last_draw;
    int m_completed = 0;
};

}  // namespace updctl

#endif
