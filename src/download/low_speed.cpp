// LowSpeedMeter: fixed windows, one after the other, each judged on its own.
#include "download/low_speed.h"

#include "download/socket_wait.h"
#include "download/transfer_limits.h"

namespace upd {

// Adds up the reported bytes and judges the sum when asked; both limits are copied at
// construction, so they must be set beforehand.
LowSpeedMeter::LowSpeedMeter()
    : m_window_ms(static_cast<int64_t>(transfer_limits().low_speed_seconds) * 1000),
      m_least(transfer_limits().low_speed_bytes), m_window_start(monotonic_ms()), m_moved(0)
{
}

void LowSpeedMeter::count(int bytes)
{
    if (bytes > 0) m_moved += static_cast<uint64_t>(bytes);
}

bool LowSpeedMeter::too_slow()
{
    if (m_window_ms <= 0) return false;
    const int64_t now = monotonic_ms();
    if (now - m_window_start < m_window_ms) return false;
    // The window is not restarted here, so later calls stay true until count() lifts the sum to
    // the limit.
    if (m_moved < m_least) return true;
    m_window_start = now;
    m_moved = 0;
    return false;
}

}  // namespace upd
