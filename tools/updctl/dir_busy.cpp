// Another update at work on a local directory.
#include "dir_busy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "signals.h"

namespace updctl {

namespace {

// /proc/locks lists every lock of the system; a bound keeps a machine with
// a great many of them from costing more than a glance.
constexpr size_t kMaxLocksBytes = 1024 * 1024;

std::string read_proc_locks()
{
    std::string text;
    const int fd = open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[16384];
    // The bound is tested before each read, so the text can end up to one buffer too long; the
    // resize below cuts it back. A file that cannot be opened gives "", which callers see as no
    // holder.
    while (text.size() < kMaxLocksBytes) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    if (text.size() > kMaxLocksBytes) text.resize(kMaxLocksBytes);
    return text;
}

}  // namespace

// Walks the text line by line and answers the first flock entry on this device and inode that has
// a positive pid, else 0.
long lock_holder_in(const std::string &locks, unsigned long device_major, unsigned long device_minor,
                    unsigned long long inode)
{
    size_t start = 0;
    while (start < locks.size()) {
        size_t end = locks.find('\n', start);
        if (end == std::string::npos) break;  // a line cut by the bound is not read
        const std::string line = locks.substr(start, end - start);
        start = end + 1;
        // "1: FLOCK  ADVISORY  WRITE 12345 fd:01:1234567 0 EOF"; waiters
        // ("1: -> FLOCK ...") hold nothing.
        char kind[16], mode[16], access[16];
        // /proc/locks prints the device numbers in hexadecimal and the inode in decimal, hence %lx
        // and %llu: "fd:01:1234567" is major 253, minor 1, inode 1234567. A waiter's "->" shifts
        // its fields by one, so %ld meets a word such as WRITE, fewer than 8 items are read and
        // the line is skipped.
        long pid = 0;
        unsigned long major_number = 0, minor_number = 0;
        unsigned long long number = 0;
        int ordinal = 0;
        if (std::sscanf(line.c_str(), "%d: %15s %15s %15s %ld %lx:%lx:%llu", &ordinal, kind, mode, access, &pid,
                        &major_number, &minor_number, &number) != 8)
            continue;
        if (std::strcmp(kind, "FLOCK") != 0) continue;
        if (major_number == device_major && minor_number == device_minor && number == inode && pid > 0) return pid;
    }
    return 0;
}

long lock_holder(const std::string &dir)
{
    struct stat info;
    // flock locks belong to the file, not to a path, so the directory is identified by device and
    // inode. stat follows symbolic links, so a link to the directory finds the same lock.
    if (stat(dir.c_str(), &info) != 0) return 0;
    return lock_holder_in(read_proc_locks(), major(info.st_dev), minor(info.st_dev),
                          static_cast<unsigned long long>(info.st_ino));
}

std::string busy_message(const std::vector<std::string> &dirs)
{
    for (const std::string &dir : dirs) {
        const long pid = lock_holder(dir);
        if (pid > 0) return "another update of " + dir + " is running (pid " + std::to_string(pid) + ")";
    }
    // An empty list is allowed for, as dirs[0] must not be read then.
    return "another update of " + (dirs.empty() ? std::string() : dirs[0]) + " is running";
}

bool read_wait_option(const ParsedArgs &args, WaitOption &option, std::string &error)
{
    option = WaitOption();
    if (!args.has("wait")) return true;
    option.wait = true;
    const std::string text = args.value("wait");
    if (text.empty()) return true;
    // At most 9 digits, so the largest value, 999999999, fits in uint32_t. For longer text the sum
    // may wrap, but `valid` is already false and the value is not used.
    bool valid = text.size() <= 9;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') valid = false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (!valid) {
        error = "--wait takes a whole number of seconds, not '" + text + "'";
        return false;
    }
    option.forever = false;
    option.seconds = value;
    return true;
}

bool wait_while_busy(const WaitOption &option, double started)
{
    if (!option.wait || stop_requested()) return false;
    // The limit is tested before the sleep, so the total wait may pass it by up to one sleep. With
    // --wait=0 the first call already answers false.
    if (!option.forever && monotonic_seconds() - started >= static_cast<double>(option.seconds)) return false;
    sleep_unless_stopped(500);
    return !stop_requested();
}

double monotonic_seconds()
{
    // The monotonic clock does not jump when the system time is set, so a wait is neither cut
    // short nor stretched. The value has meaning only as a difference between two calls.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace updctl
