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
 *    for failure or no; the reason is left in errno.  Counts, positions and
 *    handles are answered as such, and SysClose and x_sock_close_socket
 *    answer like close: 0 for success.
 *  - Null pointers are tolerated (failure, or nothing done) except by
 *    SysStricmp and SysStrnicmp.
 *  - Paths are byte strings with '/' as the only separator.  Two families
 *    answer the same questions differently: the Sys* functions and the
 *    minimal x_* layer differ in modes, links followed and size limits;
 *    each says so below.
 *  - Sizes and positions: the Sys* functions carry 64 bits where the
 *    system's offsets have them; the x_* layer fails beyond INT_MAX.  The
 *    32-bit x86 library is built without large-file offsets: files of 2 GiB
 *    or more cannot be opened there, and high words are 0.
 *  - Threads: every function may be called from any thread on its own
 *    arguments.  Nothing here logs or prints; only the table of mapped views
 *    takes a short internal lock.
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

/* malloc and free of the process heap; SysAlloc0 also zero-fills. */
UPD_EXPORT void *IN_malloc(size_t size);
UPD_EXPORT void IN_free(void *block);
UPD_EXPORT void *SysAlloc0(size_t size);
/* A heap copy; null for a null text or exhausted memory. */
UPD_EXPORT char *IN_strdup_alloc(const char *text);
UPD_EXPORT void IN_strdup_free(void *text);
/* A heap copy of at most max_length bytes, terminated; null (not "") when
 * max_length <= 0. */
UPD_EXPORT char *IN_strndup(const char *text, int max_length);
/* A new heap string joining the arguments.  The list after the first string
 * is closed by a null pointer, written (char *)NULL in C: a bare NULL may
 * not be a pointer.  Null for a null first string or exhausted memory.
 * IN_zstrconcat is the same function. */
UPD_EXPORT char *IN_strconcat(const char *first, ...);
UPD_EXPORT char *IN_zstrconcat(const char *first, ...);
/* Grows heap_text (a heap string, or null) by the strings of the list and
 * answers the new block, which replaces heap_text.  On null, heap_text is
 * unchanged and still the caller's to release. */
UPD_EXPORT char *IN_strreconcat(char *heap_text, ...);
/* ASCII letters only, in place. */
UPD_EXPORT void strlwr(char *text);
/* strtol without end pointer; values beyond 32 bits clamp to INT_MIN/INT_MAX. */
UPD_EXPORT int SysStrtol(const char *text, int base);
/* strcasecmp and strncasecmp: both strings must be there. */
UPD_EXPORT int SysStricmp(const char *a, const char *b);
/* A count of 0 or less compares nothing and answers 0. */
UPD_EXPORT int SysStrnicmp(const char *a, const char *b, int count);
/* Textual normalisation: drops '.' and repeated '/', resolves '..'; keeps a
 * path absolute or relative; never longer than path.  A heap string (null
 * for a null path); the file system is never consulted. */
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
 * and '+' as second character; 'w' empties the file (unlike x_fileex_open),
 * 'a' creates it and moves to its end once, without append mode, so later
 * writes land where the position is.  Created files get 0644 less the mask;
 * the handle is close-on-exec.  Without a handle place the file is closed
 * again. */
UPD_EXPORT int SysCreateFile(const char *path, const char *mode, int *handle);
/* One system call each, answering its count (-1 on failure; short counts
 * are the caller's to continue); a negative count answers -1 (EINVAL).
 * SysClose answers close's 0 or -1. */
UPD_EXPORT int SysRead(int handle, void *buffer, int count);
UPD_EXPORT int SysWrite(int handle, const void *data, int count);
UPD_EXPORT SysOffset64 SysSeek(int handle, int offset, int origin);
UPD_EXPORT int SysClose(int handle);
/* Size of the open file, position kept; {0, 0} when the position cannot be
 * read.  high holds bits 32-63 of the size where file offsets are 64 bits
 * wide (x86_64), so a file of 4 GiB or more has a high word that is not 0;
 * where they are 32 bits wide (32-bit x86) high is always 0, and a file of
 * 2 GiB or more cannot be opened at all. */
UPD_EXPORT SysSize64 SysFileSize(int handle);
/* The mapping is the handle itself: nothing is made, and SysCloseMmapFile
 * does nothing (the handle is still to be closed).  Views stay readable
 * after the handle is closed. */
UPD_EXPORT int SysCreateMmapFile(int handle);
/* Read-only private view of length bytes (0: the whole file) from the
 * page-aligned offset_low (offset_high is not used); null for an empty file,
 * for a view reaching past the end of the file and for a whole file of
 * 4 GiB or more. */
UPD_EXPORT void *SysMapViewMmapFile(int mapping, uint32_t offset_low, uint32_t offset_high, uint32_t length);
/* Releases a view by the length it was mapped with, whatever the file's size
 * now; an address that is not such a view is ignored. */
UPD_EXPORT void SysUnmapViewMmapFile(int mapping, void *view);
UPD_EXPORT void SysCloseMmapFile(int mapping);

/* ---- Paths and file operations --------------------------------------- */

/* Bounded copy of $TMP, or of "/tmp/"; always 1. */
UPD_EXPORT int SysFsGetTempPath(char *buffer, int size);
/* 1 for a path beginning with '/'. */
UPD_EXPORT int SysFsPathIsAbsolute(const char *path);
/* Formatted copy of the part up to and including the last '/'; 0 when there
 * is none or size <= 0.  The Extract*Name functions: bounded copy of the rest. */
UPD_EXPORT int SysFsExtractPath(const char *path, char *buffer, int size);
UPD_EXPORT int SysFsExtractName(const char *path, char *buffer, int size);
UPD_EXPORT int SysFsExtractBaseName(const char *path, char *buffer, int size);
/* Points into path after its last '/'; null (not path) when it has none. */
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
/* Follows a symbolic link standing last (unlike x_fs_dir_exists). */
UPD_EXPORT int SysFsDirExists(const char *path);
/* A regular file; a symbolic link is not one, whatever it points to. */
UPD_EXPORT int SysFsFileExists(const char *path);
/* 1 when the process (its effective identity) may not write path, for any
 * reason, a missing file included. */
UPD_EXPORT int SysFsFileIsReadOnly(const char *path);
/* Regular files only, links followed.  The size is split as SysFileSize's:
 * high holds bits 32-63 where file offsets are 64 bits wide (x86_64); where
 * they are 32 bits wide (32-bit x86) high is 0, and a file of 2 GiB or more
 * answers 0 (its size does not fit the system's answer). */
UPD_EXPORT int SysFsFileSize(const char *path, SysSize64 *size);
/* The whole st_mode word of path itself (a link is not followed). */
UPD_EXPORT int SysFsFileGetAttributes(const char *path, unsigned int *mode);
/* unlink; the Ex form is the same. */
UPD_EXPORT int SysFsFileRemove(const char *path);
UPD_EXPORT int SysFsFileRemoveEx(const char *path);
/* rename, which replaces an existing new_path in one step.  The Ex form
 * takes its arguments the other way round: new path first. */
UPD_EXPORT int SysFsFileRename(const char *old_path, const char *new_path);
UPD_EXPORT int SysFsFileRenameEx(const char *new_path, const char *old_path);
/* chmod with the mode masked to 07777. */
UPD_EXPORT int SysFsFileSetAttributes(const char *path, unsigned int mode);
/* Adds the owner's write bit; 1 when path is writable already, 0 when it is
 * still not writable for another reason. */
UPD_EXPORT int SysFsFileRemoveReadOnly(const char *path);
/* One level, mode 0700 less the mask. */
UPD_EXPORT int SysFsDirCreate(const char *path);
/* 0 when a read or write fails on the way (the target is left incomplete)
 * and when target names the source itself; SysFsFileMove then keeps the
 * source.  The target is emptied or created 0644 less the mask: modes are
 * not copied.  SysFsFileMove copies and removes, never renames; it answers
 * the removal (the copy stays when the source cannot be removed). */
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

/* The first entry of the directory of pattern whose name matches its last
 * component (a shell wildcard), as a bounded copy into name.  A pattern
 * without '/' lists every entry of the working directory: its text is not
 * used; one ending in '/' lists every entry too.  "." and ".." are entries
 * like any other.  Without a handle place only the first match is found;
 * otherwise *handle is set for SysFsFindNext and SysFsFindClose.  0 when
 * nothing matches. */
UPD_EXPORT int SysFsFindFirst(const char *pattern, char *name, int size, SysFsFindRecord **handle);
/* The next match; 0 at the end. */
UPD_EXPORT int SysFsFindNext(char *name, int size, SysFsFindRecord *handle);
/* Refuses (0, errno EACCES) a path into this process's own /proc entry
 * ("/proc/<pid>", "/proc/self", "/proc/thread-self", after normalisation,
 * relative paths taken from the working directory) and (ELOOP) a directory
 * that is itself a symbolic link.  A directory part over 4095 bytes fails.
 * The entry is examined without following a link: *kind is written only for
 * a directory or a regular file (left as it was for anything else), and
 * *entry_size is always set to {0, 0}. */
UPD_EXPORT int SysFsFindFirstEx(const char *pattern, char *name, int size, SysFsFindRecord **handle,
                                SysSize64 *entry_size, int *kind);
/* 0 for the handle of a plain search. */
UPD_EXPORT int SysFsFindNextEx(char *name, int size, SysFsFindRecord *handle, SysSize64 *entry_size, int *kind);
/* Releases the handle; null is ignored. */
UPD_EXPORT void SysFsFindClose(SysFsFindRecord *handle);
/* The kind of the entry last found by an extended search; 0 for a plain
 * search's handle, which examines nothing. */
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

/* English names from Sunday and January: three letters, full day names, and
 * three-letter months with an empty thirteenth entry. */
UPD_EXPORT extern const char wkday[7][4];
UPD_EXPORT extern const char weekday[7][10];
UPD_EXPORT extern const char month[13][4];

/* Seconds since 1970 (UTC), as a 32-bit count. */
UPD_EXPORT uint32_t SysGetTimeStamp(void);
/* Local time in the asctime layout without line end (24 characters): a heap
 * string released with IN_free, null when the time cannot be shown. */
UPD_EXPORT char *SysTimeStampToDateStr(uint32_t stamp);
/* An RFC 1123, RFC 850 or asctime date read as local time (the system decides
 * on daylight-saving time): the "GMT" of the text is not honoured, so the
 * answer is off by the local offset from UTC unless TZ is UTC.  0 when not
 * read, -1 when not representable. */
UPD_EXPORT int32_t SysDateStrToTimeStamp(const char *text);
UPD_EXPORT void SysGetTime(SysTime *time);
/* Nothing to do on this platform; SysGetPerformaceTime always answers 0.0. */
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

/* Regular files only; a FIFO or device is refused without waiting.  Modes
 * (first character, '+' second): "r" read, "r+" read-write, "w" write,
 * created 0600 less the mask but NOT emptied (unlike SysCreateFile), "w+"
 * read-write, created and emptied, "a" and "a+" append, never created; any
 * other read-write.  Null when the file cannot be opened.  Released with
 * x_fileex_close, which answers 1, 0 when close fails, -1 for null. */
UPD_EXPORT x_fileex_file *x_fileex_open(const char *path, const char *mode);
UPD_EXPORT int x_fileex_close(x_fileex_file *file);
/* Answers 0 only at the end of the file: a failed read answers 1 too, with
 * *done set to -1.  Read *done, not the answer. */
UPD_EXPORT int x_fileex_read(x_fileex_file *file, void *buffer, int count, int *done);
/* Answers 1 whatever it wrote: *done holds the count written (maybe short)
 * or -1 on failure.  Read *done, not the answer. */
UPD_EXPORT int x_fileex_write(x_fileex_file *file, const void *data, int count, int *done);
/* x_fileex_seek as 1 or 0. */
UPD_EXPORT int x_filexex_seek(x_fileex_file *file, int offset, int origin);
/* The new position, or -1; a position beyond INT_MAX is refused and the old
 * one kept.  x_fileex_tell and x_fileex_size also answer -1 beyond INT_MAX. */
UPD_EXPORT int x_fileex_seek(x_fileex_file *file, int offset, int origin);
UPD_EXPORT int x_fileex_tell(x_fileex_file *file);
/* Nothing is buffered: does nothing and answers 1. */
UPD_EXPORT int x_fileex_flush(x_fileex_file *file);
UPD_EXPORT int x_fileex_size(x_fileex_file *file);
UPD_EXPORT int x_fileex_valid(x_fileex_file *file);
/* Writes text and "\r\n"; answers the bytes written, 0 for a null text, -1
 * when a write fails or the handle is null. */
UPD_EXPORT int x_fileex_puts(x_fileex_file *file, const char *text);
/* fgets: up to size - 1 bytes through the first '\n', terminated; null when
 * nothing was read (a failed read counts as the end of the file). */
UPD_EXPORT char *x_fileex_gets(x_fileex_file *file, char *buffer, int size);
/* The value of an invalid handle: -1. */
UPD_EXPORT int x_fileex_invalid(void);
/* Cuts the file at the current position. */
UPD_EXPORT int x_fileex_truncate(x_fileex_file *file);

/* 0 for a size beyond INT_MAX. */
UPD_EXPORT int x_fs_file_size(const char *path, int *size);
UPD_EXPORT int x_fs_file_rename(const char *old_path, const char *new_path);
UPD_EXPORT int x_fs_file_remove(const char *path);
/* 0 unless every byte was written; 0 also when target is source itself.  A
 * new target gets 0600 less the mask.  x_fs_file_move copies and unlinks the
 * source; when that fails it removes the copy. */
UPD_EXPORT int x_fs_file_copy(const char *source, const char *target);
UPD_EXPORT int x_fs_file_move(const char *source, const char *target);
/* A regular file, links followed. */
UPD_EXPORT int x_fs_file_exists(const char *path);
/* A directory; a symbolic link is not one (unlike SysFsDirExists). */
UPD_EXPORT int x_fs_dir_exists(const char *path);
UPD_EXPORT int x_fs_dir_remove(const char *path);
/* One level, mode 0700 less the mask. */
UPD_EXPORT int x_fs_dir_create(const char *path);
/* Not available: always 0. */
UPD_EXPORT int x_fs_dir_rename(const char *old_path, const char *new_path);
/* Bounded copy of "/tmp/" ($TMP is not read); 0 for size < 0. */
UPD_EXPORT int x_fs_gettemppath(char *buffer, int size);
/* Not available: always 0, nothing written. */
UPD_EXPORT int x_fs_gettempname(char *buffer, int size);
/* The current entry's name inside the record; null when there is none. */
UPD_EXPORT const char *x_fs_findname(x_fs_find_record *record);
/* 1 when the stream was closed and the record released, else 0. */
UPD_EXPORT int x_fs_findclose(x_fs_find_record *record);
/* Examine the entry's bare name relative to the working directory, not to
 * the directory searched; links followed. */
UPD_EXPORT int x_fs_find_isdir(x_fs_find_record *record);
UPD_EXPORT int x_fs_find_isfile(x_fs_find_record *record);
UPD_EXPORT int x_fs_path_is_abs(const char *path);

/* Nothing to start or stop on this system: both answer 0. */
UPD_EXPORT int x_sock_startup_interface(void);
UPD_EXPORT int x_sock_cleanup_interface(void);
/* close's answer (0 for success); -1 and nothing closed for descriptor 0 or
 * a negative one. */
UPD_EXPORT int x_sock_close_socket(int socket);

UPD_EXTERN_C_END

#endif
