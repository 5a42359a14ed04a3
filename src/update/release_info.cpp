// What the location's checks have read of signed releases, for the host.
#include "upd/update.h"
#include "update/release_store.h"

// Lets the host read what a location knows of signed releases, from one copy of its state, and set
// its serial floor; both calls answer 1 on success and 0 on failure.
int UpdGetRelease(const VerLocation *location, int what, int64_t *value)
{
    if (!location || !value) return 0;
    const upd::LocationRelease state = upd::location_release(location);
    switch (what) {
    case UPD_INFO_SERIAL: *value = state.serial; return 1;
    // Zero also stands for no accepted release.
    case UPD_INFO_EXPIRES: *value = state.release ? state.release->expires : 0; return 1;
    case UPD_INFO_SEEN_SERIAL: *value = state.seen ? state.seen_serial : 0; return 1;
    case UPD_INFO_SEEN_EXPIRES: *value = state.seen ? state.seen_expires : 0; return 1;
    default: return 0;
    }
}

int UpdSetReleaseSerial(VerLocation *location, uint32_t serial)
{
    return upd::set_location_serial(location, serial) ? 1 : 0;
}
