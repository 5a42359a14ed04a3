// upd::write_all: a whole block through SysWrite.
#include "platform/write_all.h"

#include <errno.h>

#include "upd/platform.h"

bool upd::write_all(int handle, const char *data, int count)
{
    while (count > 0) {
        const int done = SysWrite(handle, data, count);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data += done;
        count -= done;
    }
    return true;
}
