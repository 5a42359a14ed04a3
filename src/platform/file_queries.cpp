// Questions about a path: directory or regular file, writability, size and
// mode word.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "upd/platform.h"

int SysFsDirExists(const char *path)
{
    if (!path || path[0] == '\0') return 0;
    size_t len = strlen(path);
    const bool has_slash = path[len - 1] == '/';
    char *copy = static_cast<char *>(IN_malloc(len + 2));
    if (!copy) return 0;
    memcpy(copy, path, len);
    if (!has_slash) copy[len++] = '/';
    copy[len] = '\0';
    // The final '/' makes the system resolve a symbolic link standing last.
    struct stat st;
    int found = lstat(copy, &st) == 0 && S_ISDIR(st.st_mode);
    IN_free(copy);
    return found;
}

int SysFsFileExists(const char *path)
{
    if (!path) return 0;
    struct stat st;
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int SysFsFileIsReadOnly(const char *path)
{
    if (!path) return 1;
    // Asked for the effective identity, which is what a write would use.
    return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0;
}

int SysFsFileSize(const char *path, SysSize64 *size)
{
    if (!path || !size) return 0;
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const unsigned long long bytes = static_cast<unsigned long long>(st.st_size);
    size->high = static_cast<uint32_t>(bytes >> 32);
    size->low = static_cast<uint32_t>(bytes & 0xFFFFFFFFu);
    return 1;
}

int SysFsFileGetAttributes(const char *path, unsigned int *mode)
{
    if (!path || !mode) return 0;
    struct stat st;
    if (lstat(path, &st) != 0) return 0;
    *mode = static_cast<unsigned int>(st.st_mode);
    return 1;
}
