// Changes by path: removal, renaming, permission bits, directory creation,
// and copying or moving file contents.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/write_all.h"
#include "upd/platform.h"

namespace {

const int kCopyChunk = 4096;

// Copies from one open handle to another until the end of the source; false
// when a read or a write fails on the way.
bool copy_contents(int from, int to)
{
    char chunk[kCopyChunk];
    for (;;) {
        int got = SysRead(from, chunk, kCopyChunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        if (!upd::write_all(to, chunk, got)) return false;
    }
}

// True when the target path names the very file that is open as source.
bool is_same_file(int source_fd, const char *target)
{
    struct stat src, dst;
    if (fstat(source_fd, &src) != 0 || stat(target, &dst) != 0) return false;
    return src.st_dev == dst.st_dev && src.st_ino == dst.st_ino;
}

}  // namespace

int SysFsFileRemove(const char *path)
{
    return path && unlink(path) == 0;
}

int SysFsFileRemoveEx(const char *path)
{
    return SysFsFileRemove(path);
}

int SysFsFileRename(const char *old_path, const char *new_path)
{
    return old_path && new_path && rename(old_path, new_path) == 0;
}

int SysFsFileRenameEx(const char *new_path, const char *old_path)
{
    return SysFsFileRename(old_path, new_path);
}

int SysFsFileSetAttributes(const char *path, unsigned int mode)
{
    return path && chmod(path, static_cast<mode_t>(mode & 07777)) == 0;
}

int SysFsFileRemoveReadOnly(const char *path)
{
    if (!path) return 0;
    if (!SysFsFileIsReadOnly(path)) return 1;
    struct stat st;
    if (lstat(path, &st) != 0) return 0;
    // Writable for the owner already: not writable for some other reason.
    if (st.st_mode & S_IWUSR) return 0;
    return chmod(path, static_cast<mode_t>((st.st_mode | S_IWUSR) & 07777)) == 0;
}

int SysFsDirCreate(const char *path)
{
    return path && mkdir(path, 0700) == 0;
}

int SysFsFileCopy(const char *source, const char *target)
{
    if (!source || !target) return 0;
    int from = -1, to = -1;
    if (!SysCreateFile(source, "r", &from)) return 0;
    // Opening the target empties it; copying a file onto itself would
    // destroy the source.
    if (is_same_file(from, target)) {
        SysClose(from);
        errno = EINVAL;
        return 0;
    }
    if (!SysCreateFile(target, "w+", &to)) {
        SysClose(from);
        return 0;
    }
    bool copied = copy_contents(from, to);
    SysClose(from);
    if (SysClose(to) != 0) copied = false;
    // An incomplete copy is reported, so that a move keeps its source.
    return copied ? 1 : 0;
}

int SysFsFileCopyEx(const char *source, const char *target)
{
    return SysFsFileCopy(source, target);
}

int SysFsFileMove(const char *source, const char *target)
{
    if (!SysFsFileCopy(source, target)) return 0;
    return SysFsFileRemove(source);
}

int SysFsFileCopyToFileDescriptor(const char *source, int handle)
{
    int from = -1;
    if (!source || !SysCreateFile(source, "r", &from)) {
        int saved = errno;
        if (handle >= 0) close(handle);
        errno = saved;
        return 0;
    }
    bool copied = copy_contents(from, handle);
    SysClose(from);
    if (SysClose(handle) != 0) copied = false;
    return copied ? 1 : 0;
}
