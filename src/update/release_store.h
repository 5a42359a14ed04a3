// What a location knows of signed releases, kept beside its public record
// (whose layout hosts compile against): the serial last accepted, the
// release that its last successful check accepted (the run installs only
// what that release covers) and the serial and expiry of the last release
// whose signature verified, for the host's messages.  Keyed by the
// location's address; safe from any thread.  Internal.
#ifndef UPD_UPDATE_RELEASE_STORE_H
#define UPD_UPDATE_RELEASE_STORE_H

#include <stdint.h>

#include <memory>

#include "upd/update.h"
#include "update/release_doc.h"

namespace upd {

struct LocationRelease {
    uint32_t serial = 0;                     // accepted; the floor for the next check
    std::shared_ptr<const Release> release;  // accepted by the last successful check, or null
    bool seen = false;                       // a release's signature has verified
    uint32_t seen_serial = 0;
    int64_t seen_expires = 0;
};

// A copy of the location's state (all zero and null for none).
LocationRelease location_release(const VerLocation *location);

// Each false when memory runs out (the state then stays as it was).
bool set_location_serial(const VerLocation *location, uint32_t serial);
// A release whose signature verified, before it is judged.
bool note_seen_release(const VerLocation *location, uint32_t serial, int64_t expires);
// A release that a check accepted: it becomes the location's release and
// the serial moves up to its serial.
bool accept_release(const VerLocation *location, std::shared_ptr<const Release> release);

// Drops the location's state; when the location is released.
void forget_location_release(const VerLocation *location);

}  // namespace upd

#endif
