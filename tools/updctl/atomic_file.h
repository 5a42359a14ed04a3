// Writing a file so that readers see either the old or the whole new
// content: a temporary file in the target's directory, flushed to disk,
// renamed over the target, and the directory flushed.
#ifndef UPDCTL_ATOMIC_FILE_H
#define UPDCTL_ATOMIC_FILE_H

#include <string>

namespace updctl {

class AtomicFile {
public:
    AtomicFile() = default;
    ~AtomicFile();  // removes the temporary file when not committed
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    // Creates the temporary file beside `target` (mode 0644 less the umask).
    bool open(const std::string &target, std::string &error);
    bool write(const void *data, size_t length, std::string &error);
    // fsync, rename over the target, fsync of the directory.
    bool commit(std::string &error);

private:
    std::string m_target;
    std::string m_temp;
    int m_fd = -1;
};

// The whole content in one go.
bool write_file_atomically(const std::string &target, const std::string &content, std::string &error);

}  // namespace updctl

#endif
