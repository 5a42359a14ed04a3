// Which relative names can travel through a version index and reach a
// client's file system unchanged.
#ifndef UPDCTL_PUBLISH_NAMES_H
#define UPDCTL_PUBLISH_NAMES_H

#include <string>
#include <vector>

namespace updctl {

// Longest name an index line carries as one token.
constexpr size_t kMaxIndexName = 256;

// Empty when `name` can be published, otherwise the reason why not. A
// name is refused when it is empty or absolute, has an empty, "." or ".."
// component, contains white space, a control character, a backslash, or
// '%', '?' or '#' (a URL would change its meaning), is longer than
// kMaxIndexName bytes, ends with a suffix the update engine uses for its
// own working files (".updpnd", ".kivpnd"), or is the local index file
// "versions.dat" of the top directory.
std::string name_problem(const std::string &name);

// The same rules for a location name given to update or loop (a
// sub-directory of the tree, several components allowed).
std::string location_name_problem(const std::string &name);

// For a sorted list of names: "X.gzip" beside "X" collides with the file
// the update engine downloads X into. Answers "name: reason" lines.
std::vector<std::string> collision_problems(const std::vector<std::string> &sorted_names);

}  // namespace updctl

#endif
