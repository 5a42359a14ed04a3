// Command-line parsing shared by the sub-commands: long options
// ("--name value" or "--name=value"), "-h"/"--help", and "--" to end options.
#ifndef UPDCTL_OPTIONS_H
#define UPDCTL_OPTIONS_H

#include <map>
#include <string>
#include <vector>

namespace updctl {

struct OptionSpec {
    const char *name;  // without the leading "--"
    bool takes_value;
    bool repeatable;
    // With takes_value false: the option may carry a value all the same,
    // "--name=VALUE", or "--name VALUE" when VALUE is all digits ("--wait 30");
    // alone its value is "".
    bool optional_value = false;
};

class ParsedArgs {
public:
    bool help = false;
    std::vector<std::string> positional;

    bool has(const std::string &name) const { return m_values.count(name) != 0; }
    // The value of an option given once (empty when absent).
    std::string value(const std::string &name) const;
    const std::vector<std::string> &values(const std::string &name) const;

    void add(const std::string &name, const std::string &value) { m_values[name].push_back(value); }

private:
    std::map<std::string, std::vector<std::string>> m_values;
};

// Parses argv[1..argc-1]. Answers false with a one-line reason for an unknown
// option, a missing value or a repeated option that may be given once.
bool parse_args(int argc, char **argv, const std::vector<OptionSpec> &specs, ParsedArgs &out, std::string &error);

// Prints "updctl COMMAND: MESSAGE" and a hint to use --help on standard error;
// answers kExitUsage.
int usage_error(const char *command, const std::string &message);

}  // namespace updctl

#endif
