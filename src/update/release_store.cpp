// The table of what each location knows of signed releases.
#include "update/release_store.h"

#include <map>
#include <mutex>
#include <utility>

namespace upd {

namespace {

// Locations of separate sessions may be checked on separate threads.
std::mutex table_lock;
std::map<const VerLocation *, LocationRelease> table;

template <typename Change> bool change(const VerLocation *location, Change apply)
{
    if (!location) return false;
    try {
        std::lock_guard<std::mutex> hold(table_lock);
        apply(table[location]);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

LocationRelease location_release(const VerLocation *location)
{
    if (!location) return LocationRelease();
    std::lock_guard<std::mutex> hold(table_lock);
    const auto found = table.find(location);
    return found == table.end() ? LocationRelease() : found->second;
}

bool set_location_serial(const VerLocation *location, uint32_t serial)
{
    return change(location, [serial](LocationRelease &state) { state.serial = serial; });
}

bool note_seen_release(const VerLocation *location, uint32_t serial, int64_t expires)
{
    return change(location, [serial, expires](LocationRelease &state) {
        state.seen = true;
        state.seen_serial = serial;
        state.seen_expires = expires;
    });
}

bool accept_release(const VerLocation *location, std::shared_ptr<const Release> release)
{
    if (!release) return false;
    return change(location, [&release](LocationRelease &state) {
        // A check refuses lower serials, so this only moves the floor up;
        // a host that gave back a higher one keeps it.
        if (release->serial > state.serial) state.serial = release->serial;
        state.release = std::move(release);
    });
}

void forget_location_release(const VerLocation *location)
{
    if (!location) return;
    std::lock_guard<std::mutex> hold(table_lock);
    table.erase(location);
}

}  // namespace upd
