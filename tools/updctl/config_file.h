// Configuration files: everything the command-line options hold, one
// "KEY = VALUE" per line, so that a cron job or a systemd unit need not
// carry it all on its command line.
//
//     # /etc/updctl/app.conf
//     remote = https://updates.example/app/
//     local = /opt/app
//     location = bin
//     location = data
//     proxy = http://proxy.example:3128
//     user = reader
//     password-file = /etc/updctl/app.password
//     no-redirects = yes
//
// KEY is the long name of an option without "--"; blank lines and lines
// starting with '#' are skipped; spaces around KEY and VALUE are dropped
// (VALUE may hold spaces inside).  A repeatable option may be given on
// several lines.  An option without a value takes "yes" or "no" (also
// "true"/"false", "1"/"0").  Options given on the command line win over the
// file's: one given once replaces the file's value, a repeatable one
// replaces all the file's lines.  A key that no command takes is an error;
// one that this command does not take (interval for update) is skipped, so
// one file serves update, check, loop and status.
//
// A '#' after a value is part of it: only whole lines are comments.  Paths
// are taken as written (relative ones from the working directory, which is
// "/" under systemd): write them absolute.  "password" is refused (use
// password-file, a file of its own that others cannot read), and so are
// "config" and "instance"; a proxy URL holding a password is refused unless
// the file itself cannot be read by others.
//
// Bounded: at most kMaxConfigBytes, lines of at most kMaxConfigLine bytes,
// no NUL bytes.
#ifndef UPDCTL_CONFIG_FILE_H
#define UPDCTL_CONFIG_FILE_H

#include <cstddef>
#include <string>
#include <vector>

#include "options.h"

namespace updctl {

constexpr size_t kMaxConfigBytes = 64 * 1024;
constexpr size_t kMaxConfigLine = 4096;

struct ConfigEntry {
    std::string key;
    std::string value;
    unsigned line = 0;  // 1-based
};

// Parses the text of a file; false with "line N: reason".
bool parse_config_text(const std::string &text, std::vector<ConfigEntry> &entries, std::string &error);

// Merges parsed entries into `args` for a command that takes `specs` (the
// rules above); `file_keeps_secret`: the file's mode keeps it from others
// (a proxy with a password is refused otherwise).  False with "line N:
// reason".  Every entry is checked, also those the command skips.
bool apply_config_entries(const std::vector<ConfigEntry> &entries, bool file_keeps_secret,
                          const std::vector<OptionSpec> &specs, ParsedArgs &args, std::string &error);

// Whether the value of `key` in `args` came from the configuration file
// (load_config), not from the command line: a password there is no
// command-line password to warn about.
bool from_config_file(const ParsedArgs &args, const std::string &key);

// The options every command's configuration may hold ("config" and
// "instance" among them: --config FILE, --instance NAME).
std::vector<OptionSpec> config_option_specs();

// The default configuration of an instance: /etc/updctl/NAME.conf (the
// directory is $UPDCTL_CONFIG_DIR when set).  NAME: letters, digits, '-',
// '_', '.', '@', not starting with '.'.
std::string instance_config_path(const std::string &instance);
// Its default state file, for loop and status: /var/lib/updctl/NAME.state
// ($UPDCTL_STATE_DIR when set).
std::string instance_state_path(const std::string &instance);

// Handles --config FILE or --instance NAME in `args` (at most one of them):
// reads the file (a regular file, bounded as above) and merges its entries
// into `args` for a command that takes `specs` (rules above).  Without
// either option nothing happens.  False with a reason naming the file (and
// the line) otherwise.  A file that holds a password (in a proxy URL) must
// not be readable by others, as password files.
bool load_config(const std::vector<OptionSpec> &specs, ParsedArgs &args, std::string &error);

}  // namespace updctl

#endif
