// updctl get: one transfer of one URL into one file with httpgetfile.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <upd/download.h>

#include "commands.h"
#include "exit_status.h"
#include "messages.h"
#include "options.h"
#include "progress_bar.h"
#include "signals.h"
#include "text.h"

namespace updctl {

namespace {

const char kUsage[] =
    "Usage: updctl get URL FILE [--proxy HOST[:PORT]] [--user USER --password PASSWORD\n"
    "                  [--domain DOMAIN]] [--resume] [--ca PATH] [--no-redirects]\n"
    "\n"
    "Downloads URL (http://host[:port]/path or https://...; the host a name, an IPv4\n"
    "address or a bracketed IPv6 one) into FILE with the library's HTTP client.\n"
    "The transfer goes into FILE.part, which is renamed to FILE when it is complete,\n"
    "so a failed transfer never damages an existing FILE.\n"
    "\n"
    "Options:\n"
    "  --proxy HOST[:PORT]   go through an HTTP proxy (port 3128 when none is given;\n"
    "                        HOST may be [IPv6]); https:// goes through a tunnel\n"
    "  --user USER           user name for Basic or NTLM authentication (proxy or server)\n"
    "  --password PASSWORD   its password\n"
    "  --domain DOMAIN       NTLM domain\n"
    "  --resume              continue the partial download in FILE.part (a Range\n"
    "                        request); without FILE.part the download starts afresh.\n"
    "                        FILE itself is never resumed: it is replaced only once\n"
    "                        the whole file has arrived\n"
    "  --ca PATH             trust the CA certificates in PATH (a PEM file, or a\n"
    "                        directory hashed by 'openssl rehash') for https://\n"
    "                        instead of the system's; certificates are always checked\n"
    "  --no-redirects        treat a redirect (301, 302, 303, 307, 308) as a failure;\n"
    "                        by default up to 5 in a row are followed, never from\n"
    "                        https:// to http://; --user goes only to the first server\n"
    "  -h, --help            show this text\n"
    "\n"
    "Ctrl-C (SIGINT) or SIGTERM cancels; the part received so far stays in FILE.part\n"
    "and --resume continues it. An empty FILE.part is removed.\n"
    "\n"
    "Exit status: 0 downloaded, 2 failed, 64 usage error, 130 interrupted.\n";

struct GetContext {
    ProgressReporter *reporter;
    std::string name;
};

int get_progress(void *context, int done, int total, float, int *cancel)
{
    apply_stop_request(cancel);
    GetContext *get = static_cast<GetContext *>(context);
    if (get && get->reporter) get->reporter->report(get->name.c_str(), done, total);
    return 0;
}

const char *or_null(const ParsedArgs &args, const char *name, const std::string &value)
{
    return args.has(name) ? value.c_str() : nullptr;
}

// Whether a proxy's HOST[:PORT] names its port: after the ']' of a
// bracketed IPv6 address, else anywhere.
bool has_port(const std::string &proxy)
{
    if (!proxy.empty() && proxy[0] == '[') {
        const std::string::size_type close = proxy.find(']');
        return close != std::string::npos && close + 1 < proxy.size() && proxy[close + 1] == ':';
    }
    return proxy.find(':') != std::string::npos;
}

bool exists(const std::string &path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

bool is_empty_file(const std::string &path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0;
}

}  // namespace

int get_command(int argc, char **argv)
{
    const std::vector<OptionSpec> specs = {
        {"proxy", true, false},   {"user", true, false}, {"password", true, false},     {"domain", true, false},
        {"resume", false, false}, {"ca", true, false},   {"no-redirects", false, false}};
    ParsedArgs args;
    std::string error;
    if (!parse_args(argc, argv, specs, args, error)) return usage_error("get", error);
    if (args.help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (args.positional.size() != 2) return usage_error("get", "expected URL and FILE");
    const std::string url = args.positional[0];
    const std::string file = args.positional[1];
    if (http_scheme_length(url) == 0) return usage_error("get", "the URL must start with http:// or https://");
    if (file.empty()) return usage_error("get", "FILE must not be empty");
    std::string proxy = args.value("proxy");
    if (args.has("proxy") && proxy.empty()) return usage_error("get", "--proxy needs HOST[:PORT]");
    if (!proxy.empty() && !has_port(proxy)) proxy += ":3128";
    const std::string ca = args.value("ca");
    if (args.has("ca") && ca.empty()) return usage_error("get", "--ca needs a file or directory of CA certificates");
    const int follow_redirects = args.has("no-redirects") ? 0 : 1;
    const std::string user = args.value("user");
    const std::string password = args.value("password");
    const std::string domain = args.value("domain");

    // The transfer target is always FILE.part, renamed when complete. Only
    // an existing FILE.part is resumed: FILE may be a finished file, which a
    // resume would cut back before the server has even answered.
    const std::string part = file + ".part";
    const bool resume = args.has("resume") && exists(part);

    install_stop_handlers(kExitCancelled);
    ProgressReporter reporter(stdout, isatty(STDOUT_FILENO) != 0, "", false);
    GetContext context = {&reporter, file};
    const int rc = httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, part.c_str(), UPD_TAG_PROXY,
                               proxy.empty() ? nullptr : proxy.c_str(), UPD_TAG_USER, or_null(args, "user", user),
                               UPD_TAG_PASSWORD, or_null(args, "password", password), UPD_TAG_DOMAIN,
                               or_null(args, "domain", domain), UPD_TAG_CALLBACK, get_progress, UPD_TAG_CONTEXT,
                               &context, UPD_TAG_CA, ca.empty() ? nullptr : ca.c_str(), UPD_TAG_FOLLOW_REDIRECTS,
                               follow_redirects, resume ? UPD_TAG_RESUME : UPD_TAG_END, UPD_TAG_END);
    reporter.finish(rc == UPD_DL_OK);
    resolv_uninit();

    if (rc == UPD_DL_OK) {
        if (rename(part.c_str(), file.c_str()) != 0) {
            std::fprintf(stderr, "updctl get: cannot rename %s to %s: %s\n", part.c_str(), file.c_str(),
                         strerror(errno));
            return kExitFailure;
        }
        if (reporter.completed_files() == 0) std::printf("fetched %s\n", file.c_str());
        return kExitOk;
    }
    if (is_empty_file(part)) unlink(part.c_str());
    if (rc == UPD_DL_CANCELLED)
        std::fprintf(stderr, "updctl get: cancelled\n");
    else
        std::fprintf(stderr, "updctl get: %s: %s (download result %d)\n", url.c_str(),
                     download_result_message(rc).c_str(), rc);
    const std::string detail = download_failure_detail(rc, ca);
    if (!detail.empty()) std::fprintf(stderr, "updctl get: %s\n", detail.c_str());
    if (exists(part) && !is_empty_file(part))
        std::fprintf(stderr, "updctl get: the part received is in %s; --resume continues it\n", part.c_str());
    return rc == UPD_DL_CANCELLED ? kExitCancelled : kExitFailure;
}

}  // namespace updctl
