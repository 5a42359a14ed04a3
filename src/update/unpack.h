// Unpacking a downloaded payload into its staged file.
#ifndef UPD_UPDATE_UNPACK_H
#define UPD_UPDATE_UNPACK_H

#include <stdint.h>

#include "update/upd_code.h"

namespace upd {

// Reads the payload at source with zlib's gzip reader (a payload without a
// gzip header passes through unchanged) and writes the data through handle,
// an empty file open for writing, which the caller closes; writing back to
// disk is started, the flush is the commit step's.  No more than limit
// bytes are ever written: data beyond it ends the unpacking with past_limit
// (kBadDigest for the size an index lists, kPayloadMismatch for a signed
// size).  Otherwise answers kOk, or kFileOpen when the payload cannot be
// opened, kBadDigest when the compressed stream is damaged or truncated, or
// kWrite when the staged file cannot be written.  The payload itself is
// left for the caller.
UpdCode unpack_payload(const char *source, int handle, uint64_t limit, UpdCode past_limit);

}  // namespace upd

#endif
