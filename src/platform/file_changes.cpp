// Changes by path: removal, renaming, permission bits, directory creation,
// and copying or moving file contents.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_copy.h"
#include "upd/platform.h"

// Changes files by path and answers 1 for success or 0 for failure, refusing null paths before any
// system call. Copying is left to upd::copy_file and upd::copy_contents. A move is a copy followed
// by removal of the source, so it is not atomic, and a failed removal leaves both files.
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
    // The mask drops the file type, so a full mode word such as 0100644 is applied as 0644.
    return path && chmod(path, static_cast<mode_t>(mode & 07777)) == 0;
}

int SysFsFileRemoveReadOnly(const char *path)
{
    if (!path) return 0;
    if (!SysFsFileIsReadOnly(path)) return 1;
    struct stat st;
    // A path that does not exist also counts as read-only above; it fails here.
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
    // An incomplete copy is reported, so that a move keeps its source.
    return upd::copy_file(source, target, upd::CopyTarget{O_RDWR, 0644, false}) ? 1 : 0;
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

// Takes over handle: unless negative, it is closed on failure as on success.
int SysFsFileCopyToFileDescriptor(const char *source, int handle)
{
    int from = -1;
    if (!source || !SysCreateFile(source, "r", &from)) {
        int saved = errno;
        if (handle >= 0) close(handle);
        errno = saved;
        return 0;
    }
    bool copied = upd::copy_contents(from, handle);
    SysClose(from);
    // A write error may show up only at close, so a failed close fails the copy.
    if (SysClose(handle) != 0) copied = false;
    return copied ? 1 : 0;
}
