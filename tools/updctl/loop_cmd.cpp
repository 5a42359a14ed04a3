// updctl loop: about once a second asks whether a check is due (the interval
// has passed since the last check, or the retry time after failed passes has
// come) and then makes one pass: a check of every location and, when one
// lists work, a run. The pass is what UpdLoop does, taken step by step so
// that each location's check and the run can be reported on their own.
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <random>

#include <upd/update.h>

#include "changes.h"
#include "commands.h"
#include "config_file.h"
#include "dir_busy.h"
#include "exit_status.h"
#include "json_line.h"
#include "messages.h"
#include "output.h"
#include "progress_bar.h"
#include "retry.h"
#include "session_setup.h"
#include "signals.h"
#include "state_file.h"
#include "text.h"
#include "update_cmd.h"
#include "update_progress.h"

namespace updctl {

namespace {

const char kUsage[] =
    "Usage: updctl loop --remote URL --local DIR --interval SECONDS --state FILE\n"
    "                   [--once] [--location NAME]... [--proxy URL]\n"
    "                   [--trusted-key FILE]... [--ca PATH] [--no-redirects]\n"
    "                   [--user [DOMAIN\\]USER] [--password-file FILE]\n"
    "                   [--wait [SECONDS]] [--exit-code] [--json]\n"
    "                   [--config FILE | --instance NAME]\n"
    "                   [--parallel N] [--hash-threads N]\n"
    "\n"
    "Keeps DIR in step with the tree at URL: checks the index whenever more than\n"
    "SECONDS have passed since the last check and installs what it lists. After a\n"
    "failed pass the next check comes sooner: after 5 s, then 10 s, 20 s, ... (less\n"
    "a random part of up to half, never later than the interval, not before the\n"
    "server's Retry-After), until a pass succeeds. The times of the last check and\n"
    "of the last completed pass, the outcome of the last pass, the last error and\n"
    "the pending retry are kept in FILE, so a restarted loop keeps its rhythm and\n"
    "'updctl status' can show them. One time-stamped line is logged per check.\n"
    "\n"
    "Options:\n"
    "  --remote, --local, --location, --proxy, --noproxy, --proxy-password-file,\n"
    "  --user, --domain, --password-file, --trusted-key, --ca, --no-redirects,\n"
    "  --parallel, --hash-threads\n"
    "                       as for 'updctl update'; with --trusted-key the serial\n"
    "                       that each location accepted last is kept in FILE\n"
    "  --proxy URL  http://[user[:password]@]host[:port] or [domain\\user[:password]@]host[:port]\n"
    "                       (port 3128 when none is given; host may be [IPv6])\n"
    "  --interval SECONDS   seconds between checks (0: at most once a second)\n"
    "  --state FILE         state file; created when missing, written atomically;\n"
    "                       it must be a regular file of a few lines (with\n"
    "                       --trusted-key a damaged one is an error, not replaced);\n"
    "                       with --instance NAME it defaults to\n"
    "                       /var/lib/updctl/NAME.state\n"
    "  --once               one pass only: check if due, then exit (for cron; the\n"
    "                       sooner retry after a failure is kept in FILE)\n"
    "  --wait [SECONDS]     while another update works on DIR, try again every half\n"
    "                       second (without SECONDS as long as it takes) instead of\n"
    "                       giving up on this check\n"
    "  --exit-code          with --once: exit with 1 when nothing was installed\n"
    "  --json               one JSON object per line for each event instead of the\n"
    "                       log: check, checked, fetched, installed, replaced,\n"
    "                       removed, busy, warning, failure, pass (outcome and\n"
    "                       seconds to the next check) and, last, done; failures\n"
    "                       still go to standard error\n"
    "  --config FILE        read options from FILE (KEY = VALUE lines)\n"
    "  --instance NAME      --config /etc/updctl/NAME.conf\n"
    "  -h, --help           show this text\n"
    "\n"
    "SIGINT or SIGTERM ends the loop cleanly; a transfer under way is cancelled and\n"
    "nothing of it is installed. While another update works on DIR the loop logs\n"
    "\"another update of DIR is running (pid N)\" and tries again when the next check\n"
    "is due; with --once it ends with status 2.\n"
    "\n"
    "Exit status: 0 stopped by a signal; with --once: 0 an update was installed, the\n"
    "copy is up to date, or no check was due (with --exit-code: 1 for the last two),\n"
    "2 failed (also: another update of DIR is running), 130 interrupted.\n"
    "64 usage error.\n";

// The first retry after a failed pass comes this many seconds later, each
// further one twice as late, never later than the interval.
constexpr double kFirstRetryDelay = 5.0;

struct LoopConfig {
    SessionConfig session;
    uint32_t interval = 0;
    std::string state_path;
    bool once = false;
    bool exit_code = false;
    bool json = false;
    WaitOption wait;
};

// The loop's log: time-stamped lines on standard output, failures with the
// journal's error priority; with --json only JSON events there, and the
// failures (without time stamp) on standard error.
class Log {
public:
    explicit Log(bool json) : m_report("loop", json) {}

    bool json() const { return m_report.json(); }
    const Report &report() const { return m_report; }

    void info(const std::string &text) const
    {
        if (!json()) print(Priority::kInfo, text);
    }
    void warning(const std::string &text) const
    {
        if (!json()) return print(Priority::kWarning, "warning: " + text);
        std::fprintf(stderr, "%supdctl loop: warning: %s\n", priority_prefix(stderr, Priority::kWarning), text.c_str());
        m_report.event(JsonLine("warning").str("message", text));
    }
    // A failure (the JSON output reports it with its own events).
    void error(const std::string &text) const
    {
        if (json())
            std::fprintf(stderr, "updctl loop: %s\n", text.c_str());
        else
            print(Priority::kError, text);
    }
    void event(const JsonLine &event) const { m_report.event(event); }

private:
    static void print(Priority priority, const std::string &text)
    {
        const char *prefix = priority == Priority::kInfo ? "" : priority_prefix(stdout, priority);
        std::printf("%s%s %s\n", prefix, utc_timestamp(static_cast<uint32_t>(time(nullptr))).c_str(), text.c_str());
        std::fflush(stdout);
    }

    Report m_report;
};

uint32_t now_seconds()
{
    return static_cast<uint32_t>(time(nullptr));
}

// The location that a refusal of its release found in the run is about:
// for an expired or older release, the one whose last check saw that;
// otherwise the first.
const VerLocation *refusing_location(const Session &session, int rc)
{
    const int64_t now = static_cast<int64_t>(time(nullptr));
    for (VerLocation *location = session.get()->locations; location; location = location->next) {
        int64_t seen = 0, accepted = 0;
        if (rc == UPD_RELEASE_EXPIRED && UpdGetRelease(location, UPD_INFO_SEEN_EXPIRES, &seen) && seen > 0 &&
            seen < now)
            return location;
        if (rc == UPD_RELEASE_OLDER && UpdGetRelease(location, UPD_INFO_SEEN_SERIAL, &seen) &&
            UpdGetRelease(location, UPD_INFO_SERIAL, &accepted) && seen < accepted)
            return location;
    }
    return session.get()->locations;
}

// What one pass found and did.
struct Pass {
    bool busy = false;
    std::vector<std::string> busy_dirs;
    bool any_work = false;
    int rc = UPD_NOTHING_TO_DO;  // UPD_OK installed, UPD_NOTHING_TO_DO up to date, else the failure
    const char *stage = "check";
    std::string failure;  // the failure's line, without the next check
    double retry_after = 0;
    ChangeCounts counts;  // what the run changed (before its failure, too)
};

// The failure's line: what happened, with what the failed download's
// report adds (read at once: the next download replaces it).
std::string failure_line(const Session &session, const SessionConfig &config, int rc, bool in_run,
                         const VerLocation *location)
{
    const std::string refusal = config.requires_signature()
                                    ? release_refusal(rc, location ? location : refusing_location(session, rc))
                                    : std::string();
    if (!refusal.empty()) return "release refused: " + refusal + " (update result " + std::to_string(rc) + ")";
    std::string line = "update failed: " + (in_run ? run_result_message(rc) : update_result_message(rc)) +
                       " (update result " + std::to_string(rc) + ")";
    const std::string detail = update_failure_detail(rc, config.ca);
    if (!detail.empty()) line += "; " + detail;
    return line;
}

// After a failed run: the files it put in place or removed before the
// failure (a commit can fail half-way; removals are not undone), logged and
// counted; the words that end the failure line ("" when there were none).
std::string done_before_failure(const Session &session, const std::string &local,
                                const std::vector<PlannedChange> &plan, const Log &log, ChangeCounts &counts)
{
    for (const EntryState &state : entry_states(session)) {
        if (!state.done) continue;
        bool existed_before = false;
        for (const PlannedChange &change : plan)
            if (change.local_path == state.local_path) existed_before = change.existed_before;
        const bool removal = state.action == '-';
        const char *what = removal ? "removed" : existed_before ? "replaced" : "installed";
        ++(removal ? counts.removed : existed_before ? counts.replaced : counts.installed);
        log.info(std::string(removal ? "removed " : "installed ") + state.display_name + " (before the failure)");
        log.event(JsonLine(what).str("file", relative_name(local, state.local_path)));
    }
    const int installed = counts.installed + counts.replaced;
    if (installed == 0 && counts.removed == 0) return std::string();
    return "; before the failure " + std::to_string(installed) + " installed, " + std::to_string(counts.removed) +
           " removed";
}

// One check of every location and, when one lists work, one run. Index
// downloads report no progress, so until the run's first payload reports,
// a stop request ends the process at once (nothing is installed then).
Pass make_pass(Session &session, const LoopConfig &config, const Log &log, ProgressReporter &reporter)
{
    Pass pass;
    const bool terminal = isatty(STDOUT_FILENO) != 0 && !log.json();
    enter_immediate_phase(session.index_paths());
    size_t index = 0;
    for (VerLocation *location = session.get()->locations; location; location = location->next, ++index) {
        const LocationInfo &info = session.locations()[index];
        log.event(JsonLine("check").str("location", info.name).str("url", info.index_url));
        const int rc = UpdCheckVer(session.get(), location);
        if (rc == UPD_BUSY) {
            pass.busy = true;
            pass.busy_dirs = {info.local_dir};
            break;
        }
        if (rc == UPD_OK || rc == UPD_NOTHING_TO_DO) {
            if (rc == UPD_OK) pass.any_work = true;
            log.event(checked_event(session, index));
            continue;
        }
        const double retry_after = last_retry_after();
        const std::string line = failure_line(session, config.session, rc, false, location);
        if (log.json()) log.report().failure("check", rc, update_result_message(rc), line);
        // The first failure is the pass's.
        if (pass.failure.empty()) {
            pass.rc = rc;
            pass.failure = line;
            pass.retry_after = retry_after;
        }
    }
    // As UpdCheck: the check time is set whatever the locations answered.
    UpdSet(session.get(), UPD_OPT_LAST_CHECK_TIME, now_seconds());
    if (pass.busy || !pass.any_work) {
        leave_immediate_phase();
        return pass;
    }

    const std::vector<PlannedChange> plan = planned_changes(session);
    set_update_reporter(terminal ? &reporter : nullptr);
    set_parallel_fetches(config.session.parallel > 1);
    set_fetch_listener([&](const std::string &path, long long bytes, double seconds) {
        log.event(JsonLine("fetched")
                      .str("file", relative_name(config.session.local, path))
                      .num("bytes", bytes)
                      .real("seconds", seconds));
    });
    take_payload_reported();
    const int rc = UpdRun(session.get());
    const double retry_after = last_retry_after();
    const std::string line = rc == UPD_OK ? std::string() : failure_line(session, config.session, rc, true, nullptr);
    leave_immediate_phase();
    reporter.finish(rc == UPD_OK);
    end_fetches(rc == UPD_OK);
    set_update_reporter(nullptr);
    set_fetch_listener(FetchListener());
    const bool run_at_work = take_payload_reported();

    if (rc == UPD_OK) {
        // As UpdLoop: a completed pass has a run time; a location whose
        // check failed still makes the pass a failure.
        UpdSet(session.get(), UPD_OPT_LAST_RUN_TIME, now_seconds());
        for (const PlannedChange &change : plan) {
            const char *what = change.action == '-' ? "removed" : change.existed_before ? "replaced" : "installed";
            ++(change.action == '-'    ? pass.counts.removed
               : change.existed_before ? pass.counts.replaced
                                       : pass.counts.installed);
            log.event(JsonLine(what).str("file", relative_name(config.session.local, change.local_path)));
        }
        if (pass.failure.empty()) pass.rc = UPD_OK;
        return pass;
    }
    if (rc == UPD_BUSY) {
        pass.busy = true;
        for (size_t at = 0; at < session.locations().size(); ++at)
            if (!location_changes(session, at).empty()) pass.busy_dirs.push_back(session.locations()[at].local_dir);
        return pass;
    }
    // Files are in place or gone only once a payload was at work (a run that
    // fails before its first download changed nothing).
    const std::string done = run_at_work ? done_before_failure(session, config.session.local, plan, log, pass.counts)
                                         : std::string();
    pass.rc = rc;
    pass.stage = "run";
    pass.retry_after = retry_after;
    if (rc == UPD_CANCELLED) {
        pass.failure = "cancelled; " + (done.empty() ? std::string("nothing was installed") : done.substr(2));
        return pass;
    }
    pass.failure = line + done;
    if (log.json()) log.report().failure("run", rc, run_result_message(rc), pass.failure);
    return pass;
}

// After a check with signed releases that did not fail: a warning for each
// location whose accepted release expires soon.
void log_expiry_warnings(const Session &session, const Log &log)
{
    const int64_t now = static_cast<int64_t>(time(nullptr));
    for (VerLocation *location = session.get()->locations; location; location = location->next) {
        const std::string warning = expiry_warning(location, now);
        if (!warning.empty()) log.warning(warning);
    }
}

// The state to save: the session's times and the serials its locations
// accepted, over those of the state file (a location that this loop does
// not keep keeps its line).
void take_session_state(const Session &session, LoopState &state)
{
    UpdGet(session.get(), UPD_OPT_LAST_CHECK_TIME, &state.last_check_time);
    UpdGet(session.get(), UPD_OPT_LAST_RUN_TIME, &state.last_run_time);
    size_t index = 0;
    for (VerLocation *location = session.get()->locations; location; location = location->next, ++index) {
        int64_t serial = 0;
        if (UpdGetRelease(location, UPD_INFO_SERIAL, &serial) && serial > 0)
            state.release_serials[serial_key(session.locations()[index].name)] = static_cast<uint32_t>(serial);
    }
}

// Seconds until the check after failed pass number `failures` (1 for the
// first): a random time between half and all of min(interval, 5 s *
// 2^(failures-1)), at least what the server's Retry-After asked for, at
// least a second; 0 when that comes no sooner than the interval.
uint32_t retry_delay_after(uint32_t failures, uint32_t interval, double retry_after)
{
    static std::mt19937 random{std::random_device{}()};
    double limit = kFirstRetryDelay;
    for (uint32_t k = 1; k < failures && limit < interval; ++k) limit *= 2;
    if (limit > interval) limit = interval;
    double delay = limit * (0.5 + 0.5 * std::uniform_real_distribution<double>(0.0, 1.0)(random));
    if (retry_after > delay) delay = retry_after;
    const double seconds = std::ceil(delay < 1 ? 1 : delay);
    // "More than the interval" since the last check makes the check due: a
    // retry that late is no sooner than the interval.
    if (seconds > interval) return 0;
    return static_cast<uint32_t>(seconds);
}

// Whether a check is due now: more than the interval since the last check,
// or the retry time after failed passes has come.
bool check_due(const Session &session, const LoopState &state, uint32_t interval, uint32_t now)
{
    // Unsigned: a clock that went back makes the difference large, so a
    // check is then due.
    if (static_cast<uint32_t>(now - session.get()->last_check_time) > interval) return true;
    return state.failed_passes > 0 && state.retry_time != 0 && static_cast<int32_t>(now - state.retry_time) >= 0;
}

std::string installed_line(const ChangeCounts &counts)
{
    return "update installed: " + std::to_string(counts.installed + counts.replaced) + " fetched, " +
           std::to_string(counts.removed) + " removed";
}

struct Totals {
    ChangeCounts counts;
    std::string outcome;  // of the last pass
};

int finish(const Log &log, int status, const std::string &outcome, const Totals &totals)
{
    JsonLine done("done");
    done.num("status", status).str("outcome", outcome);
    if (!totals.outcome.empty() && totals.outcome != outcome) done.str("last_outcome", totals.outcome);
    log.event(done.num("fetched", totals.counts.installed)
                  .num("replaced", totals.counts.replaced)
                  .num("removed", totals.counts.removed));
    return status;
}

void save_state(const LoopConfig &config, const LoopState &state, const Log &log, bool &saved)
{
    std::string error;
    saved = write_state(config.state_path, state, error);
    if (!saved) log.error("cannot save the state: " + error);
}

int run_loop(const LoopConfig &config, StateRead state_read, LoopState state, const std::string &state_error)
{
    install_stop_handlers(config.once ? kExitCancelled : kExitOk);
    const Log log(config.json);
    for (const std::string &warning : config.session.warnings) log.report().warning(warning);
    Totals totals;
    Session session;
    std::string error;
    if (!session.open(config.session, update_progress, error)) {
        if (session.key_refused()) return usage_error("loop", error);
        log.report().failure("check", 0, std::string(), error);
        return finish(log, kExitFailure, "failed", totals);
    }

    if (state_read == StateRead::kLoaded) {
        UpdSet(session.get(), UPD_OPT_LAST_CHECK_TIME, state.last_check_time);
        UpdSet(session.get(), UPD_OPT_LAST_RUN_TIME, state.last_run_time);
        size_t index = 0;
        for (VerLocation *location = session.get()->locations; location; location = location->next, ++index) {
            const auto kept = state.release_serials.find(serial_key(session.locations()[index].name));
            if (kept != state.release_serials.end() && !UpdSetReleaseSerial(location, kept->second)) {
                log.report().failure("check", 0, std::string(), "out of memory");
                return finish(log, kExitFailure, "failed", totals);
            }
        }
    } else {
        state = LoopState();
        if (state_read == StateRead::kDamaged) log.warning(state_error + "; starting afresh");
    }
    if (!config.once)
        log.info("watching " + config.session.remote + " every " + std::to_string(config.interval) + " s (last check " +
                 (state.last_check_time ? utc_timestamp(state.last_check_time) : "never") + ")");

    ProgressReporter reporter(stdout, isatty(STDOUT_FILENO) != 0 && !config.json, config.session.local, true);
    bool waiting = false;
    double wait_started = 0;
    while (!stop_requested()) {
        const uint32_t now = now_seconds();
        if (!check_due(session, state, config.interval, now)) {
            if (config.once) {
                std::string retry;
                if (state.failed_passes > 0 && state.retry_time != 0)
                    retry = "; next try " + utc_timestamp(state.retry_time) + " after " +
                            std::to_string(state.failed_passes) + " failed " +
                            (state.failed_passes == 1 ? "pass" : "passes");
                log.info("no check due (last check " + utc_timestamp(session.get()->last_check_time) + ", interval " +
                         std::to_string(config.interval) + " s" + retry + ")");
                return finish(log, config.exit_code ? kExitNothing : kExitOk, "not-due", totals);
            }
            sleep_unless_stopped(1000);
            continue;
        }
        const uint32_t check_before = session.get()->last_check_time;
        const Pass pass = make_pass(session, config, log, reporter);
        bool saved = true;

        if (pass.busy) {
            const std::string dir = pass.busy_dirs.empty() ? config.session.local : pass.busy_dirs[0];
            if (config.wait.wait) {
                if (!waiting) {
                    waiting = true;
                    wait_started = monotonic_seconds();
                    const long pid = lock_holder(dir);
                    log.info("waiting for another update of " + dir +
                             (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string()));
                    log.event(JsonLine("busy").str("dir", dir).num("pid", pid));
                }
                if (wait_while_busy(config.wait, wait_started)) {
                    // Nothing was checked: the check stays due.
                    UpdSet(session.get(), UPD_OPT_LAST_CHECK_TIME, check_before);
                    continue;
                }
                if (stop_requested()) break;
            } else {
                log.event(JsonLine("busy").str("dir", dir).num("pid", lock_holder(dir)));
            }
            waiting = false;
            // Nothing was checked or changed: the saved check time stays. A
            // watching loop outlives the other update and tries again when
            // the next check is due, as after any failed check.
            const std::string message =
                busy_message(pass.busy_dirs.empty() ? std::vector<std::string>{dir} : pass.busy_dirs);
            log.error(message);
            // A retry time that has come is spent: without it the loop would
            // meet the busy directory again every second.
            state.retry_time = 0;
            state.last_outcome = totals.outcome = "busy";
            state.last_outcome_time = now_seconds();
            state.last_error = message;
            state.last_error_time = state.last_outcome_time;
            save_state(config, state, log, saved);
            if (config.once) return finish(log, kExitFailure, "busy", totals);
            log.event(JsonLine("pass").str("outcome", "busy").num("next_check", config.interval + 1LL));
            sleep_unless_stopped(1000);
            continue;
        }
        waiting = false;

        take_session_state(session, state);
        state.last_outcome_time = now_seconds();
        totals.counts.installed += pass.counts.installed;
        totals.counts.replaced += pass.counts.replaced;
        totals.counts.removed += pass.counts.removed;
        int status = kExitOk;
        long long next_check = static_cast<long long>(config.interval) + 1;
        if (pass.rc == UPD_OK) {
            state.last_outcome = "updated";
            log.info(installed_line(pass.counts));
        } else if (pass.rc == UPD_NOTHING_TO_DO) {
            state.last_outcome = "up-to-date";
            log.info("already up to date");
            if (config.exit_code) status = kExitNothing;
        } else if (pass.rc == UPD_CANCELLED) {
            state.last_outcome = "cancelled";
            log.info(pass.failure);
            status = kExitCancelled;
        } else {
            state.last_outcome = "failed";
            state.last_error = pass.failure;
            state.last_error_time = state.last_outcome_time;
            ++state.failed_passes;
            const uint32_t delay = retry_delay_after(state.failed_passes, config.interval, pass.retry_after);
            state.retry_time = delay ? state.last_check_time + delay : 0;
            if (delay) next_check = delay;
            if (!log.json() && pass.counts.installed + pass.counts.replaced + pass.counts.removed > 0 &&
                pass.stage == std::string("check"))
                log.info(installed_line(pass.counts));
            // With --json the failure event (and its line on standard error)
            // came when it happened.
            if (!log.json()) log.error(pass.failure + "; next check in " + std::to_string(next_check) + " s");
            status = kExitFailure;
        }
        if (pass.rc == UPD_OK || pass.rc == UPD_NOTHING_TO_DO) {
            state.failed_passes = 0;
            state.retry_time = 0;
            if (config.session.requires_signature()) log_expiry_warnings(session, log);
        }
        totals.outcome = state.last_outcome;
        save_state(config, state, log, saved);
        if (config.once)
            return finish(log, saved ? status : kExitFailure, saved ? state.last_outcome : "failed", totals);
        log.event(JsonLine("pass").str("outcome", state.last_outcome).num("next_check", next_check));
        sleep_unless_stopped(1000);
    }
    const std::string by = stop_signal() == SIGTERM ? "SIGTERM" : "SIGINT";
    // --once ends here only when a signal ended the wait for a busy
    // directory: nothing was checked or installed.
    if (config.once) {
        log.error("interrupted by " + by + " while waiting for another update; nothing was installed");
        return finish(log, kExitCancelled, "cancelled", totals);
    }
    log.info("stopped by " + by);
    return finish(log, kExitOk, "stopped", totals);
}

}  // namespace

int loop_command(int argc, char **argv)
{
    std::vector<OptionSpec> specs = session_option_specs();
    specs.push_back({"interval", true, false});
    specs.push_back({"state", true, false});
    specs.push_back({"once", false, false});
    specs.push_back({"exit-code", false, false});
    specs.push_back({"json", false, false});
    specs.push_back({"wait", false, false, true});
    specs.push_back({"parallel", true, false});
    ParsedArgs args;
    std::string error;
    if (!parse_args(argc, argv, specs, args, error)) return usage_error("loop", error);
    if (args.help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (!load_config(specs, args, error)) return usage_error("loop", error);
    if (!args.positional.empty()) return usage_error("loop", "unexpected argument '" + args.positional[0] + "'");
    LoopConfig config;
    if (!read_session_config(args, config.session, error)) return usage_error("loop", error);
    if (!args.has("interval")) return usage_error("loop", "--interval SECONDS is required");
    if (!parse_u32(args.value("interval"), config.interval))
        return usage_error("loop", "--interval takes whole seconds (0 to 4294967295)");
    if (args.has("state"))
        config.state_path = args.value("state");
    else if (args.has("instance"))
        config.state_path = instance_state_path(args.value("instance"));
    if (config.state_path.empty()) return usage_error("loop", "--state FILE is required");
    config.once = args.has("once");
    config.exit_code = args.has("exit-code");
    config.json = args.has("json");
    if (!read_wait_option(args, config.wait, error)) return usage_error("loop", error);
    // Read before anything else happens: a path that is no regular file is
    // a mistake on the command line, and the loop must neither read it nor
    // replace it with its state.
    LoopState state;
    const StateRead state_read = read_state(config.state_path, state, error);
    if (state_read == StateRead::kNotRegular) return usage_error("loop", "--state: " + error);
    // Starting afresh would forget the serials of the accepted releases, and
    // an older release could then come back.
    if (state_read == StateRead::kDamaged && config.session.requires_signature()) {
        std::fprintf(stderr,
                     "updctl loop: %s; the state keeps the serials of the accepted releases, so it is not replaced: "
                     "repair or remove it\n",
                     error.c_str());
        return kExitFailure;
    }
    const int status = run_loop(config, state_read, state, error);
    resolv_uninit();
    return status;
}

}  // namespace updctl
