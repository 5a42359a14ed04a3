// UpdDlGetReport: the report of the last transfer, kept per thread.
#include "download/transfer_report.h"

#include <string.h>

namespace {

thread_local UpdDlReport last_report;

}  // namespace

void upd::set_transfer_report(const UpdDlReport &report)
{
    last_report = report;
    last_report.url[sizeof(last_report.url) - 1] = '\0';
}

UpdDlReport upd::transfer_report()
{
    return last_report;
}

extern "C" UPD_EXPORT void UpdDlGetReport(UpdDlReport *report)
{
    if (report == nullptr) return;
    memcpy(report, &last_report, sizeof(*report));
}
