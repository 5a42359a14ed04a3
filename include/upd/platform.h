/*
 * libupd - portability layer.
 *
 * Rules for every function in this header:
 *  - Heap blocks and strings handed out come from the process heap and are
 *    released with IN_free (IN_strdup_free is the same release).
 *  - Output buffers are passed as an address and a size in bytes; each
 *    function says whether it follows the bounded-copy rule (at most size
 *    bytes, zero-filled, unterminated when the text has size bytes or more)
 *    or the formatted-copy rule (cut to size - 1 bytes and always terminated).
 *  - Unless a function says otherwise it answers 1 for success or yes and 0
 *    for failure or no; the reason is left in errno.
 *  - Paths are byte strings with '/' as the only separator.
 *  - Nothing here logs or prints; only the table of mapped views takes a
 *    short internal lock.
 */
#ifndef UPD_PLATFORM_H
#define UPD_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <dirent.h>
#include <sys/stat.h>

#include "upd/export.h"

UPD_EXTERN_C_BEGIN

/* ---- Memory and string helpers --------------------------------------- */

UPD_EXPORT void *IN_malloc(size_t size);
UPD_EXPORT void IN_free(void *block);
UPD_EXPORT void *SysAlloc0(size_t size);
UPD_EXPORT char *IN_strdup_alloc(const char *text);
UPD_EXPORT void IN_strdup_free(void *text);
UPD_EXPORT char *IN_strndup(const char *text, int max_length);
/* The list after the first string is closed by a null pointer. */
UPD_EXPORT char *IN_strconcat(const char *first, ...);
UPD_EXPORT char *IN_zstrconcat(const char *first, ...);
UPD_EXPORT char *IN_strreconcat(char *heap_text, ...);
UPD_EXPORT void strlwr(char *text);
/* strtol without end pointer; values beyond 32 bits clamp to INT_MIN/INT_MAX. */
UPD_EXPORT int SysStrtol(const char *text, int base);
UPD_EXPORT int SysStricmp(const char *a, const char *b);
/* A count of 0 or less compares nothing and answers 0. */
UPD_EXPORT int SysStrnicmp(const char *a, const char *b, int count);
/* Textual normalisation: drops '.' and repeated '/', resolves '..'; keeps a
 * path absolute or relative; never longer than path. */
UPD_EXPORT char *compress_path(const char *path);

/* ---- File handles and mapped files ----------------------------------- */

/* A size returned by value: high word first; the size is in low. */
typedef struct SysSize64 {
    uint32_t high;
    uint32_t low;
} SysSize64;

/* The position returned by SysSeek: low word first, -1 after a failed seek;
 * high holds bits 32-63 of the position (0 below 4 GiB, and after a failure). */
typedef struct SysOffset64 {
    int32_t low;
    uint32_t high;
} SysOffset64;

/* Mode: first character 'r', 'w' or 'a' (any other: read-write, not created)
 * and '+' as second character; created files get 0644 less the mask; the
 * handle is close-on-exec.  Without a handle place the file is closed again. */
UPD_EXPORT int SysCreateFile(const char *path, const char *mode, int *handle);
/* One system call each; a negative count answers -1 (EINVAL). */
UPD_EXPORT int SysRead(int handle, void *buffer, int count);
UPD_EXPORT int SysWrite(int handle, const void *data, int count);
UPD_EXPORT SysOffset64 SysSeek(int handle, int offset, int origin);
UPD_EXPORT int SysClose(int handle);
/* Size of the open file, position kept; {0, 0} when the position cannot be
 * read.  high holds bits 32-63 where the system's offsets have them. */
UPD_EXPORT SysSize64 SysFileSize(int handle);
UPD_EXPORT int SysCreateMmapFile(int handle);
/* Read-only private view of length bytes (0: the whole file) from the
 * page-aligned offset_low; null for an empty file and for a view reaching
 * past the end of the file. */
UPD_EXPORT void *SysMapViewMmapFile(int mapping, uint32_t offset_low, uint32_t offset_high, uint32_t length);
/* Releases a view by the length it was mapped with, whatever the file's size
 * now; an address that is not such a view is ignored. */
UPD_EXPORT void SysUnmapViewMmapFile(int mapping, void *view);
UPD_EXPORT void SysCloseMmapFile(int mapping);

/* ---- Paths and file operations --------------------------------------- */

/* Bounded copy of $TMP, or of "/tmp/"; always 1. */
UPD_EXPORT int SysFsGetTempPath(char *buffer, int size);
UPD_EXPORT int SysFsPathIsAbsolute(const char *path);
/* Formatted copy of the part up to and including the last '/'; 0 when there
 * is none or size <= 0.  The Extract*Name functions: bounded copy of the rest. */
UPD_EXPORT int SysFsExtractPath(const char *path, char *buffer, int size);
UPD_EXPORT int SysFsExtractName(const char *path, char *buffer, int size);
UPD_EXPORT int SysFsExtractBaseName(const char *path, char *buffer, int size);
UPD_EXPORT const char *SysFsGetBaseName(const char *path);
/* Formatted copy of dir, a '/' unless dir ends with one, and name; 0 for an
 * empty dir or size <= 0; 1 also when cut. */
UPD_EXPORT int SysFsBuildName(const char *dir, const char *name, char *buffer, int size);
/* The working directory ending with '/'; 0 (buffer emptied) when it does not
 * fit with the '/' and the terminator. */
UPD_EXPORT int SysFsGetCurrentDir(char *buffer, int size);
/* A new empty file from "/tmp/tmpXXXXXX" (Ex: "/tmp/ctmpXXXXXX", left open in
 * *handle, or closed when handle is null); the caller removes it.  0, and no
 * file made, when the name and its terminator do not fit size. */
UPD_EXPORT int SysFsGetTempFileName(const char *unused, char *buffer, int size);
UPD_EXPORT int SysFsGetTempFileNameEx(const char *unused, char *buffer, int size, int *handle);
UPD_EXPORT int SysFsDirExists(const char *path);
UPD_EXPORT int SysFsFileExists(const char *path);
/* 1 when the process (its effective identity) may not write path, for any
 * reason, a missing file included. */
UPD_EXPORT int SysFsFileIsReadOnly(const char *path);
UPD_EXPORT int SysFsFileSize(const char *path, SysSize64 *size);
UPD_EXPORT int SysFsFileGetAttributes(const char *path, unsigned int *mode);
UPD_EXPORT int SysFsFileRemove(const char *path);
UPD_EXPORT int SysFsFileRemoveEx(const char *path);
UPD_EXPORT int SysFsFileRename(const char *old_path, const char *new_path);
UPD_EXPORT int SysFsFileRenameEx(const char *new_path, const char *old_path);
UPD_EXPORT int SysFsFileSetAttributes(const char *path, unsigned int mode);
UPD_EXPORT int SysFsFileRemoveReadOnly(const char *path);
UPD_EXPORT int SysFsDirCreate(const char *path);
/* 0 when a read or write fails on the way (the target is left incomplete)
 * and when target names the source itself; SysFsFileMove then keeps the
 * source. */
UPD_EXPORT int SysFsFileCopy(const char *source, const char *target);
UPD_EXPORT int SysFsFileCopyEx(const char *source, const char *target);
UPD_EXPORT int SysFsFileMove(const char *source, const char *target);
/* Always closes handle; 0 when the source cannot be opened or a read or
 * write fails. */
UPD_EXPORT int SysFsFileCopyToFileDescriptor(const char *source, int handle);

/* ---- Directory search ------------------------------------------------ */

/* The search handle; made by a search start, released by SysFsFindClose.
 * Hosts hold it by pointer only: its struct stat is the library's own, which
 * on 32-bit x86 differs from a host's built with _FILE_OFFSET_BITS=64. */
typedef struct SysFsFindRecord {
    char *namePattern;
    DIR *dirStream;
    struct stat entryStatus;
    char *dirPath;
} SysFsFindRecord;

/* Entry kinds written by the extended search. */
#define SYSFS_KIND_DIR 1
#define SYSFS_KIND_FILE 2

UPD_EXPORT int SysFsFindFirst(const char *pattern, char *name, int size, SysFsFindRecord **handle);
UPD_EXPORT int SysFsFindNext(char *name, int size, SysFsFindRecord *handle);
/* Refuses (0, errno EACCES) a path into this process's own /proc entry
 * ("/proc/<pid>", "/proc/self", "/proc/thread-self", after normalisation,
 * relative paths taken from the working directory) and (ELOOP) a directory
 * that is itself a symbolic link.  A directory part over 4095 bytes fails. */
UPD_EXPORT int SysFsFindFirstEx(const char *pattern, char *name, int size, SysFsFindRecord **handle,
                                SysSize64 *entry_size, int *kind);
/* 0 for the handle of a plain search. */
UPD_EXPORT int SysFsFindNextEx(char *name, int size, SysFsFindRecord *handle, SysSize64 *entry_size, int *kind);
UPD_EXPORT void SysFsFindClose(SysFsFindRecord *handle);
UPD_EXPORT int SysFsFindIsDir(SysFsFindRecord *handle);
UPD_EXPORT int SysFsFindIsFile(SysFsFindRecord *handle);

/* ---- Clock and date functions ---------------------------------------- */

/* Seven 16-bit fields; SysGetTime sets all of them to 0 on this platform. */
typedef struct SysTime {
    uint16_t year;
    uint16_t month;
    uint16_t day_of_week;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
} SysTime;

UPD_EXPORT extern const char wkday[7][4];
UPD_EXPORT extern const char weekday[7][10];
UPD_EXPORT extern const char month[13][4];

UPD_EXPORT uint32_t SysGetTimeStamp(void);
/* Local time in the asctime layout without line end (24 characters). */
UPD_EXPORT char *SysTimeStampToDateStr(uint32_t stamp);
/* An RFC 1123, RFC 850 or asctime date read as local time (the system decides
 * on daylight-saving time); 0 when not read, -1 when not representable. */
UPD_EXPORT int32_t SysDateStrToTimeStamp(const char *text);
UPD_EXPORT void SysGetTime(SysTime *time);
UPD_EXPORT void SysQueryPerformaceCounter(void);
UPD_EXPORT double SysGetPerformaceTime(void);

/* ---- Minimal file and socket layer ----------------------------------- */

/* Opaque handle of the minimal layer: a heap block holding a descriptor. */
typedef struct x_fileex_file x_fileex_file;

/* Read by x_fs_findname and friends; nothing in the library makes one.
 * x_fs_findclose releases block and, when stream is set, the record itself
 * (both from IN_malloc). */
typedef struct x_fs_find_record {
    DIR *stream;
    void *block;
    struct dirent *entry;
} x_fs_find_record;

/* Regular files only; a FIFO or device is refused without waiting. */
UPD_EXPORT x_fileex_file *x_fileex_open(const char *path, const char *mode);
UPD_EXPORT int x_fileex_close(x_fileex_file *file);
UPD_EXPORT int x_fileex_read(x_fileex_file *file, void *buffer, int count, int *done);
UPD_EXPORT int x_fileex_write(x_fileex_file *file, const void *data, int count, int *done);
UPD_EXPORT int x_filexex_seek(x_fileex_file *file, int offset, int origin);
UPD_EXPORT int x_fileex_seek(x_fileex_file *file, int offset, int origin);
UPD_EXPORT int x_fileex_tell(x_fileex_file *file);
UPD_EXPORT int x_fileex_flush(x_fileex_file *file);
UPD_EXPORT int x_fileex_size(x_fileex_file *file);
UPD_EXPORT int x_fileex_valid(x_fileex_file *file);
UPD_EXPORT int x_fileex_puts(x_fileex_file *file, const char *text);
UPD_EXPORT char *x_fileex_gets(x_fileex_file *file, char *buffer, int size);
UPD_EXPORT int x_fileex_invalid(void);
UPD_EXPORT int x_fileex_truncate(x_fileex_file *file);

UPD_EXPORT int x_fs_file_size(const char *path, int *size);
UPD_EXPORT int x_fs_file_rename(const char *old_path, const char *new_path);
UPD_EXPORT int x_fs_file_remove(const char *path);
/* 0 unless every byte was written; 0 also when target is source itself. */
UPD_EXPORT int x_fs_file_copy(const char *source, const char *target);
UPD_EXPORT int x_fs_file_move(const char *source, const char *target);
UPD_EXPORT int x_fs_file_exists(const char *path);
UPD_EXPORT int x_fs_dir_exists(const char *path);
UPD_EXPORT int x_fs_dir_remove(const char *path);
UPD_EXPORT int x_fs_dir_create(const char *path);
UPD_EXPORT int x_fs_dir_rename(const char *old_path, const char *new_path);
UPD_EXPORT int x_fs_gettemppath(char *buffer, int size);
UPD_EXPORT int x_fs_gettempname(char *buffer, int size);
UPD_EXPORT const char *x_fs_findname(x_fs_find_record *record);
UPD_EXPORT int x_fs_findclose(x_fs_find_record *record);
UPD_EXPORT int x_fs_find_isdir(x_fs_find_record *record);
UPD_EXPORT int x_fs_find_isfile(x_fs_find_record *record);
UPD_EXPORT int x_fs_path_is_abs(const char *path);

UPD_EXPORT int x_sock_startup_interface(void);
UPD_EXPORT int x_sock_cleanup_interface(void);
UPD_EXPORT int x_sock_close_socket(int socket);

UPD_EXTERN_C_END

#endif
