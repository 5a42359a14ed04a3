// Streaming a gzip payload into its staged file.
#include "update/unpack.h"

#include <zlib.h>

#include "platform/durable.h"
#include "platform/write_all.h"
#include "upd/platform.h"

namespace upd {

namespace {

const int kUnpackBuffer = 16384;

}  // namespace

UpdCode unpack_payload(const char *source, int handle, uint64_t limit, UpdCode past_limit)
{
    gzFile payload = gzopen(source, "rb");
    if (!payload) return UpdCode::kFileOpen;

    char buffer[kUnpackBuffer];
    UpdCode result = UpdCode::kOk;
    uint64_t written = 0;
    while (result == UpdCode::kOk && !gzeof(payload)) {
        const int got = gzread(payload, buffer, kUnpackBuffer);
        if (got < 0) {
            result = UpdCode::kBadDigest;  // damaged stream
        } else if (got == 0) {
            break;  // nothing more comes, even without the end mark
        } else if (static_cast<uint64_t>(got) > limit - written) {
            // Longer than the file it is to be: a stream that unpacks
            // without end must not fill the disk first.
            result = past_limit;
        } else if (!write_all(handle, buffer, got)) {
            result = UpdCode::kWrite;
        } else {
            written += static_cast<uint64_t>(got);
        }
    }

    // A stream that ends before its trailer shows only at the close.
    if (gzclose(payload) != Z_OK && result == UpdCode::kOk) result = UpdCode::kBadDigest;
    // Not flushed here: the commit step makes all staged files durable at
    // once before it renames any of them.  Writing starts now, while the
    // next payload downloads, so that little is left for that flush.
    if (result == UpdCode::kOk) start_writeback(handle);
    return result;
}

}  // namespace upd
