// The low-speed limit of a response: its header and body must move at least
// low_speed_bytes in each window of low_speed_seconds (transfer_limits()),
// or the transfer ends as a silent peer's does.  The idle limit alone lets a
// peer that sends a byte now and then keep a transfer going for ever.
#ifndef UPD_DOWNLOAD_LOW_SPEED_H
#define UPD_DOWNLOAD_LOW_SPEED_H

#include <stdint.h>

namespace upd {

class LowSpeedMeter {
public:
    // The first window starts now.
    LowSpeedMeter();

    // Bytes taken from the connection.
    void count(int bytes);

    // True once a whole window has gone by with fewer bytes than the
    // limit; a window that moved enough starts the next one.  Windows are
    // judged when asked, at least once a second by the exchange.
    bool too_slow();

private:
    int64_t m_window_ms;  // 0: no limit
    uint64_t m_least;
    int64_t m_window_start;
    uint64_t m_moved;
};

}  // namespace upd

#endif
