// The update result codes as a type of their own inside the engine, so that
// an update code cannot be taken for a download code (or an int) without a
// word: the exported functions answer int, converted at their end.
#ifndef UPD_UPDATE_UPD_CODE_H
#define UPD_UPDATE_UPD_CODE_H

#include "upd/update.h"

namespace upd {

enum class UpdCode : int {
    kOk = UPD_OK,
    kNothingToDo = UPD_NOTHING_TO_DO,
    kBadDigest = UPD_BAD_DIGEST,
    kFileOpen = UPD_FILE_OPEN,
    kWrite = UPD_FETCH_WRITE,
    kCancelled = UPD_CANCELLED,
    kBusy = UPD_BUSY,
    kTooLarge = UPD_FETCH_TOO_LARGE,
    kReleaseMissing = UPD_RELEASE_MISSING,
    kBadSignature = UPD_RELEASE_BAD_SIGNATURE,
    kUntrustedKey = UPD_RELEASE_UNTRUSTED_KEY,
    kExpired = UPD_RELEASE_EXPIRED,
    kOlderRelease = UPD_RELEASE_OLDER,
    kMalformedRelease = UPD_RELEASE_MALFORMED,
    kIndexMismatch = UPD_INDEX_MISMATCH,
    kNotListed = UPD_RELEASE_NOT_LISTED,
    kPayloadMismatch = UPD_PAYLOAD_MISMATCH,
    kBadTrustedKey = UPD_BAD_TRUSTED_KEY,
    kTlsCa = UPD_FETCH_TLS_CA,
    kFileTooLarge = UPD_FILE_TOO_LARGE,
};

// The number a public function answers.
inline int to_int(UpdCode code)
{
    return static_cast<int>(code);
}

// The update code of a download code (transform_retcode); a converted
// download failure carries its own number, which need not be named above.
inline UpdCode from_download(int download_code)
{
    return static_cast<UpdCode>(transform_retcode(static_cast<uint32_t>(download_code)));
}

}  // namespace upd

#endif
