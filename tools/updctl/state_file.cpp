// Reading and writing the loop's state file.
#include "state_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "atomic_file.h"
#include "text.h"

namespace updctl {

StateRead read_state(const std::string &path, LoopState &state, std::string &error)
{
    state = LoopState();
    struct stat info;
    if (stat(path.c_str(), &info) != 0 && errno == ENOENT) return StateRead::kMissing;
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return StateRead::kDamaged;
    }
    bool have_check = false, have_run = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string key, value, extra;
        fields >> key >> value;
        uint32_t number = 0;
        if (!parse_u32(value, number) || (fields >> extra)) {
            error = path + ": cannot read the line '" + line + "'";
            state = LoopState();
            return StateRead::kDamaged;
        }
        if (key == "last_check_time") {
            state.last_check_time = number;
            have_check = true;
        } else if (key == "last_run_time") {
            state.last_run_time = number;
            have_run = true;
        }
    }
    if (!have_check || !have_run) {
        error = path + ": the times of the last check and the last run are missing";
        state = LoopState();
        return StateRead::kDamaged;
    }
    return StateRead::kLoaded;
}

bool write_state(const std::string &path, const LoopState &state, std::string &error)
{
    const std::string content =
        "# updctl loop state: seconds since the epoch\n"
        "last_check_time " +
        std::to_string(state.last_check_time) + "\n" + "last_run_time " + std::to_string(state.last_run_time) + "\n";
    return write_file_atomically(path, content, error);
}

}  // namespace updctl
