// UpdDlStrError: what each download result code means, in the words that
// hosts print.
#include "upd/download.h"

namespace {

const char kUnknown[] = "unknown result code";

// Indexed by code; every number from UPD_DL_OK to UPD_DL_FILE_TOO_LARGE has a text.
const char *const kTexts[] = {
    /* UPD_DL_OK */ "complete",
    /* UPD_DL_BAD_TAG */ "an unknown tag in the list",
    /* UPD_DL_NO_URL */ "no URL given",
    /* UPD_DL_NO_LOCAL_FILE */ "no local file given",
    /* UPD_DL_UNUSED_4 */ "reserved code, never answered",
    /* UPD_DL_BAD_URL */ "the URL cannot be used",
    /* UPD_DL_RESOLVE */ "cannot resolve host name",
    /* UPD_DL_CONNECT */ "cannot connect to the server",
    /* UPD_DL_SEND */ "sending the request failed",
    /* UPD_DL_UNUSED_9 */ "reserved code, never answered",
    /* UPD_DL_RECEIVE */ "receiving the response failed",
    /* UPD_DL_FILE_NOT_OPEN */ "the local file cannot be opened for writing",
    /* UPD_DL_WRITE */ "writing the local file failed",
    /* UPD_DL_AUTH */ "authentication failed",
    /* UPD_DL_STATUS */ "unexpected HTTP status",
    /* UPD_DL_UNUSED_15 */ "reserved code, never answered",
    /* UPD_DL_CANCELLED */ "cancelled",
    /* UPD_DL_UNUSED_17 */ "reserved code, never answered",
    /* UPD_DL_UNUSED_18 */ "reserved code, never answered",
    /* UPD_DL_UNUSED_19 */ "reserved code, never answered",
    /* UPD_DL_UNUSED_20 */ "reserved code, never answered",
    /* UPD_DL_TOO_LARGE */ "the response is larger than allowed",
    // 22 to 31 are no download codes (the update family's signed releases).
    kUnknown,
    kUnknown,
    kUnknown,
    kUnknown,
    kUnknown,
    kUnknown,
    kUnknown,
    kUnknown,
    kUnknown,
    kUnknown,
    /* UPD_DL_TLS_UNTRUSTED */ "the server's certificate is not trusted",
    /* UPD_DL_TLS_NAME */ "the server's certificate is not for its name",
    /* UPD_DL_TLS_HANDSHAKE */ "the TLS handshake failed",
    /* UPD_DL_TLS_CA */ "the CA file or directory cannot be used",
    /* UPD_DL_TOO_MANY_REDIRECTS */ "too many redirects",
    /* UPD_DL_REDIRECT_REFUSED */ "a redirect was refused",
    /* UPD_DL_FILE_TOO_LARGE */ "file too large for this system",
};

static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == UPD_DL_FILE_TOO_LARGE + 1, "a text for every download result code");

}  // namespace

const char *UpdDlStrError(int code)
{
    // Compared as unsigned, so negative numbers fall out with the large ones.
    if (static_cast<unsigned>(code) >= sizeof(kTexts) / sizeof(kTexts[0])) return kUnknown;
    return kTexts[code];
}
