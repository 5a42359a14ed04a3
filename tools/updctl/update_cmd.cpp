// updctl update: one check and, when it lists work, one run.
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include <upd/update.h>

#include "changes.h"
#include "commands.h"
#include "exit_status.h"
#include "messages.h"
#include "progress_bar.h"
#include "update_progress.h"
#include "session_setup.h"
#include "serial_file.h"
#include "signals.h"

namespace updctl {

namespace {

const char kUsage[] =
    "Usage: updctl update --remote URL --local DIR [--location NAME]... [--proxy STRING]\n"
    "                     [--trusted-key FILE]... [--ca PATH] [--no-redirects]\n"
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
    "  --proxy STRING    HTTP proxy as [domain\\user[:password]@]host[:port]\n"
    "                    (port 3128 when none is given; host may be [IPv6]); an\n"
    "                    https:// tree is reached through a CONNECT tunnel\n"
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
    "  -h, --help        show this text\n"
    "\n"
    "On a terminal each download shows a progress bar; otherwise one line is printed\n"
    "per fetched file. Ctrl-C (SIGINT) or SIGTERM cancels cleanly: nothing is installed.\n"
    "Only one check or run at a time works on a directory: while another one holds\n"
    "DIR, the update fails at once and says so.\n"
    "\n"
    "With --trusted-key, a release that is unsigned, badly signed, signed by another\n"
    "key, expired, older than the accepted one, or that does not match the index or\n"
    "the files, is refused with one line saying why (\"release refused: ...\"), and\n"
    "nothing is installed. A warning is printed when the accepted release expires\n"
    "within 7 days.\n"
    "\n"
    "Exit status: 0 updated, 1 already up to date, 2 failed, 64 usage error,\n"
    "130 interrupted.\n";

// Gives each location back the serial that its .updctl-serial keeps; false
// (with the message printed) when one cannot be read: a damaged file must
// not make an older release acceptable.
bool give_back_serials(const Session &session, std::vector<uint32_t> &serials)
{
    size_t index = 0;
    for (VerLocation *location = session.get()->locations; location; location = location->next, ++index) {
        const std::string path = session.locations()[index].local_dir + kSerialFileName;
        uint32_t serial = 0;
        std::string error;
        if (read_serial_file(path, serial, error) == SerialRead::kDamaged) {
            std::fprintf(stderr,
                         "updctl update: cannot read the accepted serial: %s (remove it only to accept any "
                         "release again)\n",
                         error.c_str());
            return false;
        }
        if (!UpdSetReleaseSerial(location, serial)) {
            std::fprintf(stderr, "updctl update: out of memory\n");
            return false;
        }
        serials.push_back(serial);
    }
    return true;
}

// After a check that accepted the location's release: keeps its serial when
// it moved, and warns when the release is about to expire.
void note_accepted_release(const LocationInfo &info, const VerLocation *location, uint32_t &kept)
{
    int64_t serial = 0;
    if (UpdGetRelease(location, UPD_INFO_SERIAL, &serial) && serial > 0 && serial != kept) {
        std::string error;
        if (write_serial_file(info.local_dir + kSerialFileName, static_cast<uint32_t>(serial), error))
            kept = static_cast<uint32_t>(serial);
        else
            std::fprintf(stderr, "updctl update: warning: cannot keep the accepted serial: %s\n", error.c_str());
    }
    const std::string warning = expiry_warning(location, static_cast<int64_t>(time(nullptr)));
    if (!warning.empty()) std::fprintf(stderr, "updctl update: warning: %s\n", warning.c_str());
}

// After a failed check or run: what the download that failed ran into,
// when its report says more than the result code.
void print_detail(int rc, const SessionConfig &config)
{
    const std::string detail = update_failure_detail(rc, config.ca);
    if (!detail.empty()) std::fprintf(stderr, "updctl update: %s\n", detail.c_str());
}

int report_busy(const SessionConfig &config)
{
    std::fprintf(stderr, "updctl update: another update of %s is running\n", config.local.c_str());
    return kExitFailure;
}

// After a failed or cancelled run: lists the files it put in place before
// the failure (a commit can fail half-way) and the files it removed; the
// words that end the failure message.
std::string report_done_before_failure(const Session &session, const std::vector<PlannedChange> &plan)
{
    int installed = 0;
    for (const EntryState &state : entry_states(session)) {
        if (state.action == '-' || !state.done) continue;
        bool existed_before = false;
        for (const PlannedChange &change : plan)
            if (change.local_path == state.local_path) existed_before = change.existed_before;
        std::printf("%s %s (before the failure)\n", existed_before ? "replaced " : "installed",
                    state.display_name.c_str());
        ++installed;
    }
    print_removed_before_failure(stdout, plan);
    if (installed == 0) return "nothing was installed";
    return std::to_string(installed) + (installed == 1 ? " file was" : " files were") +
           " installed before the failure (listed above)";
}

int run_update(const SessionConfig &config)
{
    install_stop_handlers(kExitCancelled);
    Session session;
    std::string error;
    if (!session.open(config, update_progress, error)) {
        if (session.key_refused()) return usage_error("update", error);
        std::fprintf(stderr, "updctl update: %s\n", error.c_str());
        return kExitFailure;
    }
    std::vector<uint32_t> serials;
    if (config.requires_signature() && !give_back_serials(session, serials)) return kExitFailure;

    // The check: index downloads report no progress, so a stop request ends
    // the process at once; nothing has been touched yet.
    bool any_work = false, any_failure = false;
    enter_immediate_phase(session.index_paths());
    size_t index = 0;
    for (VerLocation *location = session.get()->locations; location; location = location->next, ++index) {
        const LocationInfo &info = session.locations()[index];
        std::printf("checking %s\n", info.index_url.c_str());
        std::fflush(stdout);
        const int rc = UpdCheckVer(session.get(), location);
        if (rc == UPD_BUSY) {
            leave_immediate_phase();
            return report_busy(config);
        }
        if (config.requires_signature() && (rc == UPD_OK || rc == UPD_NOTHING_TO_DO))
            note_accepted_release(info, location, serials[index]);
        const std::string refusal = config.requires_signature() ? release_refusal(rc, location) : std::string();
        if (rc == UPD_OK) {
            any_work = true;
        } else if (!refusal.empty()) {
            any_failure = true;
            std::fprintf(stderr, "updctl update: release refused: %s (%s, update result %d)\n", refusal.c_str(),
                         info.remote_base.c_str(), rc);
        } else if (rc != UPD_NOTHING_TO_DO) {
            any_failure = true;
            std::fprintf(stderr, "updctl update: check of %s failed: %s (update result %d)\n", info.index_url.c_str(),
                         update_result_message(rc).c_str(), rc);
            print_detail(rc, config);
        }
    }
    leave_immediate_phase();
    if (stop_requested()) {
        std::fprintf(stderr, "updctl update: interrupted; nothing was installed\n");
        return kExitCancelled;
    }
    if (!any_work) {
        if (any_failure) return kExitFailure;
        std::printf("already up to date\n");
        return kExitNothing;
    }

    const std::vector<PlannedChange> plan = planned_changes(session);
    std::printf("%s\n", plan_summary(plan).c_str());
    std::fflush(stdout);

    ProgressReporter reporter(stdout, isatty(STDOUT_FILENO) != 0, config.local, true);
    set_update_reporter(&reporter);
    const int rc = UpdRun(session.get());
    reporter.finish(rc == UPD_OK);
    set_update_reporter(nullptr);

    if (rc == UPD_OK) {
        const ChangeCounts counts = print_applied(stdout, plan);
        if (any_failure) {
            std::printf("partly updated: %s; other locations failed (see above)\n", counts_text(counts).c_str());
            return kExitFailure;
        }
        std::printf("updated: %s\n", counts_text(counts).c_str());
        return kExitOk;
    }
    if (rc == UPD_BUSY) return report_busy(config);
    const std::string done = report_done_before_failure(session, plan);
    if (rc == UPD_CANCELLED) {
        std::fprintf(stderr, "updctl update: cancelled; %s\n", done.c_str());
        return kExitCancelled;
    }
    const std::string refusal = config.requires_signature() ? release_refusal(rc, nullptr) : std::string();
    if (!refusal.empty()) {
        std::fprintf(stderr, "updctl update: release refused: %s (update result %d); %s\n", refusal.c_str(), rc,
                     done.c_str());
        return kExitFailure;
    }
    std::fprintf(stderr, "updctl update: update failed: %s (update result %d); %s\n", run_result_message(rc).c_str(),
                 rc, done.c_str());
    print_detail(rc, config);
    return kExitFailure;
}

}  // namespace

int update_command(int argc, char **argv)
{
    ParsedArgs args;
    std::string error;
    if (!parse_args(argc, argv, session_option_specs(), args, error)) return usage_error("update", error);
    if (args.help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (!args.positional.empty()) return usage_error("update", "unexpected argument '" + args.positional[0] + "'");
    SessionConfig config;
    if (!read_session_config(args, config, error)) return usage_error("update", error);
    const int status = run_update(config);
    resolv_uninit();
    return status;
}

}  // namespace updctl
