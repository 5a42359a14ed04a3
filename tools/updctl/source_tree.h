// The regular files of a source tree, for publishing.
#ifndef UPDCTL_SOURCE_TREE_H
#define UPDCTL_SOURCE_TREE_H

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace updctl {

struct SourceFile {
    std::string name;  // relative, '/' separators
    std::string path;  // on disk
    uint64_t size = 0;
};

struct TreeScan {
    std::vector<SourceFile> files;      // sorted by name (byte order)
    std::vector<std::string> warnings;  // skipped entries
    std::vector<std::string> errors;    // unreadable directories
};

// Walks `root` (given without a trailing '/') recursively. Symbolic links and special files are skipped
// with a warning (links are not followed, so a tree cannot loop or reach
// outside itself); so is the directory identified by skip_dev/skip_ino (the
// output directory when it lies inside the tree).
TreeScan scan_tree(const std::string &root, dev_t skip_dev, ino_t skip_ino);

}  // namespace updctl

#endif
