// Readiness waits on one socket descriptor (poll, so any descriptor number
// works), the monotonic clock the exchange measures silence with, and the
// limit of silence after which a transfer gives up.
#ifndef UPD_SOCKET_WAIT_H
#define UPD_SOCKET_WAIT_H

#include <stdint.h>

namespace upd {

enum WaitResult { kWaitFailed = -1, kWaitTimeout = 0, kWaitReady = 1 };

// One wait of at most one second.  An interrupted wait counts as a timeout.
// A socket that speaks TLS (tls_link.h) is readable when its session has
// data to hand out, or a close or failure to report.
const int kWaitStepMs = 1000;
int wait_readable(int socket, int timeout_ms);
int wait_writable(int socket, int timeout_ms);

// Milliseconds of a clock that never goes back.
int64_t monotonic_ms();

// A transfer that receives no byte for this long ends (60 s).  Tests of the
// internal archive may shorten it; the library itself never changes it.
int idle_limit_ms();
void set_idle_limit_ms(int limit_ms);

}  // namespace upd

#endif
