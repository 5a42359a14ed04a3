// Streaming a gzip payload into its staged file.
#include "update/unpack.h"

#include <zlib.h>

#include "platform/durable.h"
#include "platform/write_all.h"
#include "upd/platform.h"

namespace upd {

namespace {

const int kUnpackBuffer = 16384;

// While the new contents of a file that replaces another are written, only
// the owner may read them: the old file may be private.  Once verified, the
// staged file takes the old file's bits (see the run).
void restrict_while_staged(const char *replaced, const char *staged)
{
    if (SysFsFileExists(replaced)) SysFsFileSetAttributes(staged, 0600);
}

}  // namespace

UpdCode unpack_payload(const char *source, const char *staged, const char *replaced)
{
    gzFile payload = gzopen(source, "rb");
    if (!payload) return UpdCode::kFileOpen;
    // Whatever lies under the staged name is a leftover; removing it first
    // means a planted symbolic link is never written through.
    SysFsFileRemove(staged);
    int handle = -1;
    if (!SysCreateFile(staged, "w", &handle)) {
        gzclose(payload);
        return UpdCode::kFileOpen;
    }
    restrict_while_staged(replaced, staged);

    char buffer[kUnpackBuffer];
    bool sound = true;
    while (sound && !gzeof(payload)) {
        const int got = gzread(payload, buffer, kUnpackBuffer);
        if (got < 0) {
            sound = false;  // damaged stream
        } else if (got == 0) {
            break;  // nothing more comes, even without the end mark
        } else if (!write_all(handle, buffer, got)) {
            sound = false;
        }
    }

    // A stream that ends before its trailer shows only at the close.
    if (gzclose(payload) != Z_OK) sound = false;
    // Not flushed here: the commit step makes all staged files durable at
    // once before it renames any of them.  Writing starts now, while the
    // next payload downloads, so that little is left for that flush.
    if (sound) start_writeback(handle);
    if (SysClose(handle) != 0) sound = false;
    if (!sound) {
        SysFsFileRemove(staged);
        return UpdCode::kBadDigest;
    }
    return UpdCode::kOk;
}

}  // namespace upd
