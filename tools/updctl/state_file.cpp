// Reading and writing the loop's state file.
#include "state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "atomic_file.h"
#include "text.h"

namespace updctl {

namespace {

std::string not_regular(const std::string &path)
{
    return path + " is not a regular file (a state file is a few lines of text)";
}

// Reads at most kMaxStateBytes + 1 bytes of a regular file. The file is
// opened without blocking and tested again on the descriptor, so a FIFO or
// device put there after the first test is not read either.
StateRead read_capped(const std::string &path, std::string &content, std::string &error)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return StateRead::kMissing;
        error = "cannot read " + path + ": " + strerror(errno);
        return StateRead::kDamaged;
    }
    if (!S_ISREG(info.st_mode)) {
        error = not_regular(path);
        return StateRead::kNotRegular;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return StateRead::kMissing;
        error = "cannot read " + path + ": " + strerror(errno);
        return StateRead::kDamaged;
    }
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        error = not_regular(path);
        return StateRead::kNotRegular;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + strerror(errno);
            close(fd);
            return StateRead::kDamaged;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
        if (content.size() > kMaxStateBytes) {
            close(fd);
            error = path + " is larger than " + std::to_string(kMaxStateBytes / 1024) + " KiB";
            return StateRead::kDamaged;
        }
    }
    close(fd);
    return StateRead::kLoaded;
}

}  // namespace

std::string serial_key(const std::string &location_name)
{
    return location_name.empty() ? std::string("/") : location_name;
}

StateRead read_state(const std::string &path, LoopState &state, std::string &error)
{
    state = LoopState();
    std::string content;
    const StateRead read = read_capped(path, content, error);
    if (read != StateRead::kLoaded) return read;
    std::istringstream in(content);
    bool have_check = false, have_run = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string key, value, name, extra;
        fields >> key >> value;
        // A serial line names its location after the number.
        if (key == "release_serial" && !(fields >> name)) name.clear();
        uint32_t number = 0;
        if (!parse_u32(value, number) || (fields >> extra) || (key == "release_serial" && name.empty())) {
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
        } else if (key == "release_serial" && number > 0) {
            state.release_serials[name] = number;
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
    std::string content =
        "# updctl loop state: seconds since the epoch\n"
        "last_check_time " +
        std::to_string(state.last_check_time) + "\n" + "last_run_time " + std::to_string(state.last_run_time) + "\n";
    for (const auto &serial : state.release_serials)
        if (serial.second > 0) content += "release_serial " + std::to_string(serial.second) + " " + serial.first + "\n";
    return write_file_atomically(path, content, error);
}

bool record_outcome(const std::string &, uint32_t, uint32_t, const std::string &, const std::string &, std::string &)
{
    return true;
}

}  // namespace updctl
