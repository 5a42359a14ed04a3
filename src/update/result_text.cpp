// UpdStrError: what each update result code means, in the words that hosts
// print.  The texts follow what the engine really answers: code 1 means one
// thing for a check and another for a run, and code 14 has several sources.
#include "upd/update.h"

namespace {

// Indexed by code; every number from UPD_OK to UPD_FILE_TOO_LARGE has a text.
const char *const kTexts[] = {
    /* UPD_OK */ "success",
    /* UPD_NOTHING_TO_DO */
    "nothing to do, or no usable location or index (check); out of memory, or an unsafe file name (run)",
    /* UPD_BAD_DIGEST */
    "a downloaded file failed verification (damaged payload, digest not matching the index, or not flushed to disk)",
    /* UPD_UNUSED_3 */ "reserved code, never answered",
    /* UPD_FETCH_BAD_TAG */ "a download was given an unknown tag",
    /* UPD_FETCH_NO_URL */ "a download was given no URL",
    /* UPD_FETCH_NO_LOCAL_FILE */ "a download was given no local file",
    /* UPD_UNUSED_7 */ "reserved code, never answered",
    /* UPD_FETCH_BAD_URL */ "the URL cannot be used",
    /* UPD_FETCH_RESOLVE */ "cannot resolve host name",
    /* UPD_FETCH_CONNECT */ "cannot connect to the server",
    /* UPD_FETCH_SEND */ "sending the request to the server failed",
    /* UPD_UNUSED_12 */ "reserved code, never answered",
    /* UPD_FETCH_RECEIVE */ "receiving the response failed",
    /* UPD_FILE_OPEN */
    ("cannot write a local file (directory missing, not writable or a symbolic link, a payload cannot be unpacked, "
     "or a file cannot be put in place)"),
    /* UPD_FETCH_WRITE */ "writing a local file failed",
    /* UPD_FETCH_AUTH */ "authentication failed",
    /* UPD_FETCH_STATUS */ "the server answered with an unexpected status",
    /* UPD_UNUSED_18 */ "reserved code, never answered",
    /* UPD_CANCELLED */ "cancelled",
    /* UPD_BUSY */ "another check or run is using the local directory",
    /* UPD_FETCH_TOO_LARGE */ "a download was larger than allowed",
    /* UPD_RELEASE_MISSING */ "the server has no signed release",
    /* UPD_RELEASE_BAD_SIGNATURE */ "the signature of the release is not valid",
    /* UPD_RELEASE_UNTRUSTED_KEY */ "the release is signed by a key that is not trusted",
    /* UPD_RELEASE_EXPIRED */ "the signed release has expired",
    /* UPD_RELEASE_OLDER */ "the signed release is older than the one last accepted",
    /* UPD_RELEASE_MALFORMED */ "the signed release cannot be read",
    /* UPD_INDEX_MISMATCH */ "the index does not match the signed release",
    /* UPD_RELEASE_NOT_LISTED */ "a file is not covered by the signed release",
    /* UPD_PAYLOAD_MISMATCH */ "a file does not match the signed release",
    /* UPD_BAD_TRUSTED_KEY */ "a trusted key cannot be read",
    /* UPD_FETCH_TLS_UNTRUSTED */ "the server's certificate is not trusted",
    /* UPD_FETCH_TLS_NAME */ "the server's certificate is not for its name",
    /* UPD_FETCH_TLS_HANDSHAKE */ "the TLS handshake failed",
    /* UPD_FETCH_TLS_CA */ "the CA file or directory cannot be used",
    /* UPD_FETCH_TOO_MANY_REDIRECTS */ "too many redirects",
    /* UPD_FETCH_REDIRECT_REFUSED */ "a redirect was refused",
    /* UPD_FILE_TOO_LARGE */ "file too large for this system",
};

static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == UPD_FILE_TOO_LARGE + 1, "a text for every update result code");

}  // namespace

const char *UpdStrError(int code)
{
    // Compared as unsigned, so negative numbers fall out with the large ones.
    if (static_cast<unsigned>(code) >= sizeof(kTexts) / sizeof(kTexts[0])) return "unknown result code";
    return kTexts[code];
}
