// updctl get: one transfer of one URL into one file with httpgetfile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <upd/download.h>

#include "commands.h"
#include "config_file.h"
#include "exit_status.h"
#include "json_line.h"
#include "messages.h"
#include "options.h"
#include "output.h"
#include "progress_bar.h"
#include "proxy_setting.h"
#include "retry.h"
#include "session_setup.h"
#include "signals.h"
#include "text.h"

namespace updctl {

namespace {

// Printed in three pieces: this text, the --proxy line that get_command builds from kProxySyntax,
// then kUsageOptions. It ends with "Options:" so the --proxy line can follow directly.
const char kUsage[] =
    "Usage: updctl get URL FILE [--proxy URL] [--noproxy LIST] [--user [DOMAIN\\]USER]\n"
    "                  [--password-file FILE] [--domain DOMAIN] [--resume] [--ca PATH]\n"
    "                  [--no-redirects] [--retry N] [--json] [--config FILE]\n"
    "\n"
    "Downloads URL (http://host[:port]/path or https://...; the host a name, an IPv4\n"
    "address or a bracketed IPv6 one) into FILE with the library's HTTP client.\n"
    "The transfer goes into FILE.part, which is renamed to FILE when it is complete,\n"
    "so a failed transfer never damages an existing FILE. FILE gets the mode the\n"
    "umask leaves of 0666 (0644 under umask 022).\n"
    "\n"
    "Options:\n";

// After the --proxy line, which shows kProxySyntax.
const char kUsageOptions[] =
    "                        go through an HTTP proxy (port 3128 when none is given;\n"
    "                        host may be [IPv6]); https:// goes through a tunnel.\n"
    "                        Without --proxy, http_proxy (for http:// URLs) or\n"
    "                        https_proxy (for https://) is used unless no_proxy\n"
    "                        names the host\n"
    "  --noproxy LIST        hosts (comma-separated; '*' for all) reached without a proxy\n"
    "  --user USER           user name for Basic or NTLM authentication: the proxy's\n"
    "                        when a proxy is used whose setting names no user, else\n"
    "                        the server's; DOMAIN\\USER gives the NTLM domain\n"
    "  --password-file FILE  its password: the first line of FILE, which others must\n"
    "                        not be able to read; else the environment's\n"
    "                        UPDCTL_PASSWORD\n"
    "  --password PASSWORD   its password on the command line (accepted with a warning:\n"
    "                        others can read it with ps)\n"
    "  --domain DOMAIN       NTLM domain\n"
    "  --proxy-password-file FILE\n"
    "                        the password of the user named in --proxy (else the\n"
    "                        environment's UPDCTL_PROXY_PASSWORD)\n"
    "  --resume              continue the partial download in FILE.part (a Range\n"
    "                        request); without FILE.part the download starts afresh.\n"
    "                        FILE itself is never resumed: it is replaced only once\n"
    "                        the whole file has arrived\n"
    "  --ca PATH             trust the CA certificates in PATH (a PEM file, or a\n"
    "                        directory hashed by 'openssl rehash') for https://\n"
    "                        instead of the system's; certificates are always checked\n"
    "  --no-redirects        treat a redirect (301, 302, 303, 307, 308) as a failure;\n"
    "                        by default up to 5 in a row are followed, never from\n"
    "                        https:// to http://; the server's --user goes only to\n"
    "                        the first server\n"
    "  --retry N             retry a transient failure (name resolution, connection,\n"
    "                        sending, receiving, a stall, or status 408, 429, 500,\n"
    "                        502, 503, 504) up to N times (default 3, 0 for none),\n"
    "                        waiting what Retry-After asks or a growing random delay\n"
    "  --json                print one JSON object per line on standard output for\n"
    "                        each event (fetched, retry, warning, failure, done)\n"
    "                        instead of the progress and the fetched line\n"
    "  --config FILE         read options from FILE (KEY = VALUE lines, see the manual)\n"
    "  --instance NAME       read options from /etc/updctl/NAME.conf\n"
    "  -h, --help            show this text\n"
    "\n"
    "Ctrl-C (SIGINT) or SIGTERM cancels; the part received so far stays in FILE.part\n"
    "and --resume continues it. An empty FILE.part is removed.\n"
    "\n"
    "Exit status: 0 downloaded, 2 failed, 64 usage error, 130 interrupted.\n";

// Handed to httpgetfile by address, so it must outlive every attempt; get_command keeps it on its
// stack for the whole loop. `reporter` is null with --json, and `name` is the final FILE, so the
// progress does not show the .part name.
struct GetContext {
    ProgressReporter *reporter;
    std::string name;
};

int get_progress(void *context, int done, int total, float, int *cancel)
{
    // Comes before the reporter test, so that Ctrl-C also reaches a transfer that shows no
    // progress (--json). Cancelling goes through `cancel`; the return value is 0 either way.
    apply_stop_request(cancel);
    GetContext *get = static_cast<GetContext *>(context);
    if (get && get->reporter) get->reporter->report(get->name.c_str(), done, total);
    return 0;
}

bool exists(const std::string &path)
{
    struct stat info;
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone. Any failure of lstat reads as absent.
    return lstat(path.c_str(), &info) == 0;
}

bool is_empty_file(const std::string &path)
{
    struct stat info;
    // Used to decide whether FILE.part may be unlinked, so it holds for a regular file of size 0
    // and for nothing else: a link or a directory is left alone.
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0;
}

// Turns an unset option into a null tag value. The pointer belongs to `value`, so pass a string
// that outlives the transfer, never a temporary.
const char *or_null(const std::string &value)
{
    return value.empty() ? nullptr : value.c_str();
}

// The mode a file created now gets from open(2) with 0666.
mode_t created_file_mode()
{
    // umask(2) can be read only by setting it, so the mask is 0 for a moment and put back at once;
    // nothing else should create files in between. A mask of 022 gives 0666 & ~022 = 0644, a mask
    // of 077 gives 0600.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// The library writes FILE.part for its owner alone; FILE gets what the
// umask gives a new file, as with curl -o or a shell's redirection.  A
// resumed part may carry any mode from before: it is set the same way.
bool give_created_mode(const std::string &part, std::string &error)
{
    // O_NOFOLLOW makes the open fail if FILE.part is a symbolic link, so the mode of some other
    // file is not changed through it. fchmod then works on the file just opened, whatever happens
    // to the name meanwhile.
    const int fd = open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fchmod(fd, created_file_mode()) != 0) {
        // The text is built before close(), which could overwrite errno.
        error = std::string("cannot set the mode of ") + part + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    return true;
}

// The credentials of one transfer, in the tags that carry them.
struct Credentials4Tags {
    std::string proxy;  // host:port for UPD_TAG_PROXY; empty: none
    // The credentials for the first hop: the proxy's when one is used, otherwise the server's.
    std::string user, password, domain;
    // The server's credentials when the proxy setting names a user of its own; empty in the other
    // cases.
    std::string origin_user, origin_password, origin_domain;
};

// What the command prints: human lines, or with --json events only on
// standard output (human error lines stay on standard error).
class GetReport {
public:
    explicit GetReport(bool json) : m_json(json) {}
    bool json() const { return m_json; }

    void warning(const std::string &text) const
    {
        // Written to standard error in both modes, so a person still sees it when --json sends the
        // event to a program.
        std::fprintf(stderr, "%supdctl get: warning: %s\n", priority_prefix(stderr, Priority::kWarning), text.c_str());
        event(JsonLine("warning").str("message", text));
    }
    void event(const JsonLine &line) const
    {
        // Does nothing without --json, so callers can report events without testing the mode.
        if (m_json) line.print(stdout);
    }

private:
    bool m_json;
};

// "updctl get: URL: what failed (download result N)", naming FILE.part
// instead of the URL when the local file failed.
std::string failure_line(int rc, const std::string &url, const std::string &part)
{
    // These two codes are treated as trouble with the local file, where naming the URL would point
    // the reader at the wrong end.
    const bool local = rc == UPD_DL_FILE_NOT_OPEN || rc == UPD_DL_WRITE;
    return visible(local ? part : url) + ": " + download_result_message(rc) + " (download result " +
           std::to_string(rc) + ")";
}

// Why a transfer failed in one line, for the retry message.
std::string failure_reason(int rc, const std::string &ca)
{
    const std::string detail = download_failure_detail(rc, ca);
    return download_result_message(rc) + (detail.empty() ? "" : "; " + detail);
}

// A failure event; rc is the transfer's code, UPD_DL_OK for a failure
// after the transfer (the mode or the rename of the file).
void failure_event(const GetReport &report, int rc, const std::string &url, const std::string &file,
                   const std::string &message)
{
    // Leaves early without --json, before the library is asked for its report.
    if (!report.json()) return;
    UpdDlReport last;
    std::memset(&last, 0, sizeof last);
    UpdDlGetReport(&last);
    // Ends the buffer whatever was put in it, since it is read as a C string below.
    last.url[sizeof(last.url) - 1] = '\0';
    JsonLine event("failure");
    event.str("stage", "download");
    if (rc != UPD_DL_OK) {
        event.num("download_code", rc).str("download_message", UpdDlStrError(rc));
        // The status is given only when the library's report is about this same result, and 0
        // counts as no status. The URL below follows the same rule: the reported one when the
        // codes match and it is not empty, else the one from the command line.
        if (last.code == rc && last.status != 0) event.num("status", last.status);
    }
    event.str("url", last.code == rc && last.url[0] ? std::string(last.url) : url);
    event.str("file", file).str("message", message);
    report.event(event);
}

void done_event(const GetReport &report, int status, const char *outcome, int fetched)
{
    // Every return after the transfer loop goes through here, so a reader of the JSON lines can
    // take "done" as the last event. Usage errors return before any event is printed.
    report.event(JsonLine("done").num("status", status).str("outcome", outcome).num("fetched", fetched));
}

// Reads the proxy and the credentials.  With a proxy, --user and its
// password are the proxy's unless the proxy setting names a user of its
// own; then they are the server's.
bool read_transfer_credentials(const std::string &url, const ParsedArgs &args, Credentials4Tags &tags,
                               std::vector<std::string> &warnings, std::string &error)
{
    // Fills `tags` in one of three ways. No proxy: --user goes into `user`. Proxy without a user:
    // --user also goes into `user`, now meant for the proxy. Proxy with a user: that one goes into
    // `user` and --user into `origin_user`. So with user bob in the proxy setting and --user
    // alice, bob is for the proxy and alice for the server.
    ProxyChoice choice;
    if (!choose_proxy(url, args, choice, error)) return false;
    // The proxy password is completed only when the proxy is really used, so a problem with it
    // cannot stop a direct transfer.
    if (choice.use && !complete_proxy_password(args, choice.proxy, error)) return false;
    if (choice.password_on_command_line) warnings.push_back(kProxyPasswordWarning);
    Credentials user;
    if (!read_credentials(args, user, warnings, error)) return false;
    if (!choice.use) {
        tags.user = user.user;
        tags.password = user.password;
        tags.domain = user.domain;
        return true;
    }
    tags.proxy = choice.proxy.host_port();
    if (!choice.proxy.user.empty()) {
        tags.user = choice.proxy.user;
        tags.password = choice.proxy.password;
        tags.domain = choice.proxy.domain;
        tags.origin_user = user.user;
        tags.origin_password = user.password;
        tags.origin_domain = user.domain;
    } else {
        tags.user = user.user;
        tags.password = user.password;
        tags.domain = user.domain;
    }
    return true;
}

}  // namespace

int get_command(int argc, char **argv)
{
    std::vector<OptionSpec> specs = {
        {"proxy", true, false},         {"noproxy", true, false},       {"user", true, false},
        {"password", true, false},      {"password-file", true, false}, {"proxy-password-file", true, false},
        {"domain", true, false},        {"resume", false, false},       {"ca", true, false},
        {"no-redirects", false, false}, {"retry", true, false},         {"json", false, false},
        {"config", true, false},        {"instance", true, false}};
    ParsedArgs args;
    std::string error;
    if (!parse_args(argc, argv, specs, args, error)) return usage_error("get", error);
    // Comes before the configuration is loaded and the arguments are counted, so --help works
    // alone and beside a bad file.
    if (args.help) {
        std::fputs(kUsage, stdout);
        std::printf("  --proxy URL           %s\n", kProxySyntax);
        std::fputs(kUsageOptions, stdout);
        return kExitOk;
    }
    // Has to precede every look at `args` below, as it adds the file's options to it. A failure
    // here, even an unreadable file, ends with the usage status 64. URL and FILE come from the
    // command line, as the file holds options only.
    if (!load_config(specs, args, error)) return usage_error("get", error);
    if (args.positional.size() != 2) return usage_error("get", "expected URL and FILE");
    const std::string url = args.positional[0];
    const std::string file = args.positional[1];
    if (http_scheme_length(url) == 0) return usage_error("get", "the URL must start with http:// or https://");
    if (file.empty()) return usage_error("get", "FILE must not be empty");
    const std::string ca = args.value("ca");
    // Without this test an empty --ca would become null in or_null and look like no --ca at all,
    // so the user's wish for particular certificates would be dropped silently.
    if (args.has("ca") && ca.empty()) return usage_error("get", "--ca needs a file or directory of CA certificates");
    // An int, because it travels through the variable arguments of httpgetfile.
    const int follow_redirects = args.has("no-redirects") ? 0 : 1;
    unsigned retries = 0;
    if (!read_retry_option(args, retries, error)) return usage_error("get", error);
    // Warnings are collected first and printed once the whole command line has proved good, in the
    // form that --json asks for.
    std::vector<std::string> warnings;
    Credentials4Tags tags;
    if (!read_transfer_credentials(url, args, tags, warnings, error)) return usage_error("get", error);

    const GetReport report(args.has("json"));
    for (const std::string &warning : warnings) report.warning(warning);

    // The transfer target is always FILE.part, renamed when complete. Only
    // an existing FILE.part is resumed: FILE may be a finished file, which a
    // resume would cut back before the server has even answered.
    const std::string part = file + ".part";
    // Installed before the first transfer, so that a signal during it ends in the cancelled path
    // below and its cleanup.
    install_stop_handlers(kExitCancelled);
    ProgressReporter reporter(stdout, !report.json() && isatty(STDOUT_FILENO) != 0, "", false);
    GetContext context = {report.json() ? nullptr : &reporter, file};
    int rc = UPD_DL_OK;
    double seconds = 0;
    // `attempt` counts from 1 and `retries` are extra tries: with --retry 3 the loop can run four
    // times, and attempt 4 gives up because 4 > 3. With --retry 0 the first failure is final.
    for (unsigned attempt = 1;; ++attempt) {
        // Asked anew for each attempt. With --resume, a first try that found no FILE.part may
        // leave one behind, and the next try then continues it instead of starting again.
        const bool resume = args.has("resume") && exists(part);
        const auto started = std::chrono::steady_clock::now();
        // A list of tag and value pairs ended by UPD_TAG_END. UPD_TAG_RESUME has no value and is
        // placed last on purpose: when not resuming, its place holds UPD_TAG_END, which ends the
        // list there, and the second one is never read. A new tag must go before this pair, or it
        // is lost whenever there is nothing to resume.
        rc = httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, part.c_str(), UPD_TAG_PROXY, or_null(tags.proxy),
                         UPD_TAG_USER, or_null(tags.user), UPD_TAG_PASSWORD, or_null(tags.password), UPD_TAG_DOMAIN,
                         or_null(tags.domain), UPD_TAG_ORIGIN_USER, or_null(tags.origin_user), UPD_TAG_ORIGIN_PASSWORD,
                         or_null(tags.origin_password), UPD_TAG_ORIGIN_DOMAIN, or_null(tags.origin_domain),
                         UPD_TAG_CALLBACK, get_progress, UPD_TAG_CONTEXT, &context, UPD_TAG_CA, or_null(ca),
                         UPD_TAG_FOLLOW_REDIRECTS, follow_redirects, resume ? UPD_TAG_RESUME : UPD_TAG_END,
                         UPD_TAG_END);
        // Covers the latest attempt alone, so the "fetched" event leaves out failed tries and the
        // pauses between them.
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // A stop can surface as some other failure code, so it is asked for as well; otherwise an
        // interrupted transfer might be tried again.
        if (rc == UPD_DL_OK || rc == UPD_DL_CANCELLED || stop_requested()) break;
        UpdDlReport last;
        std::memset(&last, 0, sizeof last);
        UpdDlGetReport(&last);
        if (attempt > retries || !transient_download_failure(rc, last.status)) break;
        const double delay = retry_delay(attempt);
        const std::string reason = failure_reason(rc, ca);
        // A negative delay means that the server asked for a longer wait than will be honoured.
        // The loop ends with rc unchanged, so the failure is reported as usual.
        if (delay < 0) {
            std::fprintf(stderr, "updctl get: not retrying: the server asked to wait %.0f s\n", last_retry_after());
            break;
        }
        // With the empty file gone, exists(part) is false on the next round and no resume is tried
        // from nothing.
        if (is_empty_file(part)) unlink(part.c_str());
        char shown[32];
        std::snprintf(shown, sizeof shown, "%.1f", delay);
        // Names the coming attempt and the total: after the first failure with --retry 3 it says
        // "attempt 2 of 4".
        std::fprintf(stderr, "%supdctl get: retrying in %s s (attempt %u of %u): %s\n",
                     priority_prefix(stderr, Priority::kWarning), shown, attempt + 1, retries + 1, reason.c_str());
        report.event(JsonLine("retry")
                         .num("attempt", attempt + 1)
                         .num("of", retries + 1)
                         .real("delay", delay)
                         .str("reason", reason));
        // The pause was cut short by a stop, so the last transfer error gives way to a
        // cancellation.
        if (!sleep_before_retry(delay)) {
            rc = UPD_DL_CANCELLED;
            break;
        }
    }
    // A stop that comes after the transfer is complete changes nothing: rc is UPD_DL_OK, and the
    // file is still put in place.
    if (rc != UPD_DL_OK && stop_requested()) rc = UPD_DL_CANCELLED;
    if (!report.json()) reporter.finish(rc == UPD_DL_OK);
    // Runs once, after the last attempt and ahead of both the success and the failure path.
    resolv_uninit();

    if (rc == UPD_DL_OK) {
        // The mode is set before the rename, so FILE never appears under its name with the
        // narrower mode of the part. On failure FILE is untouched and FILE.part stays.
        if (!give_created_mode(part, error)) {
            std::fprintf(stderr, "updctl get: %s\n", error.c_str());
            failure_event(report, rc, url, file, "updctl get: " + error);
            done_event(report, kExitFailure, "failed", 0);
            return kExitFailure;
        }
        struct stat info;
        // Taken while the data still has its .part name. The size is only for the event, so a
        // failed stat reports 0 instead of failing a good download.
        const long long bytes = stat(part.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
        // Both names lie in the same directory, so rename(2) replaces an existing FILE in one
        // step: other programs see the old file or the whole new one, never a mixture.
        if (rename(part.c_str(), file.c_str()) != 0) {
            const std::string line =
                "cannot rename " + visible(part) + " to " + visible(file) + ": " + std::string(strerror(errno));
            std::fprintf(stderr, "updctl get: %s\n", line.c_str());
            failure_event(report, rc, url, file, "updctl get: " + line);
            done_event(report, kExitFailure, "failed", 0);
            return kExitFailure;
        }
        // Printed only when the reporter counted no completed file, so that the download is not
        // announced twice.
        if (!report.json() && reporter.completed_files() == 0) std::printf("fetched %s\n", file.c_str());
        report.event(JsonLine("fetched").str("file", file).num("bytes", bytes).real("seconds", seconds));
        done_event(report, kExitOk, "updated", 1);
        return kExitOk;
    }
    // Done before the hint about --resume below, which then is not given for a part without data.
    // It applies to failures and cancellations alike.
    if (is_empty_file(part)) unlink(part.c_str());
    std::string line = "cancelled";
    if (rc != UPD_DL_CANCELLED) line = failure_line(rc, url, part);
    std::fprintf(stderr, "updctl get: %s\n", line.c_str());
    // A cancellation has no cause to explain, so it gets neither a detail line nor a "failure"
    // event; its "done" event carries the outcome "cancelled".
    const std::string detail = rc == UPD_DL_CANCELLED ? std::string() : download_failure_detail(rc, ca);
    if (!detail.empty()) std::fprintf(stderr, "updctl get: %s\n", detail.c_str());
    if (rc != UPD_DL_CANCELLED)
        failure_event(report, rc, url, file, "updctl get: " + line + (detail.empty() ? "" : "; " + detail));
    if (exists(part) && !is_empty_file(part))
        std::fprintf(stderr, "updctl get: the part received is in %s; --resume continues it\n", part.c_str());
    // Kept apart from failure so that scripts can tell 130 from 2.
    if (rc == UPD_DL_CANCELLED) {
        done_event(report, kExitCancelled, "cancelled", 0);
        return kExitCancelled;
    }
    done_event(report, kExitFailure, "failed", 0);
    return kExitFailure;
}

}  // namespace updctl
