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
    //
    // A body that reached its length is the file's only once the transfer
    // goes on to another name or ends (finish): the library reports the
    // body of a 401 or 407 challenge the same way, and then sends the
    // request again under the same name.  So a file's line is printed when
    // the next file starts or at finish, and a body followed by a new
    // request for the same name is forgotten.
    void report(const char *name, long long done, long long total);

    // Ends the file under way, if any: a terminal bar gets its final state
    // and a line end; a plain line is printed for a file that completed
    // (with or without announcing its length), and a file cut short
    // (`succeeded` false) is reported with the bytes it got.  A transfer
    // that ended on refused credentials (the thread's last download
    // answered UPD_DL_AUTH) got no file at all: nothing is printed for it.
    void finish(bool succeeded);

    // A whole file at once, for downloads that run side by side: its line
    // (or final bar) as if its `done` bytes had come in `seconds`.
    void file_done(const char *name, long long done, long long total, double seconds);

    // Number of files printed as fetched.
    int completed_files() const { return m_completed; }

private:
    using Clock = std::chrono::steady_clock;

    void start(const char *name);
    void draw();
    void print_plain_line();
    void confirm_completion();
    std::string display_name() const;
    double rate() const;  // bytes per second since the file started

    FILE *m_out;
    bool m_terminal;
    std::string m_strip_prefix;
    bool m_escape_names;

    bool m_active = false;
    bool m_completion_reported = false;  // the body reached its length; not yet confirmed
    bool m_line_open = false;            // a terminal bar drawn without its line end
    std::string m_name;
    long long m_done = 0;
    long long m_total = -1;
    Clock::time_point m_started;
    Clock::time_point m_last_draw;
    Clock::time_point m_completed_at;
    int m_completed = 0;
};

}  // namespace updctl

#endif
