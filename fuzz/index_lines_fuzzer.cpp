// The version index text from the server: split into lines and each line
// read, over an unterminated buffer of exactly the input's size.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "update/index_lines.h"
#include "update/safe_name.h"

namespace {

struct Seen {
    const char *begin;
    const char *end;
};

// An independent statement of what a safe name must satisfy.
bool components_stay_inside(const char *name)
{
    if (name[0] == '/' || strchr(name, '\\')) return false;
    const std::string text(name);
    size_t start = 0;
    for (;;) {
        const size_t slash = text.find('/', start);
        const std::string part = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

void check_line(const char *line, size_t length, void *context)
{
    const Seen *text = static_cast<const Seen *>(context);
    // Every line lies inside the text, is not empty and holds no line end.
    if (length == 0 || line < text->begin || line + length > text->end) abort();
    if (memchr(line, '\n', length) || memchr(line, '\r', length)) abort();

    upd::IndexLine parsed;
    if (!upd::parse_index_line(line, length, &parsed)) return;
    if (strlen(parsed.digest) > upd::kIndexTokenMax || strlen(parsed.name) > upd::kIndexTokenMax) {
        abort();
    }
    if (parsed.digest[0] == '\0' || parsed.name[0] == '\0') abort();
    if (memchr(line, '\0', length)) abort();  // such lines are refused
    if (length > upd::kIndexLineMax) abort();
    if (upd::name_is_safe(parsed.name) && !components_stay_inside(parsed.name)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly the input's size: reading one byte past it is caught.
    std::vector<char> text(data, data + size);
    const char *begin = text.empty() ? nullptr : text.data();
    Seen seen = {begin, begin + size};
    if (begin) upd::split_index_lines(begin, size, check_line, &seen);
    return 0;
}
