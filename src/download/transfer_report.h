// The report of the last httpgetfile call on each thread (UpdDlGetReport).
#ifndef UPD_DOWNLOAD_TRANSFER_REPORT_H
#define UPD_DOWNLOAD_TRANSFER_REPORT_H

#include "upd/download.h"

namespace upd {

// Replaces the calling thread's report.
void set_transfer_report(const UpdDlReport &report);
// The calling thread's report, as UpdDlGetReport gives it.
UpdDlReport transfer_report();

}  // namespace upd

#endif
