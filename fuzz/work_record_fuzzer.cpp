// The record of a run's work files, as a killed run or anyone with write
// access to the local directory may have left it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "update/safe_name.h"
#include "update/work_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly the input's size: reading one byte past it is caught.
    std::vector<char> text(data, data + size);
    const char *begin = text.empty() ? nullptr : text.data();
    // The complete lines of the input, in order.
    const std::string whole(text.begin(), text.end());
    std::vector<std::string> lines;
    for (size_t start = 0;;) {
        const size_t end = whole.find('\n', start);
        if (end == std::string::npos) break;
        lines.push_back(whole.substr(start, end - start));
        start = end + 1;
    }
    size_t next_line = 0;
    for (const std::string &name : upd::parse_work_record(begin, size)) {
        // Each name is safe, not too long, and a whole line of the input,
        // met in order.
        if (!upd::name_is_safe(name.c_str()) || name.size() > 4096) abort();
        while (next_line < lines.size() && lines[next_line] != name) ++next_line;
        if (next_line == lines.size()) abort();
        ++next_line;
    }
    return 0;
}
