// upd::copy_file: one file's contents over another, never over itself.
#include "platform/file_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/write_all.h"
#include "upd/platform.h"

namespace {

// Copies in two stages: copy_file opens both files and lets make_empty_target check and empty the
// target, then copy_contents moves the bytes chunk by chunk until a read gives 0. A failed step
// ends the copying, but copy_file still closes what it opened. Nothing is rolled back, so a copy
// that fails midway leaves a partly written target.
const int kCopyChunk = 4096;

void close_keeping_errno(int fd)
{
    // close may overwrite errno, which must still tell why the earlier step failed.
    const int saved = errno;
    close(fd);
    errno = saved;
}

}  // namespace

bool upd::copy_contents(int from, int to)
{
    char chunk[kCopyChunk];
    for (;;) {
        const int got = SysRead(from, chunk, kCopyChunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        if (!upd::write_all(to, chunk, got)) return false;
    }
}

namespace {

// Refuses the source itself as target, then empties a regular target.
bool make_empty_target(int from, int to, const upd::CopyTarget &rules)
{
    struct stat src, dst;
    if (fstat(from, &src) != 0 || fstat(to, &dst) != 0) return false;
    if (src.st_dev == dst.st_dev && src.st_ino == dst.st_ino) {
        errno = EINVAL;
        return false;
    }
    // ftruncate fails on a device or a pipe, which is how regular_only refuses them.
    if (S_ISREG(dst.st_mode) || rules.regular_only) return ftruncate(to, 0) == 0;
    return true;  // a device or a pipe has nothing to empty
}

}  // namespace

bool upd::copy_file(const char *source, const char *target, const CopyTarget &rules)
{
    const int from = open(source, O_RDONLY | O_CLOEXEC);
    if (from < 0) return false;
    const int to = open(target, rules.access | O_CREAT | O_CLOEXEC, rules.mode);
    if (to < 0) {
        close_keeping_errno(from);
        return false;
    }
    if (!make_empty_target(from, to, rules)) {
        close_keeping_errno(from);
        close_keeping_errno(to);
        return false;
    }
    bool copied = copy_contents(from, to);
    if (close(from) != 0) copied = false;
    if (close(to) != 0) copied = false;
    return copied;
}
