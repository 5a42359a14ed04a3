// Settings of a session beyond the fields of its public record, whose layout
// hosts compile against and which therefore cannot grow.  Kept in a table
// keyed by the session's address; a session without an entry has the
// defaults.  Internal.
#ifndef UPD_UPDATE_SESSION_EXTRAS_H
#define UPD_UPDATE_SESSION_EXTRAS_H

#include <stdint.h>

#include "upd/update.h"

namespace upd {

struct SessionExtras {
    uint32_t index_limit = UPD_INDEX_LIMIT_DEFAULT;  // bytes, 0: none
    uint32_t low_speed_bytes = 1024;
    uint32_t low_speed_seconds = 60;  // 0: no low-speed limit
};

// A copy of the session's settings; the defaults for a null session or one
// without an entry.
SessionExtras session_extras(const UpdSession *session);

// Changes one setting of the session; false when the table cannot grow
// (the setting then keeps its value).
bool set_index_limit(const UpdSession *session, uint32_t bytes);
bool set_low_speed_bytes(const UpdSession *session, uint32_t bytes);
bool set_low_speed_seconds(const UpdSession *session, uint32_t seconds);

// Drops the session's entry; at its release.
void forget_session_extras(const UpdSession *session);

}  // namespace upd

#endif
