// Configuration files.
#include "config_file.h"

#include <cstdlib>

#include "bounded_file.h"
#include "proxy_setting.h"
#include "secret_file.h"
#include "text.h"

namespace updctl {

namespace {

// Where load_config notes the keys it took from a file.  No option can
// carry this name: parse_args takes only names found in a command's specs.
const char kFromFileKey[] = "\x01from-config-file";

// '\n' is not listed because parse_config_text has already split the text at it. '\r' is, so a
// file with CRLF line ends parses like one with plain newlines.
bool space(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

std::string trimmed(const std::string &text)
{
    // Narrows the half-open range [begin, end) from both sides. Testing begin < end first keeps a
    // text of nothing but blanks from being read past its ends; it yields "". Blanks inside stay:
    // " a b \r" becomes "a b".
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && space(text[begin])) ++begin;
    while (end > begin && space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Plain ASCII ranges, so the answer does not depend on the locale. Upper case is refused: "Remote"
// is an error, not another spelling of "remote".
bool key_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

std::string at_line(unsigned line)
{
    return "line " + std::to_string(line) + ": ";
}

}  // namespace

bool parse_config_text(const std::string &text, std::vector<ConfigEntry> &entries, std::string &error)
{
    // Emptied here and again on the error paths below, so a caller that gets false never sees the
    // entries of the lines before the bad one.
    entries.clear();
    if (text.size() > kMaxConfigBytes) {
        error = "larger than " + std::to_string(kMaxConfigBytes) + " bytes";
        return false;
    }
    unsigned line = 0;
    size_t start = 0;
    while (start < text.size()) {
        ++line;
        size_t end = text.find('\n', start);
        // The last line needs no newline: end becomes the size, start one more than it, and the
        // loop ends.
        if (end == std::string::npos) end = text.size();
        const std::string raw = text.substr(start, end - start);
        start = end + 1;
        // Measured before trimming, so blanks, a '\r' and comment lines count towards the limit
        // too.
        if (raw.size() > kMaxConfigLine) {
            error = at_line(line) + "longer than " + std::to_string(kMaxConfigLine) + " bytes";
            entries.clear();
            return false;
        }
        // A std::string can hold a NUL, but a value later handed on through c_str() would end
        // there without notice. The test comes before the comment skip, so it covers comment lines
        // as well.
        if (raw.find('\0') != std::string::npos) {
            error = at_line(line) + "holds a NUL byte";
            entries.clear();
            return false;
        }
        const std::string content = trimmed(raw);
        if (content.empty() || content[0] == '#') continue;
        // The first '=' splits the line and later ones belong to the value: "location = a=b" gives
        // the key "location" and the value "a=b". An empty value passes here; apply_config_entries
        // decides whether the key may have one.
        const std::string::size_type equals = content.find('=');
        if (equals == std::string::npos) {
            error = at_line(line) + "expected KEY = VALUE";
            entries.clear();
            return false;
        }
        ConfigEntry entry;
        entry.key = trimmed(content.substr(0, equals));
        entry.value = trimmed(content.substr(equals + 1));
        entry.line = line;
        // key_char accepts '-', so the leading one needs its own test: without it "--remote = x"
        // would pass as a key. The loop below never runs for an empty key ("= x"), hence the test
        // for that.
        bool good_key = !entry.key.empty() && entry.key[0] != '-';
        for (char c : entry.key) good_key = good_key && key_char(c);
        if (!good_key) {
            error = at_line(line) + "'" + visible(entry.key) +
                    "' is no option name (a long option without \"--\": lower-case letters, digits and '-')";
            entries.clear();
            return false;
        }
        entries.push_back(entry);
    }
    return true;
}

// After the name, the flags say whether the option takes a value, whether it may be repeated, and
// whether its value is optional. "password", "config" and "instance" are listed although
// apply_config_entries refuses them before it looks them up here.
std::vector<OptionSpec> config_option_specs()
{
    // The union of the options of update, check, loop, status and get.
    return {{"remote", true, false},
            {"local", true, false},
            {"location", true, true},
            {"proxy", true, false},
            {"noproxy", true, false},
            {"trusted-key", true, true},
            {"ca", true, false},
            {"no-redirects", false, false},
            {"user", true, false},
            {"domain", true, false},
            {"password", true, false},
            {"password-file", true, false},
            {"proxy-password-file", true, false},
            {"retry", true, false},
            {"wait", false, false, true},
            {"json", false, false},
            {"exit-code", false, false},
            {"interval", true, false},
            {"state", true, false},
            {"once", false, false},
            {"resume", false, false},
            {"hash-threads", true, false},
            {"parallel", true, false},
            {"config", true, false},
            {"instance", true, false}};
}

namespace {

// The result points into `specs`, so it is good only while that vector lives and is not changed;
// nullptr when the name is not there.
const OptionSpec *find_spec(const std::vector<OptionSpec> &specs, const std::string &name)
{
    for (const OptionSpec &spec : specs) {
        if (name == spec.name) return &spec;
    }
    return nullptr;
}

// "yes"/"no" and their spellings; false for anything else.
bool read_switch(const std::string &value, bool &on)
{
    // The spellings are matched exactly, so "Yes" is refused. `on` is left as it was when the
    // value is not recognised.
    if (value == "yes" || value == "true" || value == "1") {
        on = true;
        return true;
    }
    if (value == "no" || value == "false" || value == "0") {
        on = false;
        return true;
    }
    return false;
}

bool all_digits(const std::string &text)
{
    // An empty text is no number. This makes "wait =" an error in apply_config_entries, since
    // read_switch does not accept an empty value either.
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string directory_from_environment(const char *name, const char *fallback)
{
    const char *value = std::getenv(name);
    // A variable that is set but empty counts as unset. As the fallbacks passed here are not
    // empty, dir has a last character for back() to read.
    std::string dir = value && *value ? value : fallback;
    if (dir.back() != '/') dir += '/';
    return dir;
}

// The name becomes part of a path, so '/' must stay out: that keeps the file directly inside the
// configured directory. Refusing a leading '.' also rules out "..". With at most 200 bytes, the
// longest file name built from it is 206 bytes (".state" added).
bool good_instance_name(const std::string &name)
{
    if (name.empty() || name[0] == '.' || name.size() > 200) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.' || c == '@';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool apply_config_entries(const std::vector<ConfigEntry> &entries, bool file_keeps_secret,
                          const std::vector<OptionSpec> &specs, ParsedArgs &args, std::string &error)
{
    // Each key is looked up among all commands' options to tell an unknown key from one this
    // command merely does not take. `taken` collects pointers into `entries`, which stays
    // unchanged throughout.
    const std::vector<OptionSpec> known = config_option_specs();
    // Checked in full before anything is merged: a bad line anywhere makes
    // the whole file wrong, also for the commands that would skip it.
    std::vector<const ConfigEntry *> taken;
    for (size_t i = 0; i < entries.size(); ++i) {
        const ConfigEntry &entry = entries[i];
        const std::string where = at_line(entry.line);
        if (entry.key == "password") {
            error = where + "a password is not kept in a configuration file: use password-file";
            return false;
        }
        if (entry.key == "config" || entry.key == "instance") {
            error = where + entry.key + " cannot be given inside a configuration file";
            return false;
        }
        const OptionSpec *spec = find_spec(known, entry.key);
        if (!spec) {
            error = where + "unknown key '" + entry.key + "'";
            return false;
        }
        const OptionSpec *own = find_spec(specs, entry.key);
        // The command's own spec goes first where it has one, so the checks below follow the rules
        // that command parses by.
        if (own) spec = own;
        if (spec->takes_value && entry.value.empty()) {
            error = where + entry.key + " needs a value";
            return false;
        }
        // `on` stays true for options with a value and for a number given to an optional one, as
        // read_switch is not reached then. So "wait = 0" and "wait = 1" are numbers of seconds,
        // not no and yes, while "wait = no" turns the entry off.
        bool on = true;
        if (!spec->takes_value && !(spec->optional_value && all_digits(entry.value)) && !read_switch(entry.value, on)) {
            error = where + entry.key + " takes yes or no" + (spec->optional_value ? " or a number" : "");
            return false;
        }
        if (!spec->repeatable) {
            // Looks back over the earlier entries, including those switched off: "resume = no"
            // followed by "resume = yes" is refused rather than settled by order.
            for (size_t j = 0; j < i; ++j) {
                if (entries[j].key == entry.key) {
                    error =
                        where + entry.key + " is given again (first on line " + std::to_string(entries[j].line) + ")";
                    return false;
                }
            }
        }
        if (entry.key == "proxy") {
            ProxySetting proxy;
            std::string reason;
            // A malformed proxy is the command's to report; only a password
            // in it matters here.
            if (parse_proxy(entry.value, proxy, reason) && proxy.has_password && !file_keeps_secret) {
                error = where +
                        "the proxy holds a password, so the file must not be readable by others "
                        "(chmod o-rwx), or use proxy-password-file";
                return false;
            }
        }
        // A switch set to "no" is dropped, not merged. It therefore cannot undo the same option
        // given on the command line.
        if (own && on) taken.push_back(&entry);
    }
    // Must be settled before the first args.add below. With two "location" lines, adding the first
    // makes args.has("location") true, and the second would then be taken for a command-line
    // option and lost.
    std::vector<std::string> on_command_line;
    for (const ConfigEntry *entry : taken) {
        if (args.has(entry->key) && !from_config_file(args, entry->key)) on_command_line.push_back(entry->key);
    }
    std::vector<std::string> merged;
    for (const ConfigEntry *entry : taken) {
        // The command line wins: an option given there replaces all of the
        // file's lines for it.
        bool given = false;
        for (const std::string &key : on_command_line) given = given || key == entry->key;
        if (given) continue;
        const OptionSpec *spec = find_spec(specs, entry->key);
        std::string value = entry->value;
        // A switch is stored with an empty value, as if given bare: "wait = yes" is stored as ""
        // and so sets no limit, "wait = 30" keeps "30".
        if (!spec->takes_value) value = spec->optional_value && all_digits(value) ? value : std::string();
        args.add(entry->key, value);
        merged.push_back(entry->key);
    }
    // `merged` names a repeatable key once per line; the test keeps a single mark for it.
    for (const std::string &key : merged) {
        if (!from_config_file(args, key)) args.add(kFromFileKey, key);
    }
    return true;
}

bool from_config_file(const ParsedArgs &args, const std::string &key)
{
    // The marks are ordinary values stored under kFromFileKey, so they travel with `args` and need
    // no state elsewhere.
    for (const std::string &name : args.values(kFromFileKey))
        if (name == key) return true;
    return false;
}

std::string instance_config_path(const std::string &instance)
{
    // The name is used as it stands; load_config checks it with good_instance_name first. "app"
    // gives /etc/updctl/app.conf, or /srv/app.conf with UPDCTL_CONFIG_DIR=/srv.
    return directory_from_environment("UPDCTL_CONFIG_DIR", "/etc/updctl") + instance + ".conf";
}

std::string instance_state_path(const std::string &instance)
{
    return directory_from_environment("UPDCTL_STATE_DIR", "/var/lib/updctl") + instance + ".state";
}

// Call it after parse_args and before any option is read: the file's values land in `args` beside
// those of the command line, and later code reads both the same way.
bool load_config(const std::vector<OptionSpec> &specs, ParsedArgs &args, std::string &error)
{
    const bool by_file = args.has("config");
    const bool by_instance = args.has("instance");
    if (!by_file && !by_instance) return true;
    if (by_file && by_instance) {
        error = "--config and --instance both name a configuration: give one of them";
        return false;
    }
    std::string path;
    const std::string instance = args.value("instance");
    if (by_instance) {
        if (!good_instance_name(instance)) {
            error = "--instance '" + visible(instance) +
                    "': an instance name holds letters, digits, '-', '_', '.' and '@', and does not start with '.'";
            return false;
        }
        path = instance_config_path(instance);
    } else {
        path = args.value("config");
        if (path.empty()) {
            error = "--config needs a file";
            return false;
        }
    }
    std::string text;
    unsigned mode = 0;
    // The mode comes back with the text, because whether a proxy password is acceptable depends on
    // who may read this file.
    if (!read_bounded_file(path, kMaxConfigBytes, text, error, &mode)) return false;
    std::vector<ConfigEntry> entries;
    if (!parse_config_text(text, entries, error) ||
        !apply_config_entries(entries, mode_keeps_secret(mode), specs, args, error)) {
        error = path + ": " + error;
        return false;
    }
    // Runs after the merge, so a state path from the command line or the file is kept. The default
    // is marked as coming from the file. With --config there is no instance name to build one
    // from, and "state" stays unset.
    if (by_instance && find_spec(specs, "state") && !args.has("state")) {
        args.add("state", instance_state_path(instance));
        args.add(kFromFileKey, "state");
    }
    return true;
}

}  // namespace updctl
