// updctl check: the check alone, listing what an update would change.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <upd/update.h>

#include "changes.h"
#include "commands.h"
#include "config_file.h"
#include "exit_status.h"
#include "session_setup.h"
#include "signals.h"
#include "update_cmd.h"

namespace updctl {

namespace {

const char kUsage[] =
    "Usage: updctl check --remote URL --local DIR [--location NAME]... [--proxy URL]\n"
    "                    [--trusted-key FILE]... [--ca PATH] [--no-redirects]\n"
    "                    [--user [DOMAIN\\]USER] [--password-file FILE]\n"
    "                    [--retry N] [--wait [SECONDS]] [--exit-code] [--json]\n"
    "                    [--config FILE | --instance NAME] [--hash-threads N]\n"
    "\n"
    "Checks DIR against the tree published at URL as 'updctl update' would, and\n"
    "lists what an update would do, one line per file:\n"
    "  would fetch NAME     a file DIR lacks\n"
    "  would replace NAME   a file of DIR whose content differs\n"
    "  would remove NAME    a file the index marks for removal\n"
    "then 'would fetch N, replace M, remove K', or 'up to date'. Nothing in DIR is\n"
    "changed: the index is downloaded beside the files and removed again, and\n"
    "directories made for the check are removed. With --trusted-key the release\n"
    "is verified as by update, but its serial is not kept.\n"
    "\n"
    "Options: those of 'updctl update' (see 'updctl update --help'), and\n"
    "  --retry N         retry a transient failure (no connection, a reset or\n"
    "                    stalled transfer, status 408, 429, 500, 502, 503 or 504)\n"
    "                    up to N times (default 3, 0 for none), waiting longer\n"
    "                    each time, or as long as the server's Retry-After asks\n"
    "  --wait [SECONDS]  while another update works on DIR, wait for it (without\n"
    "                    SECONDS as long as it takes) instead of failing at once\n"
    "  --exit-code       exit with 1 when nothing would change\n"
    "  --hash-threads N  hash the local files on N threads (1 to 64; default the\n"
    "                    processors online, at most 4)\n"
    "  --json            print one JSON object per line for each event instead of\n"
    "                    the lines above (see 'updctl update --help')\n"
    "  -h, --help        show this text\n"
    "\n"
    "Exit status: 0 checked (whatever it found; with --exit-code 0 only when\n"
    "something would change, 1 when nothing would), 2 failed (also: another\n"
    "update of DIR is running), 64 usage error, 130 interrupted.\n";

// The directories made for a check alone, removed again when it ends (the
// index a failed check leaves is removed by check_locations).
class CheckTraces {
public:
    // Has to run before the session is opened, since a directory made by then would be taken for
    // one the user had.
    explicit CheckTraces(const SessionConfig &config)
    {
        std::vector<std::string> names = config.locations;
        // Without named locations, the empty name stands for the local directory itself.
        if (names.empty()) names.push_back("");
        for (const std::string &name : names) {
            const std::string dir = name.empty() ? config.local : config.local + name + "/";
            // Every directory on the way that does not exist yet, outermost
            // first.
            std::string partial;
            // Tests the path at each slash. For "/srv/a/b/" with only /srv present, "/srv/" is
            // found, and "/srv/a/" and "/srv/a/b/" are recorded in this order.
            for (size_t at = 0; at < dir.size(); ++at) {
                partial += dir[at];
                if (dir[at] != '/' || partial == "/") continue;
                struct stat info;
                // Only ENOENT shows that the directory is missing. After another error it may well
                // exist, and it must not be listed for removal.
                if (stat(partial.c_str(), &info) != 0 && errno == ENOENT) {
                    bool known = false;
                    // Locations can share missing parents; each is recorded once, at its first and
                    // outermost place.
                    for (const std::string &made : m_made) known = known || made == partial;
                    if (!known) m_made.push_back(partial);
                }
            }
        }
    }

    ~CheckTraces()
    {
        // Backwards, so that a directory is empty of those made inside it when its turn comes.
        // rmdir refuses a directory that still holds something, so no files are lost.
        for (auto made = m_made.rbegin(); made != m_made.rend(); ++made) rmdir(made->c_str());
    }

private:
    std::vector<std::string> m_made;
};

// Reports the end of a run and hands the status back, so that callers can return it in one
// statement. The counts stay 0 for a run that ends before its listing.
int finish(const Report &report, int status, const char *outcome, int fetch = 0, int replace = 0, int remove = 0)
{
    report.event(JsonLine("done")
                     .num("status", status)
                     .str("outcome", outcome)
                     .num("fetched", fetch)
                     .num("replaced", replace)
                     .num("removed", remove));
    return status;
}

// Repeats the check while the directory is busy or the failure is transient, then turns the last
// pass into lines, events and an exit status.
int run_check(const SessionConfig &config, const RunOptions &options)
{
    install_stop_handlers(kExitCancelled);
    const Report report("check", options.json);
    for (const std::string &warning : config.warnings) report.warning(warning);
    // Declared before the session on purpose: it sees the tree before open() works on it, and it
    // is destroyed after the session, when the directories are no longer in use.
    const CheckTraces traces(config);
    Session session;
    std::string error;
    if (!session.open(config, nullptr, error)) {
        // A refused key is treated as a mistake on the command line and ends without a "done"
        // event.
        if (session.key_refused()) return usage_error("check", error);
        report.failure("check", 0, std::string(), error);
        return finish(report, kExitFailure, "failed");
    }
    std::vector<uint32_t> serials;
    if (config.requires_signature() && !give_back_serials(session, report, serials))
        return finish(report, kExitFailure, "failed");

    // Lives outside the loop so that the same object follows all busy passes.
    BusyWait busy(options.wait, report);
    unsigned retry = 0;
    CheckPass pass;
    for (;;) {
        pass = check_locations(session, config, report, nullptr, true);
        // Asked before the result is looked at, or an interrupted pass could be retried or
        // reported as a failure.
        if (stop_requested()) {
            report.error("interrupted");
            return finish(report, kExitCancelled, "cancelled");
        }
        if (pass.busy) {
            // Waiting for another update does not use up a retry. The wait can also end because of
            // a stop request, which is why the status is chosen afresh below.
            if (busy.again(pass.busy_dirs)) continue;
            return finish(report, stop_requested() ? kExitCancelled : kExitFailure,
                          stop_requested() ? "cancelled" : "busy");
        }
        // With 3 retries the counter passes the test at 0, 1 and 2, so at most four passes fail
        // this way. The order matters: retry_after_failure() is not called once the retries are
        // used up.
        if (pass.transient && retry < options.retries &&
            retry_after_failure(report, retry + 1, options.retries, pass.retry_after, pass.reason)) {
            ++retry;
            continue;
        }
        break;
    }
    // A stop can arrive after the test in the loop, for instance while waiting for a retry, and
    // the loop is then left by the break.
    if (stop_requested()) {
        report.error("interrupted");
        return finish(report, kExitCancelled, "cancelled");
    }

    int fetch = 0, replace = 0, remove = 0;
    // The action tells a removal from a fetch, but only existed_before separates a new file from a
    // replaced one.
    for (const PlannedChange &change : planned_changes(session)) {
        const char *what = change.action == '-' ? "remove" : change.existed_before ? "replace" : "fetch";
        (change.action == '-' ? remove : change.existed_before ? replace : fetch)++;
        report.say(std::string("would ") + what + " " + change.display_name);
        report.event(JsonLine(change.action == '-'    ? "would_remove"
                              : change.existed_before ? "would_replace"
                                                      : "would_fetch")
                         .str("file", relative_name(config.local, change.local_path)));
    }
    const bool changes = fetch + replace + remove > 0;
    if (changes)
        report.say("would fetch " + std::to_string(fetch) + ", replace " + std::to_string(replace) + ", remove " +
                   std::to_string(remove));
    // A failure outweighs the changes found, yet comes after the listing, so what the check did
    // list is still shown and counted. "up to date" is not claimed in this case.
    if (pass.any_failure) return finish(report, kExitFailure, "failed", fetch, replace, remove);
    if (!changes) report.say("up to date");
    // Without --exit-code both results give kExitOk and only the outcome differs; with it, finding
    // no change gives kExitNothing.
    return finish(report, options.exit_code && !changes ? kExitNothing : kExitOk, changes ? "changes" : "up-to-date",
                  fetch, replace, remove);
}

}  // namespace

int check_command(int argc, char **argv)
{
    ParsedArgs args;
    std::string error;
    const std::vector<OptionSpec> specs = update_option_specs();
    if (!parse_args(argc, argv, specs, args, error)) return usage_error("check", error);
    // Answered before the configuration is loaded, so the help appears even when that would fail.
    if (args.help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (!load_config(specs, args, error)) return usage_error("check", error);
    if (!args.positional.empty()) return usage_error("check", "unexpected argument '" + args.positional[0] + "'");
    SessionConfig config;
    if (!read_session_config(args, config, error)) return usage_error("check", error);
    RunOptions options;
    if (!read_run_options(args, options, error)) return usage_error("check", error);
    // The session is local to run_check() and gone when it returns, so the resolver is shut down
    // only after its last use there.
    const int status = run_check(config, options);
    resolv_uninit();
    return status;
}

}  // namespace updctl
