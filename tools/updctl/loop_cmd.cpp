// updctl loop: calls UpdLoop about once a second, so that a check (and a
// run when it lists work) happens whenever the interval has passed.
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <ctime>
#include <cstdio>

#include <upd/update.h>

#include "changes.h"
#include "commands.h"
#include "exit_status.h"
#include "messages.h"
#include "progress_bar.h"
#include "update_progress.h"
#include "session_setup.h"
#include "signals.h"
#include "state_file.h"
#include "text.h"

namespace updctl {

namespace {

const char kUsage[] =
    "Usage: updctl loop --remote URL --local DIR --interval SECONDS --state FILE\n"
    "                   [--once] [--location NAME]... [--proxy STRING]\n"
    "                   [--trusted-key FILE]... [--ca PATH] [--no-redirects]\n"
    "\n"
    "Keeps DIR in step with the tree at URL: checks the index whenever more than\n"
    "SECONDS have passed since the last check and installs what it lists. The times\n"
    "of the last check and of the last completed pass are kept in FILE, so a\n"
    "restarted loop keeps its rhythm. One time-stamped line is logged per check.\n"
    "\n"
    "Options:\n"
    "  --remote, --local, --location, --proxy, --trusted-key, --ca, --no-redirects\n"
    "                       as for 'updctl update'; with --trusted-key the serial\n"
    "                       that each location accepted last is kept in FILE\n"
    "  --interval SECONDS   seconds between checks (0: at most once a second)\n"
    "  --state FILE         state file; created when missing, written atomically;\n"
    "                       it must be a regular file of a few lines (with\n"
    "                       --trusted-key a damaged one is an error, not replaced)\n"
    "  --once               one call only: check if due, then exit\n"
    "  -h, --help           show this text\n"
    "\n"
    "SIGINT or SIGTERM ends the loop cleanly; a transfer under way is cancelled and\n"
    "nothing of it is installed. While another check or run holds DIR, the loop\n"
    "says so and ends with status 2.\n"
    "\n"
    "Exit status: 0 stopped by a signal; with --once: 0 an update was installed,\n"
    "1 nothing was installed (up to date, or no check due), 2 failed, 130 interrupted.\n"
    "64 usage error.\n";

void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

void log_line(const char *format, ...)
{
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    std::printf("%s ", utc_timestamp(now).c_str());
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

struct LoopConfig {
    SessionConfig session;
    uint32_t interval = 0;
    std::string state_path;
    bool once = false;
};

LoopState session_times(UpdSession *session)
{
    LoopState state;
    UpdGet(session, UPD_OPT_LAST_CHECK_TIME, &state.last_check_time);
    UpdGet(session, UPD_OPT_LAST_RUN_TIME, &state.last_run_time);
    return state;
}

// After a call that failed: logs the files its run put in place or removed
// before the failure (none when no payload download was under way, that is,
// when the check failed or the run never started), and answers the words
// that end the failure line ("" when there were none).
std::string log_done_before_failure(const Session &session, bool run_at_work)
{
    if (!run_at_work) return std::string();
    int installed = 0, removed = 0;
    for (const EntryState &state : entry_states(session)) {
        if (!state.done) continue;
        const bool removal = state.action == '-';
        log_line("%s %s (before the failure)", removal ? "removed" : "installed", state.display_name.c_str());
        ++(removal ? removed : installed);
    }
    if (installed == 0 && removed == 0) return std::string();
    return "; before the failure " + std::to_string(installed) + " installed, " + std::to_string(removed) + " removed";
}

// The location that a refusal of its release is about: for an expired or
// older release, the one whose last check saw that; otherwise the first.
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

// Logs the outcome of a call that made a check; answers the --once status.
int log_outcome(const Session &session, int rc, uint32_t interval, bool run_at_work, const SessionConfig &config)
{
    const bool signed_releases = config.requires_signature();
    if (rc == UPD_OK) {
        int fetched = 0, removed = 0;
        for (const PlannedChange &change : planned_changes(session)) (change.action == '-' ? removed : fetched)++;
        log_line("update installed: %d fetched, %d removed", fetched, removed);
        return kExitOk;
    }
    if (rc == UPD_NOTHING_TO_DO) {
        log_line("already up to date");
        return kExitNothing;
    }
    const std::string done = log_done_before_failure(session, run_at_work);
    if (rc == UPD_CANCELLED) {
        log_line("cancelled; %s", done.empty() ? "nothing was installed" : done.substr(2).c_str());
        return kExitCancelled;
    }
    const std::string refusal = signed_releases ? release_refusal(rc, refusing_location(session, rc)) : std::string();
    if (!refusal.empty()) {
        log_line("release refused: %s (update result %d)%s; next check in %u s", refusal.c_str(), rc, done.c_str(),
                 interval + 1);
        return kExitFailure;
    }
    // What the failed download ran into, when its report says more.
    std::string detail = update_failure_detail(rc, config.ca);
    if (!detail.empty()) detail = "; " + detail;
    log_line("update failed: %s (update result %d)%s%s; next check in %u s", update_result_message(rc).c_str(), rc,
             detail.c_str(), done.c_str(), interval + 1);
    return kExitFailure;
}

// The state to save: the session's times and the serials its locations
// accepted, over those of the state file (a location that this loop does
// not keep keeps its line).
LoopState state_to_save(const Session &session, const LoopState &loaded)
{
    LoopState state = session_times(session.get());
    state.release_serials = loaded.release_serials;
    size_t index = 0;
    for (VerLocation *location = session.get()->locations; location; location = location->next, ++index) {
        int64_t serial = 0;
        if (UpdGetRelease(location, UPD_INFO_SERIAL, &serial) && serial > 0)
            state.release_serials[serial_key(session.locations()[index].name)] = static_cast<uint32_t>(serial);
    }
    return state;
}

// After a check with signed releases that did not fail: a warning for each
// location whose accepted release expires soon.
void log_expiry_warnings(const Session &session)
{
    const int64_t now = static_cast<int64_t>(time(nullptr));
    for (VerLocation *location = session.get()->locations; location; location = location->next) {
        const std::string warning = expiry_warning(location, now);
        if (!warning.empty()) log_line("warning: %s", warning.c_str());
    }
}

int run_loop(const LoopConfig &config, StateRead state_read, const LoopState &state, const std::string &state_error)
{
    install_stop_handlers(config.once ? kExitCancelled : kExitOk);
    Session session;
    std::string error;
    if (!session.open(config.session, update_progress, error)) {
        if (session.key_refused()) return usage_error("loop", error);
        std::fprintf(stderr, "updctl loop: %s\n", error.c_str());
        return kExitFailure;
    }

    if (state_read == StateRead::kLoaded) {
        UpdSet(session.get(), UPD_OPT_LAST_CHECK_TIME, state.last_check_time);
        UpdSet(session.get(), UPD_OPT_LAST_RUN_TIME, state.last_run_time);
        size_t index = 0;
        for (VerLocation *location = session.get()->locations; location; location = location->next, ++index) {
            const auto kept = state.release_serials.find(serial_key(session.locations()[index].name));
            if (kept != state.release_serials.end() && !UpdSetReleaseSerial(location, kept->second)) {
                std::fprintf(stderr, "updctl loop: out of memory\n");
                return kExitFailure;
            }
        }
    } else if (state_read == StateRead::kDamaged) {
        log_line("warning: %s; starting afresh", state_error.c_str());
    }
    if (!config.once)
        log_line("watching %s every %u s (last check %s)", config.session.remote.c_str(), config.interval,
                 state.last_check_time ? utc_timestamp(state.last_check_time).c_str() : "never");

    ProgressReporter reporter(stdout, isatty(STDOUT_FILENO) != 0, config.session.local, true);
    int status = kExitNothing;
    while (!stop_requested()) {
        const LoopState before = session_times(session.get());
        session.get()->check_interval = config.interval;
        set_update_reporter(isatty(STDOUT_FILENO) ? &reporter : nullptr);
        take_payload_reported();
        enter_immediate_phase(session.index_paths());
        const int rc = UpdLoop(session.get());
        leave_immediate_phase();
        reporter.finish(rc == UPD_OK);
        set_update_reporter(nullptr);
        const bool run_at_work = take_payload_reported();
        const LoopState after = session_times(session.get());

        if (rc == UPD_BUSY) {
            // Nothing was checked or changed; the state stays as it is.  A
            // watching loop outlives the other update and tries again when
            // the next check is due, as after any failed check.
            log_line("another update of %s is running", config.session.local.c_str());
            if (config.once) return kExitFailure;
            sleep_unless_stopped(1000);
            continue;
        }
        if (rc != UPD_OK || after.last_check_time != before.last_check_time) {
            status = log_outcome(session, rc, config.interval, run_at_work, config.session);
            if (config.session.requires_signature() && (rc == UPD_OK || rc == UPD_NOTHING_TO_DO))
                log_expiry_warnings(session);
            if (!write_state(config.state_path, state_to_save(session, state), error)) {
                log_line("cannot save the state: %s", error.c_str());
                if (config.once) return kExitFailure;
            }
        } else if (config.once) {
            log_line("no check due (last check %s, interval %u s)", utc_timestamp(after.last_check_time).c_str(),
                     config.interval);
            status = kExitNothing;
        }
        if (config.once) return status;
        sleep_unless_stopped(1000);
    }
    log_line("stopped by %s", stop_signal() == SIGTERM ? "SIGTERM" : "SIGINT");
    return kExitOk;
}

}  // namespace

int loop_command(int argc, char **argv)
{
    std::vector<OptionSpec> specs = session_option_specs();
    specs.push_back({"interval", true, false});
    specs.push_back({"state", true, false});
    specs.push_back({"once", false, false});
    ParsedArgs args;
    std::string error;
    if (!parse_args(argc, argv, specs, args, error)) return usage_error("loop", error);
    if (args.help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (!args.positional.empty()) return usage_error("loop", "unexpected argument '" + args.positional[0] + "'");
    LoopConfig config;
    if (!read_session_config(args, config.session, error)) return usage_error("loop", error);
    if (!args.has("interval")) return usage_error("loop", "--interval SECONDS is required");
    if (!parse_u32(args.value("interval"), config.interval))
        return usage_error("loop", "--interval takes whole seconds (0 to 4294967295)");
    if (!args.has("state") || args.value("state").empty()) return usage_error("loop", "--state FILE is required");
    config.state_path = args.value("state");
    config.once = args.has("once");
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
