// Version index files: text lines "ACTION DIGEST NAME SIZE".
#ifndef UPDCTL_INDEX_FILE_H
#define UPDCTL_INDEX_FILE_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace updctl {

struct IndexLine {
    char action = '+';   // '+' install or replace, '0' replace only, '-' delete
    std::string digest;  // 32 lowercase hex digits
    std::string name;
    uint64_t size = 0;
};

// Reads an index as the update engine does: the first character of a line
// is the action, then digest, name and size separated by white space;
// lines that do not give all four are skipped. False when the file cannot
// be read. Later lines for a name replace earlier ones.
bool read_index(const std::string &path, std::map<std::string, IndexLine> &lines, std::string &error);

// The text of an index, lines in the given order, "\n" line ends.
std::string format_index(const std::vector<IndexLine> &lines);

}  // namespace updctl

#endif
