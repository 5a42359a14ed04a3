// updctl: publish trees for libupd and keep local directories in step with them.
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "exit_status.h"
#include "output.h"
#include "proxy_setting.h"

namespace {

// Dispatches the command line of updctl: main looks at the first argument only, answers help and
// version requests itself, and hands everything else to the function of the matching command,
// whose return value becomes the exit status. The general help is kept in constant pieces that
// print_usage joins around the proxy syntax taken from proxy_setting.h. The command names stand
// both in this text and in main's comparisons, so a new command has to be added in both places.
const char kCommands[] =
    "Usage: updctl COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  publish SRC_DIR OUT_DIR [--previous OLD_INDEX] [--sign SECRET_KEY ...]\n"
    "                  write the update tree (versions.dat, kiv/*.gzip) for SRC_DIR,\n"
    "                  and with --sign its signed release\n"
    "  keygen --secret-key FILE --public-key FILE [--no-password | --password-file F]\n"
    "                  make a key pair for signing releases (minisign's formats)\n"
    "  update --remote URL --local DIR [--location NAME]... [--proxy URL]\n"
    "                  bring DIR in step with the tree at URL, once\n"
    "  check --remote URL --local DIR [--location NAME]... [--proxy URL]\n"
    "                  list what an update would fetch, replace and remove; change nothing\n"
    "  loop --remote URL --local DIR --interval SECONDS --state FILE [--once] ...\n"
    "                  keep DIR in step, checking every SECONDS\n"
    "  status --state FILE\n"
    "                  show loop's last check, last run, their outcome and the last error\n"
    "  get URL FILE [--proxy URL] [--user U [--domain D]] [--password-file F] [--resume]\n"
    "                  download one URL into FILE\n"
    "\n"
    "Options shared by several commands ('updctl COMMAND --help' lists each one's):\n"
    "  --config FILE     read options from FILE, one 'KEY = VALUE' a line\n"
    "  --instance NAME   the same with /etc/updctl/NAME.conf, and the state file\n"
    "                    /var/lib/updctl/NAME.state unless the file names one\n";

// The 20 leading spaces put this line under the text that follows "--proxy URL" in print_usage, so
// both indents must change together.
const char kProxyHelp[] = "                    (port 3128 when none is given; host may be [IPv6])\n";

// The exit statuses listed here are plain text, not built from the constants in exit_status.h, so
// a change there must be repeated here.
const char kRest[] =
    "  --noproxy LIST    hosts reached without a proxy (comma-separated; '*': all);\n"
    "                    without --proxy, http_proxy, https_proxy and no_proxy are used\n"
    "  --user [DOMAIN\\]USER, --password-file FILE\n"
    "                    the server's credentials (Basic or NTLM); the password may also\n"
    "                    come from UPDCTL_PASSWORD\n"
    "  --retry N         retry a transient failure N times (default 3), waiting longer\n"
    "                    each time\n"
    "  --wait [SECONDS]  wait while another update of the directory runs\n"
    "  --json            one JSON object per line for each event, on standard output\n"
    "  --exit-code       (update, check, loop --once) exit 1 when nothing was or would be\n"
    "                    changed\n"
    "\n"
    "'updctl COMMAND --help' describes a command; 'man updctl' has examples.\n"
    "\n"
    "Exit status:\n"
    "  0    success: updated, already up to date, checked, published, downloaded\n"
    "  1    only with --exit-code: nothing was (or would be) installed or removed\n"
    "  2    failed (also: another update of the directory is running)\n"
    "  64   usage error\n"
    "  130  interrupted (SIGINT, SIGTERM)\n";

// The caller picks the stream: stdout when help was asked for, stderr when it accompanies a usage
// error, which keeps error text out of piped output.
void print_usage(std::FILE *stream)
{
    std::fputs(kCommands, stream);
    // Only this piece goes through a format string; the others use fputs, so a percent sign added
    // to them would print as it stands.
    std::fprintf(stream, "  --proxy URL       %s\n", updctl::kProxySyntax);
    std::fputs(kProxyHelp, stream);
    std::fputs(kRest, stream);
}

}  // namespace

int main(int argc, char **argv)
{
    updctl::setup_output();
    // This test must precede the read of argv[1], which is a null pointer when no command is
    // given, and strcmp may not be handed one.
    if (argc < 2) {
        print_usage(stderr);
        return updctl::kExitUsage;
    }
    const char *command = argv[1];
    // Only the first argument counts here: 'updctl get --help' goes on to get_command with the
    // option intact.
    if (!std::strcmp(command, "-h") || !std::strcmp(command, "--help") || !std::strcmp(command, "help")) {
        print_usage(stdout);
        return updctl::kExitOk;
    }
    if (!std::strcmp(command, "--version")) {
        std::printf("updctl %s\n", UPDCTL_VERSION);
        return updctl::kExitOk;
    }
    // Each command sees its own name as argv[0].
    if (!std::strcmp(command, "publish")) return updctl::publish_command(argc - 1, argv + 1);
    // For 'updctl keygen --no-password', argc 3 becomes 2 and argv[0] becomes "keygen"; the null
    // pointer that ends argv stays at the new argv[argc].
    if (!std::strcmp(command, "keygen")) return updctl::keygen_command(argc - 1, argv + 1);
    if (!std::strcmp(command, "update")) return updctl::update_command(argc - 1, argv + 1);
    if (!std::strcmp(command, "loop")) return updctl::loop_command(argc - 1, argv + 1);
    if (!std::strcmp(command, "get")) return updctl::get_command(argc - 1, argv + 1);
    if (!std::strcmp(command, "check")) return updctl::check_command(argc - 1, argv + 1);
    if (!std::strcmp(command, "status")) return updctl::status_command(argc - 1, argv + 1);
    // Names must match exactly and come first, so 'updctl --json update' ends here with '--json'
    // reported as the unknown command.
    std::fprintf(stderr, "updctl: unknown command '%s'\n", command);
    print_usage(stderr);
    return updctl::kExitUsage;
}
