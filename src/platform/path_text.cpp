// Path text: the temporary directory, splitting paths into directory and
// name, joining them, the current directory and new temporary file names.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "upd/platform.h"

namespace {

// Bounded copy: at most size bytes, zero fill after a shorter text, no
// terminator when the text has size bytes or more.  Nothing for size <= 0.
void bounded_copy(char *buffer, int size, const char *text)
{
    if (!buffer || size <= 0) return;
    strncpy(buffer, text, static_cast<size_t>(size));
}

// Makes a temporary file from the template; answers its descriptor (-1 on
// failure) with the name in the template.  A name that would not fit the
// caller's buffer whole is no use to the caller: no file is made for it.
int make_temp_file(char *name_template, char *buffer, int size)
{
    if (!buffer || size <= 0 || strlen(name_template) >= static_cast<size_t>(size)) {
        errno = ERANGE;
        return -1;
    }
    int fd = mkostemp(name_template, O_CLOEXEC);
    if (fd < 0) return -1;
    bounded_copy(buffer, size, name_template);
    return fd;
}

}  // namespace

int SysFsGetTempPath(char *buffer, int size)
{
    const char *tmp = getenv("TMP");
    bounded_copy(buffer, size, tmp ? tmp : "/tmp/");
    return 1;
}

int SysFsPathIsAbsolute(const char *path)
{
    return path && path[0] == '/';
}

int SysFsExtractPath(const char *path, char *buffer, int size)
{
    if (!path) return 0;
    const char *slash = strrchr(path, '/');
    if (!slash || !buffer || size <= 0) return 0;
    size_t len = static_cast<size_t>(slash - path) + 1;
    if (len > static_cast<size_t>(size) - 1) len = static_cast<size_t>(size) - 1;
    memcpy(buffer, path, len);
    buffer[len] = '\0';
    return 1;
}

int SysFsExtractName(const char *path, char *buffer, int size)
{
    if (!path) return 0;
    const char *slash = strrchr(path, '/');
    bounded_copy(buffer, size, slash ? slash + 1 : path);
    return 1;
}

int SysFsExtractBaseName(const char *path, char *buffer, int size)
{
    return SysFsExtractName(path, buffer, size);
}

const char *SysFsGetBaseName(const char *path)
{
    if (!path) return nullptr;
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : nullptr;
}

int SysFsBuildName(const char *dir, const char *name, char *buffer, int size)
{
    if (!dir || dir[0] == '\0' || !name || !buffer || size <= 0) return 0;
    const bool has_slash = dir[strlen(dir) - 1] == '/';
    snprintf(buffer, static_cast<size_t>(size), has_slash ? "%s%s" : "%s/%s", dir, name);
    return 1;
}

int SysFsGetCurrentDir(char *buffer, int size)
{
    if (!buffer || size <= 0) return 0;
    if (!getcwd(buffer, static_cast<size_t>(size))) {
        buffer[0] = '\0';
        return 0;
    }
    size_t len = strlen(buffer);
    if (len > 0 && buffer[len - 1] == '/') return 1;
    if (len + 2 > static_cast<size_t>(size)) {
        // No room for the '/' and its terminator.
        buffer[0] = '\0';
        errno = ERANGE;
        return 0;
    }
    buffer[len] = '/';
    buffer[len + 1] = '\0';
    return 1;
}

int SysFsGetTempFileName(const char *unused, char *buffer, int size)
{
    (void)unused;
    char name[] = "/tmp/tmpXXXXXX";
    int fd = make_temp_file(name, buffer, size);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

int SysFsGetTempFileNameEx(const char *unused, char *buffer, int size, int *handle)
{
    (void)unused;
    char name[] = "/tmp/ctmpXXXXXX";
    int fd = make_temp_file(name, buffer, size);
    if (fd < 0) return 0;
    if (handle) {
        *handle = fd;
    } else {
        close(fd);
    }
    return 1;
}
