// Conversion of download result codes into update result codes.
#include "upd/update.h"

int transform_retcode(uint32_t download_code)
{
    // Download codes 1 to 16 move up by three, except 9, which stays (an
    // update code of 12 is never answered); 0 and 17 and above pass through.
    if (download_code == 0 || download_code == UPD_DL_UNUSED_9 || download_code > UPD_DL_CANCELLED) {
        return static_cast<int>(download_code);
    }
    return static_cast<int>(download_code + 3);
}
