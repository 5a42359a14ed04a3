// UpdLoop: check and install when the check interval has passed.
#include "upd/update.h"

int UpdLoop(UpdSession *session)
{
    if (!session) return UPD_NOTHING_TO_DO;
    const uint32_t now = SysGetTimeStamp();
    // Unsigned: a clock that went back makes the difference large, so a
    // check is then due.
    if (static_cast<uint32_t>(now - session->last_check_time) <= session->check_interval) {
        return UPD_OK;
    }
    const int checked = UpdCheck(session);
    if (checked != UPD_OK) return checked;
    const int ran = UpdRun(session);
    if (ran != UPD_OK) return ran;
    session->last_run_time = SysGetTimeStamp();
    return UPD_OK;
}
