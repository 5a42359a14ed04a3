// Path normalisation: the result is never longer than the input, holds no
// "//", no "." component and no component cancelled by a following "..",
// keeps the path absolute or relative, and normalising it again changes
// nothing.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "upd/platform.h"

namespace {

void check(bool ok)
{
    if (!ok) abort();
}

std::vector<std::string> components(const std::string &path)
{
    std::vector<std::string> parts;
    size_t start = (!path.empty() && path[0] == '/') ? 1 : 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path(reinterpret_cast<const char *>(data), size);
    path = path.c_str();
    char *out = compress_path(path.c_str());
    check(out != nullptr);
    const std::string result = out;
    IN_free(out);

    check(result.size() <= path.size());
    check(result.find("//") == std::string::npos);
    const bool absolute = !path.empty() && path[0] == '/';
    check(absolute == (!result.empty() && result[0] == '/'));
    check(result.size() <= 1 || result.back() != '/');

    const std::vector<std::string> parts = components(result);
    bool seen_name = false;
    for (const std::string &part : parts) {
        check(!part.empty());
        check(part != ".");
        if (part == "..") {
            check(!absolute);   // the root cannot be left
            check(!seen_name);  // a name before ".." would have been cancelled
        } else {
            seen_name = true;
        }
    }

    char *again = compress_path(result.c_str());
    check(again != nullptr);
    check(result == again);
    IN_free(again);
    return 0;
}
