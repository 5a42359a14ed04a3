// Rules for names that go into a version index.
#include "publish_names.h"

#include <algorithm>

namespace updctl {

namespace {

// Decides whether a file name may go into an index and words the reason when it may not; an empty
// string means no objection. path_problem holds the rules on bytes and path components,
// name_problem adds lengths, the .kivpnd ending and the reserved top-level names, and
// location_name_problem applies the path rules alone. collision_problems compares names with each
// other and needs them sorted.
bool ends_with(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string path_problem(const std::string &name)
{
    if (name.empty()) return "the name is empty";
    if (name[0] == '/') return "the name is absolute";
    // Unsigned, so that the bytes of UTF-8 names do not count as control characters.
    for (unsigned char c : name) {
        if (c == ' ') return "the name contains white space";
        if (c < 0x20 || c == 0x7f) return "the name contains a control character";
        if (c == '\\') return "the name contains a backslash";
        if (c == '%' || c == '?' || c == '#')
            return std::string("the name contains '") + static_cast<char>(c) + "', which changes the meaning of a URL";
    }
    // Looks at the part after the last slash too, so "a/" is refused for its empty second
    // component.
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type slash = name.find('/', start);
        const std::string component =
            name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (component.empty() || component == "." || component == "..")
            return "the name has an empty, \".\" or \"..\" component";
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return std::string();
}

}  // namespace

std::string name_problem(const std::string &name)
{
    const std::string problem = path_problem(name);
    if (!problem.empty()) return problem;
    if (name.size() > kMaxIndexName) return "the name is longer than " + std::to_string(kMaxIndexName) + " bytes";
    const std::string::size_type slash = name.rfind('/');
    // Counts the bytes after the last slash: "dir/app.bin" gives 11 - 3 - 1 = 7.
    const size_t last = slash == std::string::npos ? name.size() : name.size() - slash - 1;
    if (last > kMaxLastComponent)
        return "the file name is " + std::to_string(last) + " bytes long; a client stages it under NAME.updpnd, " +
               "so it may have at most " + std::to_string(kMaxLastComponent) + " of the 255 bytes a file name holds";
    if (ends_with(name, ".kivpnd")) return "the name ends with .kivpnd, which a client reads as a stand-in for a file";
    // The first component, or the whole name if it has no slash: "versions.dat/x" is refused,
    // "docs/versions.dat" is not.
    const std::string top = name.substr(0, name.find('/'));
    if (top == "versions.dat")
        return "\"versions.dat\" is the name of the index every update downloads into the local directory";
    if (top == ".updwork")
        return "\".updwork\" is the name of the record of work files every update keeps in the local directory";
    return std::string();
}

std::string location_name_problem(const std::string &name)
{
    return path_problem(name);
}

std::vector<std::string> collision_problems(const std::vector<std::string> &sorted_names)
{
    std::vector<std::string> problems;
    for (const std::string &name : sorted_names) {
        const std::string directory = name + ".gzip/";
        // Names that start with `directory` sort together from this position on, so looking at one
        // is enough. With "a" and "a.gzip/b", kiv/a.gzip would have to be both a file and a
        // directory.
        auto it = std::lower_bound(sorted_names.begin(), sorted_names.end(), directory);
        if (it != sorted_names.end() && it->compare(0, directory.size(), directory) == 0)
            problems.push_back(name + ": its payload kiv/" + name + ".gzip would have to be the directory of the " +
                               "payloads of " + *it + " and the files beside it");
    }
    return problems;
}

}  // namespace updctl
