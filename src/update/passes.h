// The two passes over a whole session, answering update codes: UpdCheck,
// UpdRun and UpdLoop answer them as numbers.
#ifndef UPD_UPDATE_PASSES_H
#define UPD_UPDATE_PASSES_H

#include "upd/update.h"
#include "update/upd_code.h"

namespace upd {

// UpdCheck: every location checked in order, then last_check_time = now.
UpdCode check_session(UpdSession *session);

// UpdRun: every listed file staged, then one commit step.
UpdCode run_session(UpdSession *session);

}  // namespace upd

#endif
