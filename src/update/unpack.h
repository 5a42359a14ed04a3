// Unpacking a downloaded payload into its staged file.
#ifndef UPD_UPDATE_UNPACK_H
#define UPD_UPDATE_UNPACK_H

#include "update/upd_code.h"

namespace upd {

// Reads the payload at source with zlib's gzip reader (a payload without a
// gzip header passes through unchanged) and writes the data into a new file
// at staged; writing back to disk is started, the flush is the commit
// step's.  When a regular file stands at replaced, the staged file is made
// readable by its owner only before any data is written (the old file may be
// private).  Answers kOk, or
// kFileOpen when the payload cannot be opened or the staged file cannot be
// created, or kBadDigest when the compressed stream is damaged or
// truncated or the staged file cannot be written; on a failure no staged
// file is left.  The payload itself is left for the caller.
UpdCode unpack_payload(const char *source, const char *staged, const char *replaced);

}  // namespace upd

#endif
