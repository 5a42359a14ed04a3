// What updctl update and updctl check share: their options, their output
// (human lines, or JSON events with --json), the check of every location
// with --wait and retries around it.
#ifndef UPDCTL_UPDATE_CMD_H
#define UPDCTL_UPDATE_CMD_H

#include <cstdint>
#include <string>
#include <vector>

#include "dir_busy.h"
#include "json_line.h"
#include "options.h"
#include "retry.h"
#include "session_setup.h"

namespace updctl {

// The session options and --json, --exit-code, --retry N, --wait [SECONDS].
std::vector<OptionSpec> update_option_specs();

struct RunOptions {
    bool json = false;
    bool exit_code = false;
    unsigned retries = kDefaultRetries;
    WaitOption wait;
};

bool read_run_options(const ParsedArgs &args, RunOptions &options, std::string &error);

// Where a command's lines go: human lines on standard output unless --json,
// then JSON events there instead; failures and warnings on standard error
// in either case.
class Report {
public:
    Report(const char *command, bool json) : m_command(command), m_json(json) {}

    bool json() const { return m_json; }
    const char *command() const { return m_command; }
    // A human line on standard output (nothing with --json).
    void say(const std::string &line) const;
    // "updctl CMD: TEXT" on standard error.
    void error(const std::string &text) const;
    // "updctl CMD: warning: TEXT" on standard error, and a warning event.
    void warning(const std::string &text) const;
    // "updctl CMD: TEXT" on standard error as a warning, and a warning event.
    void notice(const std::string &text) const;
    // An event on standard output (nothing without --json).
    void event(const JsonLine &line) const;
    // A failure: `line` on standard error, and a failure event with the
    // update code and the report of the last download.
    void failure(const char *stage, int update_code, const std::string &update_message, const std::string &line,
                 const std::string &file = std::string()) const;

    // The last failure's line, "updctl CMD: ..." ("" before any).
    const std::string &last_error() const { return m_last_error; }
    void remember_error(const std::string &text) const
    {
        m_last_error = "updctl " + std::string(m_command) + ": " + text;
    }

private:
    const char *m_command;
    bool m_json;
    mutable std::string m_last_error;
};

// Each location's serial of an accepted release, from its .updctl-serial;
// false (printed) when one cannot be read.
bool give_back_serials(const Session &session, const Report &report, std::vector<uint32_t> &serials);

// One check of every location, printed ("checking URL", failures).
struct CheckPass {
    bool any_work = false;
    bool any_failure = false;
    bool transient = false;  // a failure worth another try
    double retry_after = 0;  // what its response asked for
    std::string reason;      // its words
    bool busy = false;       // a location was locked by another update
    std::vector<std::string> busy_dirs;
};

// `serials` null: the accepted serial is not written.  `check_only`: the
// index files that a failed check leaves in a local directory (the library
// keeps what a failed download got) are removed, so that a check alone
// leaves the tree as it was.  Index downloads run in the immediate stop
// phase.
CheckPass check_locations(Session &session, const SessionConfig &config, const Report &report,
                          std::vector<uint32_t> *serials, bool check_only = false);

// --wait over the tries of one command: the "waiting" line once, the busy
// message when the wait is over.
class BusyWait {
public:
    BusyWait(const WaitOption &option, const Report &report) : m_option(option), m_report(report) {}
    // After an UPD_BUSY: true to try again (after a pause), false with the
    // busy message printed when the command fails on it.
    bool again(const std::vector<std::string> &dirs);

private:
    WaitOption m_option;
    const Report &m_report;
    bool m_waiting = false;
    double m_started = 0;
};

// Retry number `retry` (1 for the first) of `retries` after a transient
// failure: says "retrying in S s (attempt N of M): REASON" and sleeps.
// False when no retry is left, the server asked for too long a wait, or a
// stop was requested.
bool retry_after_failure(const Report &report, unsigned retry, unsigned retries, double retry_after,
                         const std::string &reason);

// The name of `path` relative to the local directory `local`.
std::string relative_name(const std::string &local, const std::string &path);

// The "checked" event of location `index` after a check that worked: the
// files it would fetch (new), replace and remove.
JsonLine checked_event(const Session &session, size_t index);

}  // namespace updctl

#endif
