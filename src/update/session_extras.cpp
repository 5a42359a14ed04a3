// The table of session settings beyond the public record.
#include "update/session_extras.h"

#include <map>
#include <mutex>

namespace upd {

namespace {

// Sessions are used by one thread each, but separate sessions may live on
// separate threads: the table itself is shared.
std::mutex table_lock;
std::map<const UpdSession *, SessionExtras> table;

template <typename Change> bool change(const UpdSession *session, Change apply)
{
    if (!session) return false;
    try {
        std::lock_guard<std::mutex> hold(table_lock);
        apply(table[session]);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

SessionExtras session_extras(const UpdSession *session)
{
    if (!session) return SessionExtras();
    std::lock_guard<std::mutex> hold(table_lock);
    const auto found = table.find(session);
    return found == table.end() ? SessionExtras() : found->second;
}

bool set_index_limit(const UpdSession *session, uint32_t bytes)
{
    return change(session, [bytes](SessionExtras &extras) { extras.index_limit = bytes; });
}

bool set_low_speed_bytes(const UpdSession *session, uint32_t bytes)
{
    return change(session, [bytes](SessionExtras &extras) { extras.low_speed_bytes = bytes; });
}

bool set_low_speed_seconds(const UpdSession *session, uint32_t seconds)
{
    return change(session, [seconds](SessionExtras &extras) { extras.low_speed_seconds = seconds; });
}

void forget_session_extras(const UpdSession *session)
{
    if (!session) return;
    std::lock_guard<std::mutex> hold(table_lock);
    table.erase(session);
}

}  // namespace upd
