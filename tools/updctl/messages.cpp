// Texts for the update and download result codes: the library's own meaning
// of each code (UpdStrError, UpdDlStrError), with a hint where the tool can
// guess what went wrong, and the tool's own words where a code can only mean
// a fault of the tool or of the library.
#include "messages.h"

#include "upd/update.h"

namespace updctl {

namespace {

std::string with_hint(const char *meaning, const char *hint)
{
    return std::string(meaning) + " (" + hint + ")";
}

}  // namespace

std::string update_result_message(int code)
{
    switch (code) {
    // The tool reports code 1 from checks only; a run's is below.
    case UPD_NOTHING_TO_DO: return "already up to date (nothing to do)";
    // The tool gives every download a URL, a local file and valid tags.
    case UPD_FETCH_BAD_TAG: return "internal error: the library refused a download tag";
    case UPD_FETCH_NO_URL: return "internal error: no URL for a download";
    case UPD_FETCH_NO_LOCAL_FILE: return "internal error: no local file for a download";
    case UPD_UNUSED_3:
    case UPD_UNUSED_12: return "unexpected result " + std::to_string(code) + " from the library";
    case UPD_UNUSED_7:
    case UPD_UNUSED_18: return "unexpected download failure (" + std::to_string(code) + ")";
    case UPD_FETCH_BAD_URL: return with_hint(UpdStrError(code), "expected http://host[:port]/path");
    case UPD_FETCH_RECEIVE: return with_hint(UpdStrError(code), "connection lost, or the header is too large");
    case UPD_FETCH_WRITE: return with_hint(UpdStrError(code), "disk full?");
    case UPD_FETCH_AUTH: return with_hint(UpdStrError(code), "wrong user name or password?");
    case UPD_FETCH_STATUS: return with_hint(UpdStrError(code), "file missing?");
    default: break;
    }
    if (code < UPD_OK || code > UPD_FETCH_TOO_LARGE) return "unknown update result " + std::to_string(code);
    return UpdStrError(code);
}

std::string run_result_message(int code)
{
    // The tool adds no entries of its own, so a run's code 1 can only mean
    // that memory ran out.
    if (code == UPD_NOTHING_TO_DO) return "out of memory while building file names";
    return update_result_message(code);
}

std::string download_result_message(int code)
{
    switch (code) {
    case UPD_DL_BAD_TAG: return "internal error: the library refused a download tag";
    case UPD_DL_UNUSED_4:
    case UPD_DL_UNUSED_9:
    case UPD_DL_UNUSED_15:
    case UPD_DL_UNUSED_17:
    case UPD_DL_UNUSED_18:
    case UPD_DL_UNUSED_19:
    case UPD_DL_UNUSED_20: return "unexpected download failure (" + std::to_string(code) + ")";
    case UPD_DL_BAD_URL: return with_hint(UpdDlStrError(code), "expected http://host[:port]/path");
    case UPD_DL_RECEIVE: return with_hint(UpdDlStrError(code), "connection lost, or the header is too large");
    case UPD_DL_WRITE: return with_hint(UpdDlStrError(code), "disk full?");
    case UPD_DL_AUTH: return with_hint(UpdDlStrError(code), "wrong user name or password?");
    case UPD_DL_STATUS: return with_hint(UpdDlStrError(code), "file missing?");
    default: break;
    }
    if (code < UPD_DL_OK || code > UPD_DL_TOO_LARGE) return "unknown download result " + std::to_string(code);
    return UpdDlStrError(code);
}

}  // namespace updctl
