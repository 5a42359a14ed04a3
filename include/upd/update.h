/*
 * libupd - update interface.
 *
 * A host keeps local files in step with a tree published on an HTTP server:
 *
 *     UpdSession *s = UpdInit();
 *     UpdSet(s, UPD_OPT_REMOTE_BASE, "http://updates.example/app/");
 *     UpdSet(s, UPD_OPT_LOCAL_DIR, "/opt/app/");   // trailing '/' required
 *     UpdSet(s, UPD_OPT_LOCATION, "app");
 *     if (UpdCheck(s) == UPD_OK) rc = UpdRun(s);
 *     UpdUninit(s);
 *
 * Rules:
 *  - The session owns every string it holds; UpdSet copies its arguments.
 *  - Options 1 (remote base) and 8 (local directory) are copied into each
 *    location when option 5 adds it; set them before the location.
 *  - check_interval has no option: the host writes the field of the record
 *    (UpdSession is laid out here for that), 0 after UpdInit.
 *  - Every check, run and loop answers an update result code (UPD_*).
 *  - A session is used by one thread at a time; calls block for their
 *    transfers.
 */
#ifndef UPD_UPDATE_H
#define UPD_UPDATE_H

#include <stdint.h>

#include "upd/export.h"
#include "upd/platform.h"
#include "upd/download.h"

/* ---- Update result codes --------------------------------------------- */

#define UPD_OK 0 /* success */
#define UPD_NOTHING_TO_DO                                                                                              \
    1                       /* check: nothing to do or index unusable; run: no memory,
                                 or an entry added by the host has an unsafe name */
#define UPD_BAD_DIGEST 2    /* an unpacked file has no digest or the wrong one */
#define UPD_DL_TAG 4        /* download: bad tag */
#define UPD_DL_URL 5        /* download: URL absent or empty */
#define UPD_DL_LOCAL 6      /* download: local file absent */
#define UPD_DL_RESERVED_7 7 /* download code 4, never raised */
#define UPD_DL_BADURL 8     /* download: URL cannot be used */
#define UPD_DL_NORESOLVE 9  /* download: host name cannot be resolved */
#define UPD_DL_NOCONNECT 10 /* download: connection cannot be made */
#define UPD_DL_NOSEND 11    /* download: sending failed */
#define UPD_DL_NORECEIVE 13 /* download: receiving failed */
#define UPD_FILE_OPEN                                                                                                  \
    14                        /* target not open, payload/staged file cannot be opened, a
                                 directory in a name is a symbolic link, or a staged file
                                 could not be renamed into place */
#define UPD_DL_NOWRITE 15     /* download: writing the target failed */
#define UPD_DL_NOAUTH 16      /* download: authentication failed */
#define UPD_DL_BADSTATUS 17   /* download: status none of 200, 206, 401, 407 */
#define UPD_DL_RESERVED_18 18 /* download code 15, never raised */
#define UPD_CANCELLED 19      /* download cancelled through the progress callback */

/* ---- Options of UpdSet / UpdGet -------------------------------------- */

#define UPD_OPT_REMOTE_BASE 1     /* const char *: base URL; "/" appended when missing */
#define UPD_OPT_PROXY 2           /* const char *: "[[domain\\]user[:password]@]host[:port]" or null */
#define UPD_OPT_LOCATION 5        /* const char *: add a location */
#define UPD_OPT_LAST_CHECK_TIME 6 /* uint32_t: time of the last check */
#define UPD_OPT_LAST_RUN_TIME 7   /* uint32_t: time of the last completed pass */
#define UPD_OPT_LOCAL_DIR 8       /* const char *: local directory, ending with "/" */
#define UPD_OPT_PROGRESS 9        /* DownloadCallBack or null */

/* ---- Records ---------------------------------------------------------- */

typedef struct VerFileEntry {
    char *name;
    SysSize64 size;
    char action;
    char digest[33];
    struct VerFileEntry *next;
} VerFileEntry;

typedef struct VerLocation {
    char *local_dir;
    char *local_path;
    char *remote_base;
    int32_t file_count;
    VerFileEntry *files;
    struct VerLocation *next;
} VerLocation;

typedef struct UpdSession {
    char *remote_base;
    char *proxy_host;
    char *proxy_user;
    char *proxy_password;
    char *proxy_domain;
    char *local_dir;
    VerLocation *locations;
    uint32_t last_run_time;
    uint32_t last_check_time;
    uint32_t check_interval;
    DownloadCallBack progress_callback;
} UpdSession;

/* The context handed to the progress callback of a payload download. */
typedef struct UpdProgressInfo {
    char *remote_url;
    char *local_file;
} UpdProgressInfo;

UPD_EXTERN_C_BEGIN

UPD_EXPORT UpdSession *UpdInit(void);
UPD_EXPORT void UpdUninit(UpdSession *session);
UPD_EXPORT int UpdSet(UpdSession *session, uint32_t option, ...);
UPD_EXPORT int UpdGet(UpdSession *session, uint32_t option, uint32_t *value);
UPD_EXPORT int UpdParseProxyString(UpdSession *session, const char *proxy);
/* Copies at most length bytes of source and a terminating zero: the
 * destination must hold length + 1 bytes. */
UPD_EXPORT void UpdTranslate(const char *source, char *destination, int length);
UPD_EXPORT VerLocation *VerInit(void);
UPD_EXPORT void VerUninit(VerLocation *location);

UPD_EXPORT int UpdCheckVer(UpdSession *session, VerLocation *location);
UPD_EXPORT int UpdCheck(UpdSession *session);
UPD_EXPORT int VerAddFile(VerLocation *location, const char *name, SysSize64 size, char action, const char *digest);
UPD_EXPORT int VerDoMd5File(const char *path, char digest[33]);
UPD_EXPORT void md5_hex(const unsigned char digest[16], char text[33]);
UPD_EXPORT void do_md5_string(const void *data, uint32_t length, char text[33]);

UPD_EXPORT int UpdRun(UpdSession *session);
UPD_EXPORT int transform_retcode(uint32_t download_code);
UPD_EXPORT int UpdLoop(UpdSession *session);

UPD_EXTERN_C_END

#endif
