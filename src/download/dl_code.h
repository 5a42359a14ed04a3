// The download result codes as a type of their own inside the library, so
// that a download code cannot be taken for an update code (or an int)
// without a word: the exported steps answer int, converted at their end.
#ifndef UPD_DOWNLOAD_DL_CODE_H
#define UPD_DOWNLOAD_DL_CODE_H

#include "upd/download.h"

namespace upd {

enum class DlCode : int {
    kOk = UPD_DL_OK,
    kBadTag = UPD_DL_BAD_TAG,
    kNoUrl = UPD_DL_NO_URL,
    kNoLocalFile = UPD_DL_NO_LOCAL_FILE,
    kBadUrl = UPD_DL_BAD_URL,
    kResolve = UPD_DL_RESOLVE,
    kConnect = UPD_DL_CONNECT,
    kSend = UPD_DL_SEND,
    kReceive = UPD_DL_RECEIVE,
    kFileNotOpen = UPD_DL_FILE_NOT_OPEN,
    kWrite = UPD_DL_WRITE,
    kAuth = UPD_DL_AUTH,
    kStatus = UPD_DL_STATUS,
    kCancelled = UPD_DL_CANCELLED,
    kTooLarge = UPD_DL_TOO_LARGE,
    kTlsUntrusted = UPD_DL_TLS_UNTRUSTED,
    kTlsName = UPD_DL_TLS_NAME,
    kTlsHandshake = UPD_DL_TLS_HANDSHAKE,
    kTlsCa = UPD_DL_TLS_CA,
    kTooManyRedirects = UPD_DL_TOO_MANY_REDIRECTS,
    kRedirectRefused = UPD_DL_REDIRECT_REFUSED,
    kFileTooLarge = UPD_DL_FILE_TOO_LARGE,
};

// The number a public function answers.
inline int to_int(DlCode code)
{
    return static_cast<int>(code);
}

// A number that an exported step answered, back as a code; it must be one
// of the codes above.
inline DlCode dl_code(int code)
{
    return static_cast<DlCode>(code);
}

}  // namespace upd

#endif
