// UpdLoop: check and install when the check interval has passed.
#include "upd/update.h"
#include "update/passes.h"
#include "update/upd_code.h"

namespace {

using upd::UpdCode;

UpdCode loop_once(UpdSession *session)
{
    if (!session) return UpdCode::kNothingToDo;
    const uint32_t now = SysGetTimeStamp();
    // Unsigned: a clock that went back makes the difference large, so a
    // check is then due.
    if (static_cast<uint32_t>(now - session->last_check_time) <= session->check_interval) {
        return UpdCode::kOk;
    }
    const UpdCode checked = upd::check_session(session);
    if (checked != UpdCode::kOk) return checked;
    const UpdCode ran = upd::run_session(session);
    if (ran != UpdCode::kOk) return ran;
    session->last_run_time = SysGetTimeStamp();
    return UpdCode::kOk;
}

}  // namespace

int UpdLoop(UpdSession *session)
{
    return upd::to_int(loop_once(session));
}
