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
/*
 * The answers of UpdCheckVer, UpdCheck, UpdRun and UpdLoop.  The update
 * family's names start with UPD_ and never with UPD_DL_: those are the
 * download family's (download.h), whose numbers differ for the same
 * failure.  transform_retcode turns a download code into its update code;
 * UPD_FETCH_X is the update code of the download code UPD_DL_X.
 * UpdStrError gives the meaning of each code as text.
 */

/* success: the check listed work, the run installed everything, or the
 * loop had nothing due or completed a pass */
#define UPD_OK 0
/* check: nothing to do, or the location or its index cannot be used; run: a
 * name or record cannot be allocated, or an entry added by the host has an
 * unsafe name */
#define UPD_NOTHING_TO_DO 1
/* an unpacked file has no digest or the wrong one */
#define UPD_BAD_DIGEST 2
/* never answered */
#define UPD_UNUSED_3 3
/* a download failed; each is the update code of the download code named */
#define UPD_FETCH_BAD_TAG 4       /* UPD_DL_BAD_TAG */
#define UPD_FETCH_NO_URL 5        /* UPD_DL_NO_URL */
#define UPD_FETCH_NO_LOCAL_FILE 6 /* UPD_DL_NO_LOCAL_FILE */
#define UPD_UNUSED_7 7            /* UPD_DL_UNUSED_4: never answered */
#define UPD_FETCH_BAD_URL 8       /* UPD_DL_BAD_URL */
#define UPD_FETCH_RESOLVE 9       /* UPD_DL_RESOLVE, and UPD_DL_UNUSED_9 unchanged */
#define UPD_FETCH_CONNECT 10      /* UPD_DL_CONNECT */
#define UPD_FETCH_SEND 11         /* UPD_DL_SEND */
#define UPD_UNUSED_12 12          /* never answered */
#define UPD_FETCH_RECEIVE 13      /* UPD_DL_RECEIVE */
/* the target of a download is not open (UPD_DL_FILE_NOT_OPEN), a payload or
 * staged file cannot be opened, a directory in a name is a symbolic link,
 * or a staged file could not be renamed into place */
#define UPD_FILE_OPEN 14
#define UPD_FETCH_WRITE 15  /* UPD_DL_WRITE */
#define UPD_FETCH_AUTH 16   /* UPD_DL_AUTH */
#define UPD_FETCH_STATUS 17 /* UPD_DL_STATUS */
#define UPD_UNUSED_18 18    /* UPD_DL_UNUSED_15: never answered */
/* the download was cancelled through the progress callback (UPD_DL_CANCELLED) */
#define UPD_CANCELLED 19

#ifdef UPD_OLD_CODE_NAMES
/* The names of release 1.0.0, for hosts that still use them: each is the
 * update code above, although its name looks like a download code. */
#define UPD_DL_TAG UPD_FETCH_BAD_TAG
#define UPD_DL_URL UPD_FETCH_NO_URL
#define UPD_DL_LOCAL UPD_FETCH_NO_LOCAL_FILE
#define UPD_DL_RESERVED_7 UPD_UNUSED_7
#define UPD_DL_BADURL UPD_FETCH_BAD_URL
#define UPD_DL_NORESOLVE UPD_FETCH_RESOLVE
#define UPD_DL_NOCONNECT UPD_FETCH_CONNECT
#define UPD_DL_NOSEND UPD_FETCH_SEND
#define UPD_DL_NORECEIVE UPD_FETCH_RECEIVE
#define UPD_DL_NOWRITE UPD_FETCH_WRITE
#define UPD_DL_NOAUTH UPD_FETCH_AUTH
#define UPD_DL_BADSTATUS UPD_FETCH_STATUS
#define UPD_DL_RESERVED_18 UPD_UNUSED_18
#endif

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

/* Extension: the meaning of an update result code as a short English text
 * without a final period, for messages and logs ("success", "an unpacked
 * file has the wrong digest", ...).  A number that is no update code gives
 * "unknown result code".  The text is static: never freed, never changed,
 * safe from any thread. */
UPD_EXPORT const char *UpdStrError(int code);

UPD_EXTERN_C_END

#endif
