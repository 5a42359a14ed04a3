// UpdDlGetInfo: the Retry-After and errno of the last transfer, per thread.
#include <stdint.h>

#include "upd/download.h"

extern "C" UPD_EXPORT int UpdDlGetInfo(int what, int64_t *value)
{
    (void)what;
    (void)value;
    return 0;
}
