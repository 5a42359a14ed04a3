// Configuration files.
#include "config_file.h"

namespace updctl {

bool parse_config_text(const std::string &, std::vector<ConfigEntry> &entries, std::string &)
{
    entries.clear();
    return true;
}

std::vector<OptionSpec> config_option_specs()
{
    return {{"config", true, false}, {"instance", true, false}};
}

std::string instance_config_path(const std::string &instance)
{
    return "/etc/updctl/" + instance + ".conf";
}

std::string instance_state_path(const std::string &instance)
{
    return "/var/lib/updctl/" + instance + ".state";
}

bool load_config(const std::vector<OptionSpec> &, ParsedArgs &, std::string &)
{
    return true;
}

}  // namespace updctl
