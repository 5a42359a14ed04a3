// updctl update: one check and, when it lists work, one run; retried after
// a transient failure, waiting for another update with --wait.
#include "update_cmd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include <upd/update.h>

#include "changes.h"
#include "commands.h"
#include "config_file.h"
#include "exit_status.h"
#include "messages.h"
#include "output.h"
#include "progress_bar.h"
#include "serial_file.h"
#include "signals.h"
#include "state_file.h"
#include "update_progress.h"

namespace updctl {

namespace {

const char kUsage[] =
    "Usage: updctl update --remote URL --local DIR [--location NAME]... [--proxy URL]\n"
    "                     [--trusted-key FILE]... [--ca PATH] [--no-redirects]\n"
    "                     [--user [DOMAIN\\]USER] [--password-file FILE]\n"
    "                     [--retry N] [--wait [SECONDS]] [--exit-code] [--json]\n"
    "                     [--state FILE] [--config FILE | --instance NAME]\n"
    "                     [--parallel N] [--hash-threads N]\n"
    "\n"
    "Brings DIR in step with the tree published at URL: downloads the index\n"
    "URL/versions.dat, fetches the files whose MD5 digest differs, verifies them and\n"
    "installs them all in one step at the end; files the index marks for removal are\n"
    "removed. Nothing is installed when a file fails to download or verify; should\n"
    "putting the files in place fail half-way, the files installed before the\n"
    "failure are listed.\n"
    "\n"
    "Options:\n"
    "  --remote URL      base URL of the published tree: http:// or https://, the host\n"
    "                    a name, an IPv4 address or a bracketed IPv6 one ([::1])\n"
    "  --local DIR       local directory; created when missing\n"
    "  --location NAME   update the sub-tree NAME: its index is URL/NAME/versions.dat and\n"
    "                    its files go under DIR/NAME/; may be repeated (no two may name\n"
    "                    the same directory, or one inside the other); without it the\n"
    "                    tree at URL is DIR itself\n"
    "  --proxy URL  http://[user[:password]@]host[:port] or [domain\\user[:password]@]host[:port]\n"
    "                    HTTP proxy (port 3128 when none is given; host may be\n"
    "                    [IPv6]); an https:// tree is reached through a CONNECT\n"
    "                    tunnel. Without it http_proxy (https_proxy for an\n"
    "                    https:// tree) is used unless no_proxy names the host\n"
    "  --noproxy LIST    hosts reached without a proxy (comma list; * for all)\n"
    "  --proxy-password-file FILE  the proxy's password (also UPDCTL_PROXY_PASSWORD)\n"
    "  --user [DOMAIN\\]USER  the origin server's user, for Basic or NTLM\n"
    "  --domain DOMAIN   the origin server's NTLM domain\n"
    "  --password-file FILE  the origin server's password, from a file that others\n"
    "                    cannot read (also UPDCTL_PASSWORD; --password PASSWORD\n"
    "                    works too, with a warning: others can read it with ps)\n"
    "  --config FILE     read options from FILE (KEY = VALUE lines; options given\n"
    "                    here win)\n"
    "  --instance NAME   --config /etc/updctl/NAME.conf\n"
    "  --trusted-key FILE  accept only releases signed by this minisign public key;\n"
    "                    may be repeated (any one of the keys will do, so a key can\n"
    "                    be rotated). Each check then fetches URL/versions.release\n"
    "                    and URL/versions.release.minisig first and installs only\n"
    "                    what that release names. The serial of the accepted\n"
    "                    release is kept in DIR/.updctl-serial (DIR/NAME/ with\n"
    "                    --location); a release with a lower serial is refused\n"
    "  --ca PATH         trust the CA certificates in PATH (a PEM file, or a\n"
    "                    directory hashed by 'openssl rehash') for https://\n"
    "                    instead of the system's; certificates are always checked\n"
    "  --no-redirects    treat a redirect (301, 302, 303, 307, 308) as a failure;\n"
    "                    by default up to 5 in a row are followed, never from\n"
    "                    https:// to http://\n"
    "  --retry N         retry a transient failure (no connection, a reset or\n"
    "                    stalled transfer, status 408, 429, 500, 502, 503 or 504)\n"
    "                    up to N times (default 3, 0 for none): the whole update\n"
    "                    is repeated after 0.5-1 s, then 1-2 s, 2-4 s, ... (at\n"
    "                    most 60 s), or after the server's Retry-After (up to 300 s;\n"
    "                    a longer one ends the update). A file that does not match\n"
    "                    its index makes one fresh check and run, since the tree\n"
    "                    may have been republished meanwhile\n"
    "  --wait [SECONDS]  while another update works on DIR, wait for it (without\n"
    "                    SECONDS as long as it takes) instead of failing at once\n"
    "  --exit-code       exit with 1 when nothing was installed or removed\n"
    "  --parallel N      fetch up to N files at once (1 to 32, default 1), each over\n"
    "                    a connection of its own; still nothing is installed until\n"
    "                    every file is verified\n"
    "  --hash-threads N  hash the local files on N threads (1 to 64; default the\n"
    "                    processors online, at most 4)\n"
    "  --state FILE      keep the outcome, its time and the last failure in FILE\n"
    "                    (loop's state file), for 'updctl status'; with --instance\n"
    "                    NAME, /var/lib/updctl/NAME.state unless the configuration\n"
    "                    names one\n"
    "  --json            print one JSON object per line for each event instead of\n"
    "                    the lines above: check, checked, fetched (bytes, seconds),\n"
    "                    installed, replaced, removed, retry, busy, warning,\n"
    "                    failure (update and download codes and messages) and,\n"
    "                    last, done (exit status and outcome); messages still go\n"
    "                    to standard error\n"
    "  -h, --help        show this text\n"
    "\n"
    "Connections to the server (or proxy) are kept alive from one download to the\n"
    "next. On a terminal each download shows a progress bar (with --parallel, each\n"
    "file's final bar once it is done); otherwise one line is printed\n"
    "per fetched file. Ctrl-C (SIGINT) or SIGTERM cancels cleanly: nothing is installed.\n"
    "Only one check or run at a time works on a directory: while another one holds\n"
    "DIR, the update fails at once with \"another update of DIR is running (pid N)\",\n"
    "or with --wait waits for it.\n"
    "\n"
    "With --trusted-key, a release that is unsigned, badly signed, signed by another\n"
    "key, expired, older than the accepted one, or that does not match the index or\n"
    "the files, is refused with one line saying why (\"release refused: ...\"), and\n"
    "nothing is installed. A warning is printed when the accepted release expires\n"
    "within 7 days.\n"
    "\n"
    "Exit status: 0 updated or already up to date (with --exit-code: 0 updated,\n"
    "1 already up to date), 2 failed (also: another update of DIR is running),\n"
    "64 usage error, 130 interrupted.\n";

// After a check that accepted the location's release: keeps its serial when
// it moved (unless `kept` is null: a check alone keeps nothing), and warns
// when the release is about to expire.
void note_accepted_release(const LocationInfo &info, const VerLocation *location, uint32_t *kept, const Report &report)
{
    // The file is written only when the serial differs from the one kept. `*kept` follows only
    // after a successful write, so after a failed one the next check of this process tries again.
    // A failure here is a warning: the accepted release stays accepted.
    int64_t serial = 0;
    if (kept && UpdGetRelease(location, UPD_INFO_SERIAL, &serial) && serial > 0 && serial != *kept) {
        std::string error;
        if (write_serial_file(info.local_dir + kSerialFileName, static_cast<uint32_t>(serial), error))
            *kept = static_cast<uint32_t>(serial);
        else
            report.warning("cannot keep the accepted serial: " + error);
    }
    // Done even when `kept` is null, so a check alone warns about the expiry too.
    const std::string warning = expiry_warning(location, static_cast<int64_t>(time(nullptr)));
    if (!warning.empty()) report.warning(warning);
}

// After a failed check or run: what the download that failed ran into,
// when its report says more than the result code.
void print_detail(int rc, const SessionConfig &config, const Report &report)
{
    // Printed through error(), not failure(), so the summary line that failure() remembered stays
    // the last error kept for "updctl status".
    const std::string detail = update_failure_detail(rc, config.ca);
    if (!detail.empty()) report.error(detail);
}

// After a failed or cancelled run: lists the files it put in place before
// the failure (a commit can fail half-way) and the files it removed; the
// words that end the failure message.
std::string report_done_before_failure(const Session &session, const std::vector<PlannedChange> &plan,
                                       const Report &report)
{
    // Counts only files put in place. Removed files are listed further down but do not change the
    // returned words.
    int installed = 0;
    for (const EntryState &state : entry_states(session)) {
        // Entries not done were not put in place before the failure; removals are left to
        // print_removed_before_failure.
        if (state.action == '-' || !state.done) continue;
        bool existed_before = false;
        // The plan was made before the run, so it still knows whether the file was there; after
        // the run the disk can no longer tell a new file from a replaced one.
        for (const PlannedChange &change : plan)
            if (change.local_path == state.local_path) existed_before = change.existed_before;
        // The extra blank after "replaced" makes both words nine characters wide, so the names
        // line up.
        report.say(std::string(existed_before ? "replaced " : "installed") + " " + state.display_name +
                   " (before the failure)");
        ++installed;
    }
    // This helper writes plain lines straight to standard output, past Report, so it has to be
    // held back in JSON mode.
    if (!report.json()) print_removed_before_failure(stdout, plan);
    // run_update compares the result with exactly these words to decide whether it may check again
    // or retry. Changing them here alone would turn both off.
    if (installed == 0) return "nothing was installed";
    return std::to_string(installed) + (installed == 1 ? " file was" : " files were") +
           " installed before the failure (listed above)";
}

// The local directories of the locations whose lists hold entries: those a
// run locks.
std::vector<std::string> dirs_with_work(const Session &session)
{
    // The session's location list and the library's linked list run in the same order, so `index`
    // advances for locations without work too. With a, b and c, where only c has files, the result
    // is the directory at index 2.
    std::vector<std::string> dirs;
    size_t index = 0;
    for (VerLocation *location = session.get()->locations; location; location = location->next, ++index)
        if (location->files) dirs.push_back(session.locations()[index].local_dir);
    return dirs;
}

// A payload mismatch counts only with signed releases; without them it is handled like other
// failures of the run.
bool is_digest_failure(int rc, const SessionConfig &config)
{
    return rc == UPD_BAD_DIGEST || (rc == UPD_PAYLOAD_MISMATCH && config.requires_signature());
}

struct Totals {
    ChangeCounts counts;
};

// Where update keeps its outcome for "updctl status" (--state FILE, or the
// instance's state file), and the times to keep there.
struct StateNote {
    std::string path;  // empty: none kept
    // Both times start at 0, which record_outcome takes as "leave the kept time alone". An update
    // that ends before its first completed check therefore does not wipe the times of earlier
    // ones.
    uint32_t check_time = 0;
    uint32_t run_time = 0;
};

// The common end of run_update once the session has been tried: keeps the outcome, sends the
// closing "done" event and hands `status` back for the return statement. The status does not
// change when the outcome cannot be kept; that is only a warning.
int finish(const Report &report, const StateNote &note, int status, const char *outcome,
           const ChangeCounts &counts = ChangeCounts())
{
    // Runs before the "done" event, so that a warning from here still comes ahead of it and "done"
    // stays the last JSON line.
    if (!note.path.empty()) {
        std::string error;
        // `outcome` is a plain char pointer, so it is made a string to compare the text and not
        // the address. A success passes no error text, even if an earlier attempt in this update
        // failed and was remembered, and the error already in the file then stays.
        const std::string failed = std::string(outcome) == "updated" || std::string(outcome) == "up-to-date"
                                       ? std::string()
                                       : report.last_error();
        if (!record_outcome(note.path, note.check_time, note.run_time, outcome, failed, error))
            report.warning("cannot keep the outcome in " + note.path + ": " + error);
    }
    report.event(JsonLine("done")
                     .num("status", status)
                     .str("outcome", outcome)
                     .num("fetched", counts.installed)
                     .num("replaced", counts.replaced)
                     .num("removed", counts.removed));
    return status;
}

// Repeats a full check followed by a run until an attempt ends the update. A new turn starts after
// waiting for another update, after a transient failure, or once after a digest mismatch; each
// turn checks all over again, so a run does not work from the lists of an earlier turn. `retry`,
// `rechecked` and `busy` live outside the loop because their limits hold for the whole update.
int run_update(const SessionConfig &config, const RunOptions &options, const std::string &state_path)
{
    install_stop_handlers(kExitCancelled);
    const Report report("update", options.json);
    for (const std::string &warning : config.warnings) report.warning(warning);
    StateNote note;
    note.path = state_path;
    Session session;
    std::string error;
    if (!session.open(config, update_progress, error)) {
        // A refused key counts as a usage error: it returns without finish(), so no outcome is
        // kept and no "done" event is sent.
        if (session.key_refused()) return usage_error("update", error);
        report.failure("check", 0, std::string(), error);
        return finish(report, note, kExitFailure, "failed");
    }
    // One serial per location, in list order, filled only when signatures are required. The
    // serials must be with the library before the first check, which compares the release against
    // them.
    std::vector<uint32_t> serials;
    if (config.requires_signature() && !give_back_serials(session, report, serials))
        return finish(report, note, kExitFailure, "failed");

    // Shared by the check and the run, so the time allowed by --wait SECONDS is counted once from
    // the first busy answer and does not start afresh in each turn.
    BusyWait busy(options.wait, report);
    unsigned retry = 0;
    bool rechecked = false;
    for (;;) {
        // Without signatures the vector is empty, and check_locations would index into it; hence
        // the null.
        const CheckPass pass =
            check_locations(session, config, report, config.requires_signature() ? &serials : nullptr);
        // Looked at before the result of the pass, so an interrupted update is kept as "cancelled"
        // and not as "busy" or "failed".
        if (stop_requested()) {
            report.error("interrupted; nothing was installed");
            report.remember_error("interrupted; nothing was installed");
            return finish(report, note, kExitCancelled, "cancelled");
        }
        // A busy pass did not finish its check, so check_time is not set and no retry is used up.
        if (pass.busy) {
            // A false return has already printed and remembered the reason. The wait itself may
            // have been interrupted, which is why the stop request is asked for again when the
            // status is chosen.
            if (busy.again(pass.busy_dirs)) continue;
            return finish(report, note, stop_requested() ? kExitCancelled : kExitFailure,
                          stop_requested() ? "cancelled" : "busy");
        }
        // Set for a failed check as well: it is the end of the last check, not of the last good
        // one.
        note.check_time = static_cast<uint32_t>(time(nullptr));
        // Nothing was installed yet: a transient failure of any location
        // repeats the whole update.
        if (pass.transient && retry < options.retries &&
            retry_after_failure(report, retry + 1, options.retries, pass.retry_after, pass.reason)) {
            // Counts retries, not attempts, and failures of the run below use the same counter.
            // With --retry 3 there are at most four attempts in all. Once the retries are used up,
            // the locations that did check out are still updated, and the end is then "partly
            // updated".
            ++retry;
            continue;
        }
        // retry_after_failure also returns false when a stop request ends its wait, so this has to
        // be asked again before any installing starts.
        if (stop_requested()) {
            report.error("interrupted; nothing was installed");
            report.remember_error("interrupted; nothing was installed");
            return finish(report, note, kExitCancelled, "cancelled");
        }
        // One failed location makes the whole update "failed", even when all the others were up to
        // date.
        if (!pass.any_work) {
            if (pass.any_failure) return finish(report, note, kExitFailure, "failed");
            report.say("already up to date");
            return finish(report, note, options.exit_code ? kExitNothing : kExitOk, "up-to-date");
        }

        // Must be taken before UpdRun: the listings after it rely on what existed before the run.
        const std::vector<PlannedChange> plan = planned_changes(session);
        report.say(plan_summary(plan));
        std::fflush(stdout);

        // Belongs to this turn of the loop. The callbacks hold its address while the run goes on,
        // so it must be unset before the turn ends by any path.
        ProgressReporter reporter(stdout, isatty(STDOUT_FILENO) != 0, config.local, true);
        if (!report.json()) set_update_reporter(&reporter);
        set_parallel_fetches(config.parallel > 1);
        // Registered in text mode too, where event() prints nothing.
        set_fetch_listener([&](const std::string &path, long long bytes, double seconds) {
            report.event(JsonLine("fetched")
                             .str("file", relative_name(config.local, path))
                             .num("bytes", bytes)
                             .real("seconds", seconds));
        });
        const int rc = UpdRun(session.get());
        // Read at once: the listing below downloads nothing, but the
        // report is the failing download's only until the next one.
        const bool transient = transient_update_failure(rc);
        const double retry_after = last_retry_after();
        // The bar is completed while the reporter is still registered, and before any of the
        // result lines are printed.
        if (!report.json()) reporter.finish(rc == UPD_OK);
        end_fetches(rc == UPD_OK);
        // Both are unset right after the run and ahead of all the branches below, which leave this
        // scope by continue or return.
        set_update_reporter(nullptr);
        set_fetch_listener(FetchListener());

        if (rc == UPD_OK) {
            // Set for a partly updated tree too: the run itself completed, though the outcome is
            // then kept as "failed".
            note.run_time = static_cast<uint32_t>(time(nullptr));
            ChangeCounts counts;
            // Both branches give the same three counts: here they are added up while the events
            // are sent, in text mode print_applied returns them.
            if (report.json()) {
                for (const PlannedChange &change : plan) {
                    // The removal is tested first, because a removed file may have existed before
                    // as well and would otherwise count as replaced.
                    const char *event = change.action == '-'    ? "removed"
                                        : change.existed_before ? "replaced"
                                                                : "installed";
                    (change.action == '-'    ? counts.removed
                     : change.existed_before ? counts.replaced
                                             : counts.installed)++;
                    report.event(JsonLine(event).str("file", relative_name(config.local, change.local_path)));
                }
            } else {
                counts = print_applied(stdout, plan);
            }
            // The locations that checked out have been installed and stay so; the counts still go
            // into "done", but the status tells of the failed ones.
            if (pass.any_failure) {
                report.say("partly updated: " + counts_text(counts) + "; other locations failed (see above)");
                return finish(report, note, kExitFailure, "failed", counts);
            }
            report.say("updated: " + counts_text(counts));
            // A run can succeed without changing a file. That is reported as "up-to-date", and
            // with --exit-code it gives the same status as a check that found no work.
            const bool changed = counts.installed + counts.replaced + counts.removed > 0;
            return finish(report, note, options.exit_code && !changed ? kExitNothing : kExitOk,
                          changed ? "updated" : "up-to-date", counts);
        }
        // The check went through, but the run found a directory held by another update. After the
        // wait the loop starts again with a check, since the other update may have changed the
        // files.
        if (rc == UPD_BUSY) {
            if (busy.again(dirs_with_work(session))) continue;
            return finish(report, note, stop_requested() ? kExitCancelled : kExitFailure,
                          stop_requested() ? "cancelled" : "busy");
        }
        // Called once, ahead of the branches, because it also prints the list of files; its words
        // end whichever message follows.
        const std::string done = report_done_before_failure(session, plan, report);
        if (rc == UPD_CANCELLED) {
            report.error("cancelled; " + done);
            report.remember_error("cancelled; " + done);
            return finish(report, note, kExitCancelled, "cancelled");
        }
        // The publisher may have replaced the tree between the index and
        // the payloads: one fresh check, once per update.
        if (is_digest_failure(rc, config) && !rechecked && done == "nothing was installed") {
            // Does not use up a retry and happens at most once per update, so a tree that is
            // permanently wrong ends in a failure and not in a loop. It is skipped when files were
            // already put in place.
            rechecked = true;
            report.notice("a file did not match its index; checking again (the tree may have been republished)");
            continue;
        }
        // Comes after the fresh check above, so with signed releases a payload mismatch gets that
        // one more chance before it is reported as a refusal. A refusal is not retried.
        const std::string refusal = config.requires_signature() ? release_refusal(rc, nullptr) : std::string();
        if (!refusal.empty()) {
            report.failure("run", rc, update_result_message(rc),
                           "release refused: " + refusal + " (update result " + std::to_string(rc) + "); " + done);
            return finish(report, note, kExitFailure, "failed");
        }
        // Reported before the retry is decided, so each failed attempt shows up. The line is also
        // remembered, but finish() drops it if a later attempt succeeds.
        report.failure("run", rc, run_result_message(rc),
                       "update failed: " + run_result_message(rc) + " (update result " + std::to_string(rc) + "); " +
                           done);
        print_detail(rc, config, report);
        // The call must stay last in the condition: it prints the retry message and sleeps, which
        // may happen only when a retry is allowed. After a half-way commit there is no retry.
        if (transient && done == "nothing was installed" && retry < options.retries &&
            retry_after_failure(report, retry + 1, options.retries, retry_after, run_result_message(rc))) {
            ++retry;
            continue;
        }
        // Reached when the wait before a retry was interrupted. The outcome is then "cancelled",
        // while the last error stays the failure that led to the wait.
        if (stop_requested()) return finish(report, note, kExitCancelled, "cancelled");
        return finish(report, note, kExitFailure, "failed");
    }
}

}  // namespace

// The options of the session plus those read by read_run_options. "state" and "parallel" are not
// among them; update_command adds these itself.
std::vector<OptionSpec> update_option_specs()
{
    std::vector<OptionSpec> specs = session_option_specs();
    specs.push_back({"json", false, false});
    specs.push_back({"exit-code", false, false});
    specs.push_back({"retry", true, false});
    // The fourth value marks an option whose argument may be left out, as in --wait [SECONDS].
    specs.push_back({"wait", false, false, true});
    return specs;
}

// Stops at the first option that does not parse, so `error` describes that one; `options` may be
// partly filled when the result is false.
bool read_run_options(const ParsedArgs &args, RunOptions &options, std::string &error)
{
    options.json = args.has("json");
    options.exit_code = args.has("exit-code");
    return read_retry_option(args, options.retries, error) && read_wait_option(args, options.wait, error);
}

// For people only: silent in JSON mode, so that standard output then holds nothing but objects.
void Report::say(const std::string &line) const
{
    if (m_json) return;
    std::printf("%s\n", line.c_str());
    // Output to a pipe or file is buffered in blocks; without the flush a line such as "checking
    // ..." would show up only long after the step it announces.
    std::fflush(stdout);
}

// Goes to standard error in both modes and is not remembered. A message that should reach "updctl
// status" also needs remember_error, or failure() in its place.
void Report::error(const std::string &text) const
{
    std::fprintf(stderr, "updctl %s: %s\n", m_command, text.c_str());
}

// Not remembered as the last error, so a warning during a good update leaves no trace in the state
// file.
void Report::warning(const std::string &text) const
{
    std::fprintf(stderr, "%supdctl %s: warning: %s\n", priority_prefix(stderr, Priority::kWarning), m_command,
                 text.c_str());
    event(JsonLine("warning").str("message", text));
}

// Like warning() but without that word in the text line; in JSON mode it is a "warning" event as
// well.
void Report::notice(const std::string &text) const
{
    std::fprintf(stderr, "%supdctl %s: %s\n", priority_prefix(stderr, Priority::kWarning), m_command, text.c_str());
    event(JsonLine("warning").str("message", text));
}

// Does nothing in text mode, so callers can send events without asking for the mode first.
void Report::event(const JsonLine &line) const
{
    if (m_json) line.print(stdout);
}

// Prints the line, remembers it for finish() and, in JSON mode, adds an event with the codes. It
// reads the library's report of the last download, so it has to be called before anything else is
// downloaded.
void Report::failure(const char *stage, int update_code, const std::string &update_message, const std::string &line,
                     const std::string &file) const
{
    error(line);
    // Set before the mode is looked at, so text mode keeps the error too. A later failure replaces
    // an earlier one.
    m_last_error = "updctl " + std::string(m_command) + ": " + line;
    if (!m_json) return;
    JsonLine event("failure");
    event.str("stage", stage);
    // A code of 0 stands for a failure found by this program and not by a library result, such as
    // an unreadable serial file; such an event carries no codes.
    if (update_code != 0) event.num("update_code", update_code).str("update_message", update_message);
    UpdDlReport last;
    UpdDlGetReport(&last);
    // The download report is used only along with an update code; otherwise it could describe a
    // download that has nothing to do with this failure.
    if (update_code != 0 && last.code != UPD_DL_OK) {
        event.num("download_code", last.code).str("download_message", UpdDlStrError(last.code));
        // A status of 0 means there is no HTTP status to tell of, as when no connection was made.
        if (last.status != 0) event.num("status", last.status);
        if (last.url[0]) event.str("url", last.url);
    }
    if (!file.empty()) event.str("file", file);
    event.str("message", "updctl " + std::string(m_command) + ": " + line);
    event.print(stdout);
}

// Reads each location's serial file and hands the number to the library, so that the next check
// can refuse an older release. On success `serials` has gained one entry per location in list
// order, the order check_locations relies on.
bool give_back_serials(const Session &session, const Report &report, std::vector<uint32_t> &serials)
{
    size_t index = 0;
    for (VerLocation *location = session.get()->locations; location; location = location->next, ++index) {
        const std::string path = session.locations()[index].local_dir + kSerialFileName;
        uint32_t serial = 0;
        std::string error;
        // Ends the update instead of going on with 0, because 0 would let an older release
        // through. Other results go on with the serial as read, or with the 0 set above.
        if (read_serial_file(path, serial, error) == SerialRead::kDamaged) {
            report.failure(
                "check", 0, std::string(),
                "cannot read the accepted serial: " + error + " (remove it only to accept any release again)", path);
            return false;
        }
        if (!UpdSetReleaseSerial(location, serial)) {
            report.failure("check", 0, std::string(), "out of memory");
            return false;
        }
        // A serial of 0 is added too; leaving it out would shift the later locations to wrong
        // indexes.
        serials.push_back(serial);
    }
    return true;
}

// Checks the locations one after the other and gathers the result for the caller. A failed
// location does not stop the others, but a busy one ends the pass. `serials` may be null, and then
// no accepted serial is kept.
CheckPass check_locations(Session &session, const SessionConfig &config, const Report &report,
                          std::vector<uint32_t> *serials, bool check_only)
{
    CheckPass pass;
    // Index downloads report no progress, so a stop request ends the
    // process at once; nothing has been touched yet.
    enter_immediate_phase(session.index_paths());
    size_t index = 0;
    for (VerLocation *location = session.get()->locations; location; location = location->next, ++index) {
        const LocationInfo &info = session.locations()[index];
        report.say("checking " + info.index_url);
        report.event(JsonLine("check").str("location", info.name).str("url", info.index_url));
        const int rc = UpdCheckVer(session.get(), location);
        // Leaves the loop but not the function, so leave_immediate_phase is still reached. Flags
        // set by earlier locations remain, which is why callers should look at `busy` first.
        if (rc == UPD_BUSY) {
            pass.busy = true;
            pass.busy_dirs = {info.local_dir};
            break;
        }
        // Read before anything else downloads: the report is this check's.
        const bool transient = transient_update_failure(rc);
        // Taken now because a later location's check downloads again and would replace the report.
        const double retry_after = last_retry_after();
        // A check alone that failed should leave no index or release files behind. The results of
        // unlink are ignored, since some of the files may not have been fetched. The names are
        // appended directly, so local_dir has to end in a slash.
        if (check_only && rc != UPD_OK && rc != UPD_NOTHING_TO_DO)
            for (const char *name : {"versions.dat", "versions.release", "versions.release.minisig"})
                unlink((info.local_dir + name).c_str());
        // Only after the library has accepted the release: keeping the serial of a refused one
        // could shut out the releases that are still good.
        if (config.requires_signature() && (rc == UPD_OK || rc == UPD_NOTHING_TO_DO))
            note_accepted_release(info, location, serials ? &(*serials)[index] : nullptr, report);
        const std::string refusal = config.requires_signature() ? release_refusal(rc, location) : std::string();
        if (rc == UPD_OK || rc == UPD_NOTHING_TO_DO) {
            // UPD_OK means the check listed work, the other good result means it did not; a
            // "checked" event is sent for both.
            if (rc == UPD_OK) pass.any_work = true;
            report.event(checked_event(session, index));
        } else if (!refusal.empty()) {
            // A refusal does not set `transient`, so the caller does not repeat the update because
            // of it.
            pass.any_failure = true;
            report.failure("check", rc, update_result_message(rc),
                           "release refused: " + refusal + " (" + info.remote_base + ", update result " +
                               std::to_string(rc) + ")");
        } else {
            pass.any_failure = true;
            report.failure("check", rc, update_result_message(rc),
                           "check of " + info.index_url + " failed: " + update_result_message(rc) + " (update result " +
                               std::to_string(rc) + ")");
            print_detail(rc, config, report);
            // The first transient failure decides the wait and the reason; later ones do not
            // change them.
            if (transient && !pass.transient) {
                pass.transient = true;
                pass.retry_after = retry_after;
                pass.reason = update_result_message(rc);
            }
        }
    }
    // From here on a stop request only sets what stop_requested reports, and the caller has to ask
    // for it.
    leave_immediate_phase();
    return pass;
}

// Called each time a check or run comes back busy. True means the caller should try again; false
// means the reason has been printed and remembered, and the caller only picks the status.
bool BusyWait::again(const std::vector<std::string> &dirs)
{
    const std::string dir = dirs.empty() ? std::string() : dirs[0];
    long pid = 0;
    // Stops at the first directory with a known holder. If none is found `pid` stays 0, and the
    // message leaves the number out.
    for (const std::string &each : dirs)
        if ((pid = lock_holder(each)) > 0) break;
    // Only the first busy answer starts the clock and prints the message; later calls go on with
    // the same wait.
    if (m_option.wait && !m_waiting) {
        m_waiting = true;
        m_started = monotonic_seconds();
        m_report.say("waiting for another update of " + dir + (pid > 0 ? " (pid " + std::to_string(pid) + ")" : ""));
        m_report.event(JsonLine("busy").str("dir", dir).num("pid", pid));
    }
    // Without --wait m_waiting stays false, so the wait is skipped and the busy message follows at
    // once.
    if (m_waiting && wait_while_busy(m_option, m_started)) return true;
    // The wait ends without success either because its time is up or because of a stop request;
    // only the latter is worded as interrupted.
    if (stop_requested()) {
        m_report.error("interrupted while waiting for another update of " + dir + "; nothing was installed");
        m_report.remember_error("interrupted while waiting for another update of " + dir);
        return false;
    }
    // When there was a wait, the event was already sent at its start.
    if (!m_waiting) m_report.event(JsonLine("busy").str("dir", dir).num("pid", pid));
    const std::string message = busy_message(dirs);
    m_report.error(message);
    m_report.remember_error(message);
    return false;
}

// `retry` is the number of the coming retry, starting at 1. True means the delay has passed and
// the caller should repeat the work; false can also mean a stop request, so callers test for that
// afterwards.
bool retry_after_failure(const Report &report, unsigned retry, unsigned retries, double retry_after,
                         const std::string &reason)
{
    if (retry > retries || stop_requested()) return false;
    const double delay = retry_delay(retry, retry_after);
    // A negative delay says that the server's Retry-After is longer than this program will wait;
    // the update then ends instead of trying too early.
    if (delay < 0) {
        report.error("not retrying: the server asked to wait " + std::to_string(static_cast<long>(retry_after)) + " s");
        return false;
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", delay);
    // Attempts include the first one, hence the + 1 on both numbers: the first of 3 retries is
    // shown as "attempt 2 of 4".
    std::fprintf(stderr, "%supdctl %s: retrying in %s s (attempt %u of %u): %s\n",
                 priority_prefix(stderr, Priority::kWarning), report.command(), seconds, retry + 1, retries + 1,
                 reason.c_str());
    report.event(
        JsonLine("retry").num("attempt", retry + 1).num("of", retries + 1).real("delay", delay).str("reason", reason));
    return sleep_before_retry(delay);
}

// Cuts `local` off as a plain prefix: "/srv/tree/" and "/srv/tree/a/b" give "a/b". `local` should
// end in a slash, or the result starts with one. A path outside it, or equal to it, is returned
// whole.
std::string relative_name(const std::string &local, const std::string &path)
{
    if (path.size() > local.size() && path.compare(0, local.size(), local) == 0) return path.substr(local.size());
    return path;
}

JsonLine checked_event(const Session &session, size_t index)
{
    int fetch = 0, replace = 0, remove = 0;
    // The conditional expression picks the variable itself, so the ++ outside the brackets raises
    // just that counter. Removals are tested first, whatever existed_before says.
    for (const PlannedChange &change : location_changes(session, index))
        (change.action == '-' ? remove : change.existed_before ? replace : fetch)++;
    return JsonLine("checked")
        .str("location", session.locations()[index].name)
        .num("fetch", fetch)
        .num("replace", replace)
        .num("remove", remove);
}

// Settles all options before run_update does any work, so a mistake in them ends with a usage
// error and keeps no outcome.
int update_command(int argc, char **argv)
{
    ParsedArgs args;
    std::string error;
    // The same list goes to parse_args and load_config, so "state" and "parallel" have to be added
    // before both for the configuration file to accept them too.
    std::vector<OptionSpec> specs = update_option_specs();
    specs.push_back({"state", true, false});
    specs.push_back({"parallel", true, false});
    if (!parse_args(argc, argv, specs, args, error)) return usage_error("update", error);
    if (args.help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    // After the help test, so that --help needs no readable configuration, and before the first
    // value is read from `args`.
    if (!load_config(specs, args, error)) return usage_error("update", error);
    if (!args.positional.empty()) return usage_error("update", "unexpected argument '" + args.positional[0] + "'");
    SessionConfig config;
    if (!read_session_config(args, config, error)) return usage_error("update", error);
    RunOptions options;
    if (!read_run_options(args, options, error)) return usage_error("update", error);
    // The outcome is kept where loop keeps its own, so that "updctl status"
    // shows the last update of a timer's instance.
    std::string state = args.value("state");
    // An empty value is refused here; otherwise the next line would take it for an option not
    // given and use the instance's file.
    if (args.has("state") && state.empty()) return usage_error("update", "--state needs a file");
    // With neither option the path stays empty, and finish() then keeps no outcome.
    if (state.empty() && args.has("instance")) state = instance_state_path(args.value("instance"));
    const int status = run_update(config, options, state);
    // Runs only after run_update has returned, when its Session has been destroyed; the status is
    // held in a variable for that reason.
    resolv_uninit();
    return status;
}

}  // namespace updctl
