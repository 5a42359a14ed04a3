// Joining a location's local directory with an entry name.
#include "update/local_names.h"

#include <string.h>

#include "platform/or_empty.h"
#include "upd/platform.h"

namespace upd {

char *join_local(const char *dir, const char *name, const char *suffix)
{
    if (!dir || !name) return nullptr;
    const size_t dir_length = strlen(dir);
    const bool has_slash = dir_length > 0 && dir[dir_length - 1] == '/';
    return IN_strconcat(dir, has_slash ? "" : "/", name, upd::or_empty(suffix), static_cast<const char *>(nullptr));
}

}  // namespace upd
