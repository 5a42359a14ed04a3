// Reading a small file that the user names (a key, a kept serial), with a
// bound on its size.
#ifndef UPDCTL_BOUNDED_FILE_H
#define UPDCTL_BOUNDED_FILE_H

#include <cstddef>
#include <string>

namespace updctl {

// Reads at most `max_bytes` of the regular file at `path` (after symbolic
// links) into `content`. The file is opened without blocking and tested
// again on the descriptor, so a FIFO or device is never read. False with
// the reason (naming the path) for a missing, unreadable or larger file.
// With `mode`, the file's permission bits (as the descriptor has them) are
// stored there, so that a file holding a secret can be judged by the very
// file that was read.
bool read_bounded_file(const std::string &path, size_t max_bytes, std::string &content, std::string &error,
                       unsigned *mode = nullptr);

}  // namespace updctl

#endif
