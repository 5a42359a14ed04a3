// Trees of files for the updctl tests: reading them whole, and the server
// side (a published tree under nginx's root).
#ifndef UPD_TESTS_TOOLS_TREE_HELPERS_H
#define UPD_TESTS_TOOLS_TREE_HELPERS_H

#include <map>
#include <string>

namespace tooltest {

// Every regular file under `root` by relative name ('/' separators), with
// its content; symbolic links and other entries appear as "<link>" or
// "<other>" so that comparisons see them too. Directories themselves are
// not listed.
std::map<std::string, std::string> read_tree(const std::string &root);

// The relative names of read_tree, one per line, for failure messages.
std::string tree_listing(const std::map<std::string, std::string> &tree);

// Decompresses a gzip stream with zlib; throws on damaged input.
std::string gunzip(const std::string &data);

// Counts the lines of nginx's access log that contain `needle`.
int count_lines_with(const std::string &log, const std::string &needle);

}  // namespace tooltest

#endif
