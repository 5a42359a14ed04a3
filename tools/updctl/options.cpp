// Long-option parsing for the sub-commands.
#include "options.h"

#include <cstdio>

#include "exit_status.h"

namespace updctl {

std::string ParsedArgs::value(const std::string &name) const
{
    // add() creates an entry only by pushing a value, so a name found here has at least one. For a
    // repeated option the last one wins: "--x a --x b" gives "b".
    auto it = m_values.find(name);
    if (it == m_values.end() || it->second.empty()) return std::string();
    return it->second.back();
}

const std::vector<std::string> &ParsedArgs::values(const std::string &name) const
{
    // The result is a reference, so the empty list for an absent option has to outlive the call.
    static const std::vector<std::string> none;
    auto it = m_values.find(name);
    return it == m_values.end() ? none : it->second;
}

namespace {

const OptionSpec *find_spec(const std::vector<OptionSpec> &specs, const std::string &name)
{
    for (const OptionSpec &spec : specs) {
        if (name == spec.name) return &spec;
    }
    return nullptr;
}

// Digits only: "30" passes, while "30s", "-1" and the empty string do not.
bool all_digits(const char *text)
{
    if (!*text) return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

}  // namespace

// `out` is filled while parsing, so after a false answer it may already hold the arguments before
// the bad one.
bool parse_args(int argc, char **argv, const std::vector<OptionSpec> &specs, ParsedArgs &out, std::string &error)
{
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-" and an empty argument count as positionals, as does everything after "--".
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            out.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        // Parsing goes on after a help request, so a bad option later in the line still fails.
        if (arg == "-h" || arg == "--help") {
            out.help = true;
            continue;
        }
        if (arg.compare(0, 2, "--") != 0) {
            error = "unknown option '" + arg + "'";
            return false;
        }
        std::string name = arg.substr(2);
        std::string value;
        bool inline_value = false;
        // Only the first '=' splits: "--a=b=c" is the option "a" with the value "b=c".
        const std::string::size_type eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inline_value = true;
        }
        const OptionSpec *spec = find_spec(specs, name);
        if (!spec) {
            error = "unknown option '--" + name + "'";
            return false;
        }
        if (spec->takes_value) {
            if (!inline_value) {
                if (i + 1 >= argc) {
                    error = "option '--" + name + "' needs a value";
                    return false;
                }
                // The next argument is taken whatever it looks like, even "--" or "--help", and
                // ++i keeps the loop from parsing it again.
                value = argv[++i];
            }
        } else if (spec->optional_value) {
            // With "--wait 30" the 30 becomes the value; with "--wait file" the value stays "" and
            // "file" is left to become a positional.
            if (!inline_value && i + 1 < argc && all_digits(argv[i + 1])) value = argv[++i];
        } else if (inline_value) {
            error = "option '--" + name + "' takes no value";
            return false;
        }
        // This works for plain flags too, because add() records their empty value and has() looks
        // only for the name.
        if (!spec->repeatable && out.has(name)) {
            error = "option '--" + name + "' may be given only once";
            return false;
        }
        out.add(name, value);
    }
    return true;
}

int usage_error(const char *command, const std::string &message)
{
    std::fprintf(stderr, "updctl %s: %s\n", command, message.c_str());
    std::fprintf(stderr, "Try 'updctl %s --help'.\n", command);
    return kExitUsage;
}

}  // namespace updctl
