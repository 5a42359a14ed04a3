// Which relative names can travel through a version index and reach a
// client's file system unchanged.
#ifndef UPDCTL_PUBLISH_NAMES_H
#define UPDCTL_PUBLISH_NAMES_H

#include <string>
#include <vector>

namespace updctl {

// Longest name an index line carries as one token.
constexpr size_t kMaxIndexName = 256;

// Longest last component a client can stage: it writes NAME.updpnd, and a
// file name holds at most 255 bytes.
constexpr size_t kMaxLastComponent = 255 - 7;

// Empty when `name` can be published, otherwise the reason why not. A
// name is refused when it is empty or absolute, has an empty, "." or ".."
// component, contains white space, a control character, a backslash, or
// '%', '?' or '#' (a URL would change its meaning), is longer than
// kMaxIndexName bytes or its last component longer than kMaxLastComponent,
// ends with ".kivpnd" (a client reads X.kivpnd as a stand-in for X), or
// is, or lies under, one of the names a client keeps for itself at the top
// of its local directory: "versions.dat" (the downloaded index) and
// ".updwork" (the record of a run's work files).
std::string name_problem(const std::string &name);

// The same rules for a location name given to update or loop (a
// sub-directory of the tree, several components allowed).
std::string location_name_problem(const std::string &name);

// For a sorted list of names: a file "X" beside files under "X.gzip/"
// cannot be published, since the payload of X, kiv/X.gzip, would have to
// be the directory of theirs. ("X.gzip" beside "X" is fine: their payloads
// are kiv/X.gzip and kiv/X.gzip.gzip.) Answers "name: reason" lines.
std::vector<std::string> collision_problems(const std::vector<std::string> &sorted_names);

}  // namespace updctl

#endif
