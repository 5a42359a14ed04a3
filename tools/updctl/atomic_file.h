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
    // Removes the temporary file when it was not installed, and the link to
    // the replaced file that install() kept.
    ~AtomicFile();
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    // Creates the temporary file beside `target` (mode 0644 less the umask).
    // Its name is short and fixed in length whatever the target's, and never
    // ends in ".gzip". Fails when `target` is a directory.
    bool open(const std::string &target, std::string &error);
    bool write(const void *data, size_t length, std::string &error);
    // fsync and close: the whole content then lies under the temporary name,
    // without holding a descriptor.
    bool finish(std::string &error);
    // Rename over the target and fsync of the directory. With `keep_old`,
    // a file the target replaces is first kept under a second link (where
    // the file system allows one), so that restore() can put it back.
    bool install(bool keep_old, std::string &error);
    // After install(keep_old): the target as it was before (the kept file,
    // or no file when there was none). False when that cannot be done.
    bool restore();
    // finish() and install() without keeping the old file.
    bool commit(std::string &error);

private:
    std::string m_target;
    std::string m_temp;  // until installed
    std::string m_kept;  // the replaced file, after install(true)
    bool m_installed = false;
    bool m_restorable = false;  // installed with keep_old
    bool m_replaces = false;    // the target existed when it was installed
    int m_fd = -1;
};

// The whole content in one go.
bool write_file_atomically(const std::string &target, const std::string &content, std::string &error);

}  // namespace updctl

#endif
