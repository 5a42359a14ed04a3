// Rules for names that go into a version index.
#include "publish_names.h"

#include <algorithm>

namespace updctl {

namespace {

bool ends_with(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string path_problem(const std::string &name)
{
    if (name.empty()) return "the name is empty";
    if (name[0] == '/') return "the name is absolute";
    for (unsigned char c : name) {
        if (c == ' ') return "the name contains white space";
        if (c < 0x20 || c == 0x7f) return "the name contains a control character";
        if (c == '\\') return "the name contains a backslash";
        if (c == '%' || c == '?' || c == '#')
            return std::string("the name contains '") + static_cast<char>(c) + "', which changes the meaning of a URL";
    }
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
    if (ends_with(name, ".updpnd") || ends_with(name, ".kivpnd"))
        return "the name ends with a suffix the update engine uses for its own working files";
    if (name == "versions.dat")
        return "\"versions.dat\" is the name of the index every update downloads into the local directory";
    return std::string();
}

std::string location_name_problem(const std::string &name)
{
    return path_problem(name);
}

std::vector<std::string> collision_problems(const std::vector<std::string> &sorted_names)
{
    std::vector<std::string> problems;
    const std::string suffix = ".gzip";
    for (const std::string &name : sorted_names) {
        if (!ends_with(name, suffix)) continue;
        const std::string base = name.substr(0, name.size() - suffix.size());
        if (std::binary_search(sorted_names.begin(), sorted_names.end(), base))
            problems.push_back(name + ": the name is the download file of \"" + base + "\" on every client");
    }
    return problems;
}

}  // namespace updctl
