// The check that keeps server-given names inside the local directory.
#include "update/safe_name.h"

#include <string.h>

namespace upd {

namespace {

bool component_is_safe(const char *start, size_t length)
{
    if (length == 0) return false;  // "a//b", a leading or a trailing '/'
    if (length == 1 && start[0] == '.') return false;
    if (length == 2 && start[0] == '.' && start[1] == '.') return false;
    return true;
}

}  // namespace

bool name_is_safe(const char *name)
{
    if (!name || name[0] == '\0') return false;
    const char *component = name;
    for (const char *p = name;; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\0' || c == '/') {
            if (!component_is_safe(component, static_cast<size_t>(p - component))) return false;
            if (c == '\0') return true;
            component = p + 1;
            continue;
        }
        if (c == '\\' || c < 0x20 || c == 0x7f) return false;
    }
}

}  // namespace upd
