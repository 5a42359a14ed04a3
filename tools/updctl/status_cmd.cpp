// updctl status: what the last checks and runs recorded in a state file.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "config_file.h"
#include "exit_status.h"
#include "json_line.h"
#include "options.h"
#include "state_file.h"
#include "text.h"

namespace updctl {

namespace {

const char kUsage[] =
    "Usage: updctl status --state FILE [--json]\n"
    "       updctl status --config FILE | --instance NAME [--json]\n"
    "\n"
    "Prints what the state file of 'updctl loop' (or 'updctl update --state FILE')\n"
    "recorded:\n"
    "  last check: TIME            the end of the last check ('never')\n"
    "  last run: TIME              the end of the last pass that installed ('never')\n"
    "  last outcome: WORD (TIME)   updated, up-to-date, failed, cancelled or busy\n"
    "                              ('none')\n"
    "  last error: TEXT (TIME)     the last failure, kept after later successes\n"
    "                              ('none')\n"
    "and, after failed passes of the loop, 'failed passes: N (next try TIME)'.\n"
    "Times are UTC.\n"
    "\n"
    "Options:\n"
    "  --state FILE      the state file\n"
    "  --config FILE     read options from FILE; its 'state' names the state file\n"
    "  --instance NAME   --config /etc/updctl/NAME.conf; without a 'state' there\n"
    "                    the state file is /var/lib/updctl/NAME.state\n"
    "  --json            print one JSON object instead: last_check, last_run,\n"
    "                    last_outcome, last_outcome_time, last_error,\n"
    "                    last_error_time, failed_passes, retry_time (times in\n"
    "                    UTC as 2026-12-25T10:00:00Z; absent when never)\n"
    "  -h, --help        show this text\n"
    "\n"
    "Exit status: 0 the state was read (whatever its last outcome), 2 the file\n"
    "is missing or cannot be read, 64 usage error.\n";

// A time of 0 means nothing was recorded, so the caller's word is shown instead; formatting it
// would give 1970-01-01T00:00:00Z.
std::string time_or(uint32_t seconds, const char *none)
{
    return seconds ? utc_timestamp(seconds) : std::string(none);
}

// Missing values are worded by kind: a time of 0 reads "never", an empty outcome or error reads
// "none", and an outcome or error whose own time is 0 is still shown, with "time unknown" in the
// brackets.
void print_text(const LoopState &state)
{
    std::printf("last check: %s\n", time_or(state.last_check_time, "never").c_str());
    std::printf("last run: %s\n", time_or(state.last_run_time, "never").c_str());
    if (state.last_outcome.empty())
        std::printf("last outcome: none\n");
    else
        std::printf("last outcome: %s (%s)\n", state.last_outcome.c_str(),
                    time_or(state.last_outcome_time, "time unknown").c_str());
    // The text may hold what a server sent: escaped, so that it cannot steer
    // the terminal.
    if (state.last_error.empty())
        std::printf("last error: none\n");
    else
        std::printf("last error: %s (%s)\n", visible(state.last_error).c_str(),
                    time_or(state.last_error_time, "time unknown").c_str());
    // The line appears only during a run of failures. With 3 failed passes and a retry_time it
    // reads "failed passes: 3 (next try ...)"; with a retry_time of 0 the brackets are left out.
    if (state.failed_passes > 0) {
        std::printf("failed passes: %u", state.failed_passes);
        if (state.retry_time) std::printf(" (next try %s)", utc_timestamp(state.retry_time).c_str());
        std::printf("\n");
    }
}

// Builds one object and prints it at the end. A value that was never recorded has its key left
// out, so a reader must test for the key rather than for an empty string or a zero.
void print_json(const std::string &path, const LoopState &state)
{
    JsonLine line("status");
    line.str("state", path);
    // Skips the key for a time of 0, which keeps the "absent when never" promise of the usage text
    // in one place for all four times.
    const auto add_time = [&](const char *key, uint32_t seconds) {
        if (seconds) line.str(key, utc_timestamp(seconds));
    };
    add_time("last_check", state.last_check_time);
    add_time("last_run", state.last_run_time);
    // The time of an outcome or error is added only along with its text, so last_outcome_time and
    // last_error_time do not appear alone.
    if (!state.last_outcome.empty()) {
        line.str("last_outcome", state.last_outcome);
        add_time("last_outcome_time", state.last_outcome_time);
    }
    if (!state.last_error.empty()) {
        line.str("last_error", state.last_error);
        add_time("last_error_time", state.last_error_time);
    }
    // Written even when it is 0, unlike the times, so a script can compare the number without
    // testing for the key first.
    line.num("failed_passes", state.failed_passes);
    add_time("retry_time", state.retry_time);
    line.print(stdout);
}

// The message goes to standard error in both modes; with --json a "failure" object on standard
// output is added, so a reader of that stream gets an object here too. The status is returned so
// that callers can end with "return fail(...)".
int fail(bool json, const std::string &message)
{
    std::fprintf(stderr, "updctl status: %s\n", message.c_str());
    if (json) JsonLine("failure").str("message", "updctl status: " + message).print(stdout);
    return kExitFailure;
}

}  // namespace

// Settles the path of the state file first, then reads it and prints it in one of the two forms.
// Usage errors end before read_state is called, and the printers run only on a state that was
// loaded.
int status_command(int argc, char **argv)
{
    const std::vector<OptionSpec> specs = {
        {"state", true, false}, {"json", false, false}, {"config", true, false}, {"instance", true, false}};
    ParsedArgs args;
    std::string error;
    if (!parse_args(argc, argv, specs, args, error)) return usage_error("status", error);
    if (args.help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    // Comes after the help test, so --help works even with a bad configuration, and before any
    // option is looked up, so that "state" and "json" may come from the configuration.
    if (!load_config(specs, args, error)) return usage_error("status", error);
    if (!args.positional.empty()) return usage_error("status", "unexpected argument '" + args.positional[0] + "'");
    std::string path = args.value("state");
    // The instance's default path is used only when no "state" was given at all. One given with an
    // empty value stays empty and ends in the usage error below.
    if (!args.has("state") && args.has("instance")) path = instance_state_path(args.value("instance"));
    if (path.empty()) return usage_error("status", "--state FILE (or --config, --instance) is required");
    const bool json = args.has("json");

    LoopState state;
    // A missing file gets its own wording here; for a damaged or non-regular one, read_state has
    // put the reason in `error`.
    switch (read_state(path, state, error)) {
    case StateRead::kLoaded: break;
    case StateRead::kMissing:
        return fail(json, path + " does not exist (no loop or update with this state file has saved it yet)");
    case StateRead::kDamaged:
    case StateRead::kNotRegular: return fail(json, error);
    }
    if (json)
        print_json(path, state);
    else
        print_text(state);
    return kExitOk;
}

}  // namespace updctl
