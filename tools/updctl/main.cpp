// updctl: publish trees for libupd and keep local directories in step with them.
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "exit_status.h"
#include "output.h"

namespace {

const char kUsage[] =
    "Usage: updctl COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  publish SRC_DIR OUT_DIR [--previous OLD_INDEX] [--sign SECRET_KEY ...]\n"
    "                  write the update tree (versions.dat, kiv/*.gzip) for SRC_DIR,\n"
    "                  and with --sign its signed release\n"
    "  keygen --secret-key FILE --public-key FILE [--no-password | --password-file F]\n"
    "                  make a key pair for signing releases (minisign's formats)\n"
    "  update --remote URL --local DIR [--location NAME]... [--proxy STRING]\n"
    "                  bring DIR in step with the tree at URL, once\n"
    "  loop --remote URL --local DIR --interval SECONDS --state FILE [--once] ...\n"
    "                  keep DIR in step, checking every SECONDS\n"
    "  get URL FILE [--proxy HOST[:PORT]] [--user U --password P [--domain D]] [--resume]\n"
    "                  download one URL into FILE\n"
    "\n"
    "'updctl COMMAND --help' describes a command; 'man updctl' has examples.\n"
    "\n"
    "Exit status: 0 done, 1 nothing to do (already up to date), 2 failed,\n"
    "64 usage error, 130 interrupted.\n";

}  // namespace

int main(int argc, char **argv)
{
    updctl::setup_output();
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return updctl::kExitUsage;
    }
    const char *command = argv[1];
    if (!std::strcmp(command, "-h") || !std::strcmp(command, "--help") || !std::strcmp(command, "help")) {
        std::fputs(kUsage, stdout);
        return updctl::kExitOk;
    }
    if (!std::strcmp(command, "--version")) {
        std::printf("updctl %s\n", UPDCTL_VERSION);
        return updctl::kExitOk;
    }
    // Each command sees its own name as argv[0].
    if (!std::strcmp(command, "publish")) return updctl::publish_command(argc - 1, argv + 1);
    if (!std::strcmp(command, "keygen")) return updctl::keygen_command(argc - 1, argv + 1);
    if (!std::strcmp(command, "update")) return updctl::update_command(argc - 1, argv + 1);
    if (!std::strcmp(command, "loop")) return updctl::loop_command(argc - 1, argv + 1);
    if (!std::strcmp(command, "get")) return updctl::get_command(argc - 1, argv + 1);
    if (!std::strcmp(command, "check")) return updctl::check_command(argc - 1, argv + 1);
    if (!std::strcmp(command, "status")) return updctl::status_command(argc - 1, argv + 1);
    std::fprintf(stderr, "updctl: unknown command '%s'\n", command);
    std::fputs(kUsage, stderr);
    return updctl::kExitUsage;
}
