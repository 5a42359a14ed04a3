// Texts for the update and download result codes: the library's own meaning
// of each code (UpdStrError, UpdDlStrError), with a hint where the tool can
// guess what went wrong, and the tool's own words where a code can only mean
// a fault of the tool or of the library.
#include "messages.h"

#include "upd/update.h"
#include "update/release_doc.h"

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
    if (code < UPD_OK || code > UPD_BAD_TRUSTED_KEY) return "unknown update result " + std::to_string(code);
    return UpdStrError(code);
}

std::string run_result_message(int code)
{
    // The tool adds no entries of its own, so a run's code 1 can only mean
    // that memory ran out.
    if (code == UPD_NOTHING_TO_DO) return "out of memory while building file names";
    return update_result_message(code);
}

namespace {

int64_t release_value(const VerLocation *location, int what)
{
    int64_t value = 0;
    if (!location || !UpdGetRelease(location, what, &value)) return 0;
    return value;
}

}  // namespace

std::string release_refusal(int code, const VerLocation *location)
{
    switch (code) {
    case UPD_RELEASE_MISSING: return "the server has no signed release";
    case UPD_RELEASE_BAD_SIGNATURE: return "bad signature";
    case UPD_RELEASE_UNTRUSTED_KEY: return "signed by a key that is not trusted";
    case UPD_RELEASE_EXPIRED: {
        const int64_t expires = release_value(location, UPD_INFO_SEEN_EXPIRES);
        return expires > 0 ? "expired since " + upd::format_utc_time(expires) : std::string("expired");
    }
    case UPD_RELEASE_OLDER: {
        const int64_t seen = release_value(location, UPD_INFO_SEEN_SERIAL);
        const int64_t accepted = release_value(location, UPD_INFO_SERIAL);
        if (seen >= accepted) return "older than the release last accepted";
        return "older serial " + std::to_string(seen) + " < " + std::to_string(accepted);
    }
    case UPD_RELEASE_MALFORMED: return "the release document cannot be read";
    case UPD_INDEX_MISMATCH: return "the index does not match the release";
    case UPD_RELEASE_NOT_LISTED: return "a file is not covered by the release";
    case UPD_PAYLOAD_MISMATCH: return "a payload does not match the release";
    case UPD_BAD_TRUSTED_KEY: return "a trusted key cannot be read";
    default: return std::string();
    }
}

std::string expiry_warning(const VerLocation *location, int64_t now)
{
    const int64_t expires = release_value(location, UPD_INFO_EXPIRES);
    const int64_t week = 7 * 24 * 3600;
    if (expires <= 0 || expires - now > week) return std::string();
    return "the release expires on " + upd::format_utc_time(expires) + "; the publisher must publish again";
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
