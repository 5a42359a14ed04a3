// Reading and writing the accepted serial of a location.
#include "serial_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "atomic_file.h"
#include "bounded_file.h"
#include "text.h"

namespace updctl {

SerialRead read_serial_file(const std::string &path, uint32_t &serial, std::string &error)
{
    serial = 0;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return SerialRead::kMissing;
        error = "cannot read " + path + ": " + strerror(errno);
        return SerialRead::kDamaged;
    }
    // Only a file that this tool wrote there counts: a link could make a
    // file elsewhere stand for the serial.
    if (!S_ISREG(info.st_mode)) {
        error = path + " is not a regular file";
        return SerialRead::kDamaged;
    }
    std::string content;
    if (!read_bounded_file(path, kMaxSerialFileBytes, content, error)) return SerialRead::kDamaged;
    const std::string prefix = "serial ";
    if (content.size() < prefix.size() + 2 || content.compare(0, prefix.size(), prefix) != 0 ||
        content.back() != '\n' ||
        !parse_u32(content.substr(prefix.size(), content.size() - prefix.size() - 1), serial)) {
        serial = 0;
        error = path + " does not hold one line \"serial N\"";
        return SerialRead::kDamaged;
    }
    return SerialRead::kLoaded;
}

bool write_serial_file(const std::string &path, uint32_t serial, std::string &error)
{
    return write_file_atomically(path, "serial " + std::to_string(serial) + "\n", error);
}

}  // namespace updctl
