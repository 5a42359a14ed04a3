// upd::write_all: a whole block through SysWrite.
#include "platform/write_all.h"

#include <errno.h>

#include "upd/platform.h"

// Feeds the block to write_fully through a writer that repeats a call stopped by EINTR, so an
// interruption never counts as failure.
bool upd::write_all(int handle, const char *data, int count)
{
    return write_fully(data, count, [handle](const char *block, int size) {
        for (;;) {
            const int done = SysWrite(handle, block, size);
            if (done < 0 && errno == EINTR) continue;
            return done;
        }
    });
}
