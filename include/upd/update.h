/*
 * libupd - update interface.
 *
 * A host keeps local files in step with a tree published on an HTTP server:
 *
 *     UpdSession *s = UpdInit();
 *     UpdSet(s, UPD_OPT_REMOTE_BASE, "http://updates.example/app/");
 *     UpdSet(s, UPD_OPT_LOCAL_DIR, "/opt/app/");   // ending with '/'
 *     UpdSet(s, UPD_OPT_LOCATION, "app");
 *     if (UpdCheck(s) == UPD_OK) rc = UpdRun(s);
 *     UpdUninit(s);
 *
 * Rules:
 *  - Memory: the session owns every string, location and entry it holds and
 *    releases them all in UpdUninit.  UpdSet and VerAddFile copy their string
 *    arguments: the host may free or reuse its own at once.  Whatever the
 *    library hands out on the heap is released with IN_free.
 *  - Records: the host may read every field; it writes only check_interval
 *    (the one setting without an option, 0 after UpdInit).
 *  - Options 1 (remote base) and 8 (local directory) are copied into a
 *    location when option 5 adds it: set them first.  Changing them later
 *    leaves the locations already added as they are.
 *  - Errors: UpdCheckVer, UpdCheck, UpdRun and UpdLoop answer an update
 *    result code (UPD_*, below), never a download code (UPD_DL_*).  UpdSet
 *    always answers 1: a value it cannot take is dropped without a word.  A
 *    null session is tolerated everywhere; each function says what it then
 *    answers.
 *  - Threads: a session and its locations are used by one thread at a time;
 *    separate sessions may run on separate threads.  Calls block for their
 *    transfers, and the progress callback runs inside them on the calling
 *    thread.  The host-name cache is shared by all (see download.h): call
 *    resolv_uninit once, when the process has finished with the library.
 *  - Work names beside each target: NAME.gzip (download), NAME.updpnd
 *    (unpacked, before the commit) and versions.dat in the local directory
 *    (with trusted keys also versions.release and versions.release.minisig);
 *    whatever stands under them is removed first.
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
 * name or record cannot be allocated, a location has no remote base, or an
 * entry added by the host has an unsafe name; also a check, run or loop
 * with a null session */
#define UPD_NOTHING_TO_DO 1
/* an unpacked file has no digest or the wrong one, its payload does not
 * unpack, or it unpacks to more than the size its entry lists */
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
 * staged file cannot be opened or has no free work name, a directory in a
 * name is a symbolic link or cannot be created, a replaced file's owner
 * cannot be given to its new copy, or a staged file could not be renamed
 * into place or is no longer the file that was verified */
#define UPD_FILE_OPEN 14
/* UPD_DL_WRITE; also a run that cannot write a staged file (a full disk)
 * or flush the staged files to disk */
#define UPD_FETCH_WRITE 15
#define UPD_FETCH_AUTH 16   /* UPD_DL_AUTH */
#define UPD_FETCH_STATUS 17 /* UPD_DL_STATUS */
#define UPD_UNUSED_18 18    /* UPD_DL_UNUSED_15: never answered */
/* the download was cancelled through the progress callback (UPD_DL_CANCELLED) */
#define UPD_CANCELLED 19
/* Extension: another check or run (in this or another process) holds the
 * local directory of a location; nothing was changed */
#define UPD_BUSY 20
/* Extension: a download was larger than allowed (UPD_DL_TOO_LARGE): the
 * index passed the limit of UPD_OPT_INDEX_LIMIT, or a payload passed the
 * bound that its listed size gives */
#define UPD_FETCH_TOO_LARGE 21
/*
 * Extension: signed releases (UPD_OPT_TRUSTED_KEY).  With a trusted key
 * configured, a check or run refuses what its publisher did not sign; each
 * refusal installs nothing and leaves the local tree as it was.  None of
 * these comes from a download: download codes 22 to 31 are never answered.
 */
/* the server answered the release or its signature with an error status
 * (an unsigned tree) */
#define UPD_RELEASE_MISSING 22
/* the signature file cannot be read, or the release's bytes are not those
 * that the trusted key signed */
#define UPD_RELEASE_BAD_SIGNATURE 23
/* the release is signed, but by none of the trusted keys */
#define UPD_RELEASE_UNTRUSTED_KEY 24
/* the signed release has expired (by the system clock) */
#define UPD_RELEASE_EXPIRED 25
/* the signed release has a lower serial than the one last accepted */
#define UPD_RELEASE_OLDER 26
/* the signed release is not a release document that can be read */
#define UPD_RELEASE_MALFORMED 27
/* the index is not the one that the signed release names (size, SHA-256) */
#define UPD_INDEX_MISMATCH 28
/* the index and the signed release do not name the same files to install,
 * or a run was given a file that the accepted release does not cover */
#define UPD_RELEASE_NOT_LISTED 29
/* an unpacked file is not the one that the signed release names: larger
 * than its signed size, another size or another SHA-256 */
#define UPD_PAYLOAD_MISMATCH 30
/* a key given to UPD_OPT_TRUSTED_KEY cannot be read: every check and run
 * of the session answers this until the keys are set anew */
#define UPD_BAD_TRUSTED_KEY 31
/*
 * Extension: HTTPS and redirects.  Each is the update code of the download
 * code of the same number (UPD_DL_TLS_UNTRUSTED and on, download.h), which
 * transform_retcode passes through unchanged.
 */
#define UPD_FETCH_TLS_UNTRUSTED 32      /* UPD_DL_TLS_UNTRUSTED */
#define UPD_FETCH_TLS_NAME 33           /* UPD_DL_TLS_NAME */
#define UPD_FETCH_TLS_HANDSHAKE 34      /* UPD_DL_TLS_HANDSHAKE */
#define UPD_FETCH_TLS_CA 35             /* UPD_DL_TLS_CA: the UPD_OPT_CA path cannot be used */
#define UPD_FETCH_TOO_MANY_REDIRECTS 36 /* UPD_DL_TOO_MANY_REDIRECTS */
#define UPD_FETCH_REDIRECT_REFUSED 37   /* UPD_DL_REDIRECT_REFUSED */
/* Extension: a file too large for this build of the library.  Where file
 * offsets are 32 bits wide (32-bit x86), no file of 2 GiB (2^31 bytes) or
 * more can be written: UpdRun answers this before anything is fetched or
 * removed when an entry to fetch lists such a size, and for a download
 * that answers UPD_DL_FILE_TOO_LARGE (same number, passed through by
 * transform_retcode).  Never answered where offsets are 64 bits wide. */
#define UPD_FILE_TOO_LARGE 38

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
/*
 * UpdSet reads one argument of the type shown (none for an unknown option).
 *
 * 1  Copied, with "/" appended when missing; null is ignored.  The index is
 *    fetched from base + "versions.dat", each file from base + "kiv/" + name
 *    + ".gzip": the location name is not part of the URL.
 * 2  Replaces the proxy; null means a direct connection.  Parsed as by
 *    UpdParseProxyString: the last '@' ends the credentials, so a password
 *    may hold '@'; a host without a port means port 3128 (unlike
 *    UPD_TAG_PROXY of httpgetfile, where it means 2121).  The host may be a
 *    bracketed IPv6 address: "alice:pw@[::1]:8080", "[::1]" (port 3128).
 *    An empty string is
 *    not "no proxy": it names the host "" and every download then fails with
 *    UPD_FETCH_BAD_URL.
 * 5  Appends a location to the session's list, copying into it options 1 and
 *    8 as they are at that moment.  The name only makes the location's
 *    local_path (local directory + name, joined without a '/' in between),
 *    which the library itself never uses: the location's index URL, payload
 *    URLs and local files are those of options 1 and 8, the name changes
 *    none of them.  For sub-trees the host sets options 1 and 8 to the
 *    sub-tree's URL and directory before each option 5.  Without option 8
 *    (or 1) set, the location's check answers UPD_NOTHING_TO_DO.  A null
 *    name adds nothing.
 * 6, 7  uint32_t, stored as given.  UpdCheck sets the check time and UpdLoop
 *    the run time after a completed pass; UpdRun sets neither.  UpdGet reads
 *    them back (hosts keep them across restarts).
 * 8  Copied as given (null clears it).  It should end with "/": local_path
 *    is joined without one; file names are joined with one '/' added when
 *    missing.  The directory must exist (a check answers UPD_FILE_OPEN
 *    otherwise); the directories inside it are made as needed.
 * 9  Called for the payload downloads of UpdRun, never for the index; its
 *    context is an UpdProgressInfo.
 */

#define UPD_OPT_REMOTE_BASE 1     /* const char *: base URL; "/" appended when missing */
#define UPD_OPT_PROXY 2           /* const char *: "[[domain\\]user[:password]@]host[:port]" or null */
#define UPD_OPT_LOCATION 5        /* const char *: add a location */
#define UPD_OPT_LAST_CHECK_TIME 6 /* uint32_t: time of the last check */
#define UPD_OPT_LAST_RUN_TIME 7   /* uint32_t: time of the last completed pass */
#define UPD_OPT_LOCAL_DIR 8       /* const char *: local directory, ending with "/" */
#define UPD_OPT_PROGRESS 9        /* DownloadCallBack or null */

/*
 * Extensions, numbered apart from the options above; UpdGet reads them back.
 *
 * 101  The largest index a check downloads, in bytes; 0 means no limit.
 *      Default UPD_INDEX_LIMIT_DEFAULT (64 MiB), far above any real index
 *      (about 300 bytes per file).  An index past it ends the check with
 *      UPD_FETCH_TOO_LARGE, and what was downloaded of it is removed.
 * 102, 103  The low-speed limit of every download of the session: a
 *      transfer that moves fewer than 102 bytes in 103 seconds ends with
 *      UPD_FETCH_RECEIVE, as one that stays silent for the idle limit does.
 *      Defaults 1024 bytes in 60 seconds; 103 set to 0 turns it off.
 */
#define UPD_OPT_INDEX_LIMIT 101     /* uint32_t: bytes, 0 for no limit */
#define UPD_OPT_LOW_SPEED_LIMIT 102 /* uint32_t: bytes */
#define UPD_OPT_LOW_SPEED_TIME 103  /* uint32_t: seconds, 0 for no limit */
#define UPD_INDEX_LIMIT_DEFAULT 67108864u

/*
 * Signed releases (see the README, "Signed releases").
 *
 * 104  Adds a trusted public key: the text of a minisign public key file
 *      (comment line and key line) or its key line alone, copied.  Null
 *      forgets every key.  With at least one key (or a key that could not
 *      be read) a check first downloads remote_base + "versions.release"
 *      and "versions.release.minisig", and accepts the location's index and
 *      files only as that release, signed by one of the keys, names them;
 *      a run installs only files of the release accepted by the location's
 *      last check.  A key that cannot be read is never dropped without a
 *      word: the session then answers UPD_BAD_TRUSTED_KEY to every check
 *      and run until 104 is given null, without a request and without
 *      moving the check time.  UpdGet(104) gives the number of keys held
 *      (an unreadable text is not counted; one over 4096 bytes is no key).
 * 105  uint32_t: the serial of the release last accepted for the location
 *      that option 5 added last (UpdSetReleaseSerial for any location);
 *      nothing without a location.  A check refuses a release with a lower
 *      serial and, after accepting one, moves the serial up to it; UpdGet
 *      reads it back, so a host keeps it across restarts as it keeps the
 *      check times.  0 until set or accepted; UpdGet answers 0 without a
 *      location.
 */
#define UPD_OPT_TRUSTED_KEY 104    /* const char *: minisign public key text, or null */
#define UPD_OPT_RELEASE_SERIAL 105 /* uint32_t: accepted serial of the last location */

/*
 * HTTPS and redirects (download.h, UPD_TAG_CA and UPD_TAG_FOLLOW_REDIRECTS).
 * The remote base may be an "https://" URL, with a bracketed IPv6 host or
 * not; so may the proxy's host ("[::1]:3128").
 *
 * 106  The CA certificates trusted for https:// downloads instead of the
 *      system's store: a PEM file or a hashed directory, copied.  Null or ""
 *      goes back to the system's store.  One that cannot be used makes every
 *      download answer UPD_FETCH_TLS_CA.  UpdGet(106) answers 1 while a path
 *      is set, else 0.
 * 107  uint32_t: nonzero follows redirects (301, 302, 303, 307, 308) on
 *      every download of the session, at most 5 in a row; 0, the default,
 *      leaves a redirect a status failure (UPD_FETCH_STATUS).
 */
#define UPD_OPT_CA 106               /* const char *: CA file or directory, or null */
#define UPD_OPT_FOLLOW_REDIRECTS 107 /* uint32_t: 0 or 1 */

/*
 * Extension: the origin server's credentials, sent on every index and
 * payload download of the session, directly or through the proxy (whose
 * own credentials stay those of UPD_OPT_PROXY and go only to it; these go
 * only to the server, as UPD_TAG_ORIGIN_* of download.h).  Without a domain
 * Basic goes with each first request; with one (even "" as in "\\user")
 * only in answer to the server's 401, Basic preferred to NTLM.  Over a
 * followed redirect they go only to the scheme, host and port of the URL
 * first asked for.  Without them a 401 answers UPD_FETCH_AUTH, as before.
 *
 * 108  "[domain\\]user", copied and split at the first backslash; null or
 *      "" forgets the user and domain.
 * 109  the password, copied; null or "" for none.  Its copy is cleared
 *      when it is replaced and at UpdUninit.
 * UpdGet answers 1 (value 1) while the user (108) or the password (109)
 * is set, else 0 with nothing stored; the values are never given back.
 */
#define UPD_OPT_ORIGIN_USER 108     /* const char *: "[domain\\]user" or null */
#define UPD_OPT_ORIGIN_PASSWORD 109 /* const char *: password or null */

/*
 * Extension: speed.  Without these options every check and run works on
 * the caller's thread alone, one connection per download, as before.
 *
 * 110  uint32_t: the threads that hash the listed files of a check.  0
 *      and 1 mean the caller's thread alone (the default); more starts a
 *      bounded pool for the call, joined before it returns; the lists are
 *      exactly those one thread would make.  Values above
 *      UPD_HASH_THREADS_MAX are taken as it.  (A run with 112 above 1
 *      verifies its staged files on its own threads.)
 * 111  uint32_t: nonzero keeps connections alive between the downloads of
 *      the session (the default 0 opens one connection per download).  A
 *      connection is reused for the next index or payload of the same
 *      server, through the same proxy, when the previous response was
 *      whole and the peer did not ask to close it; a reused connection
 *      that the peer has closed meanwhile is retried once on a new one.
 *      One authenticated with NTLM serves only the same credentials.  Idle
 *      connections are closed when the option is set to 0 and at
 *      UpdUninit.
 * 112  uint32_t: the payloads a run fetches at once, each over a
 *      connection of its own (1, the default, and 0: one after another).
 *      The commit step is unchanged: nothing is installed until every file
 *      is verified, and a failure stops the run and removes what was
 *      staged.  The failure of the earliest listed file that failed is the
 *      answer (transfers of files listed after it are cancelled), and
 *      UpdDlGetReport and UpdDlGetInfo on the calling thread describe its
 *      download; deletions ('-') are carried out only once every fetch
 *      was staged, so a failed run deletes nothing.  With more than one,
 *      the progress callback is called from the run's threads, one call
 *      at a time, each with its own file's UpdProgressInfo.  Values above
 *      UPD_PARALLEL_MAX are taken as it.
 * UpdGet reads back the value in effect (1 for 0).
 */
#define UPD_OPT_HASH_THREADS 110 /* uint32_t: hashing threads, 1 (default) to UPD_HASH_THREADS_MAX */
#define UPD_OPT_KEEP_ALIVE 111   /* uint32_t: 0 (default) or 1 */
#define UPD_OPT_PARALLEL 112     /* uint32_t: payloads at once, 1 (default) to UPD_PARALLEL_MAX */
#define UPD_HASH_THREADS_MAX 64u
#define UPD_PARALLEL_MAX 32u

/* ---- Records ---------------------------------------------------------- */

/* One file that a check listed or the host added with VerAddFile.  name is
 * relative to the location's local directory ('/' separators); size is the
 * index line's size field, a decimal number read as 64 bits (high the upper
 * 32, so high is not 0 for a file of 4 GiB or more; a number past 2^64 - 1
 * is read as 2^64 - 1); action is '+' (install or replace), '0' (replace
 * only an existing file) or '-' (delete): UpdRun deletes for '-' and fetches
 * for any other; digest is 32 lowercase hexadecimal digits and a NUL. */
typedef struct VerFileEntry {
    char *name;
    SysSize64 size;
    char action;
    char digest[33];
    struct VerFileEntry *next;
} VerFileEntry;

/* One tree to keep in step: local_dir and remote_base are the copies of
 * options 8 and 1 that check and run use; local_path (local_dir + name) is
 * for the host only.  files (file_count entries) is replaced by each check
 * whose index download succeeds, and kept by UpdRun. */
typedef struct VerLocation {
    char *local_dir;
    char *local_path;
    char *remote_base;
    int32_t file_count;
    VerFileEntry *files;
    struct VerLocation *next;
} VerLocation;

/* The session.  proxy_host is "host:port"; after a proxy string is parsed
 * the other proxy fields are "" when absent, never null, so a session never
 * sends Basic credentials before the proxy asks. */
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

/* The context handed to the progress callback of a payload download: the
 * payload's URL and the installed name of its file (not the NAME.gzip being
 * written).  Both borrowed, valid only during the call. */
typedef struct UpdProgressInfo {
    char *remote_url;
    char *local_file;
} UpdProgressInfo;

UPD_EXTERN_C_BEGIN

/* ---- Sessions and locations ------------------------------------------ */

/* A new session without options or locations, every time 0; null when out
 * of memory.  Released with UpdUninit. */
UPD_EXPORT UpdSession *UpdInit(void);
/* Releases the session, its strings and every location with its entries;
 * null is ignored.  The host-name cache stays (resolv_uninit). */
UPD_EXPORT void UpdUninit(UpdSession *session);
/* Sets one option (UPD_OPT_*, above) with an argument of its type; always
 * answers 1, also for a null session or an unknown option. */
UPD_EXPORT int UpdSet(UpdSession *session, uint32_t option, ...);
/* Options 6 and 7 (and the extensions 101 to 103): stores the value in
 * *value and answers 1; 0 for any other option, a null session or a null
 * value. */
UPD_EXPORT int UpdGet(UpdSession *session, uint32_t option, uint32_t *value);
/* Parses "[[domain\]user[:password]@]host[:port]" into the proxy fields of
 * the session, releasing the previous values.  The last '@' ends the
 * credentials (a host name holds none, so a password or user name may hold
 * any number of them: "alice:s3cr@t@gate"); before it, the first '\' ends
 * the domain and the next ':' the user.  A host without a port gets ":3128";
 * absent parts become "".  Answers 0, or -1 with nothing changed for a null
 * session or proxy.  A field that cannot be allocated stays null. */
UPD_EXPORT int UpdParseProxyString(UpdSession *session, const char *proxy);
/* Copies at most length bytes of source and a terminating zero: the
 * destination must hold length + 1 bytes.  Then drops one final '\' or '/'
 * and turns every '\' into '/'.  A null source gives ""; a null destination
 * or a negative length does nothing. */
UPD_EXPORT void UpdTranslate(const char *source, char *destination, int length);
/* A new empty location, for a host that checks one of its own with
 * UpdCheckVer (its strings then come from IN_strdup_alloc); null when out of
 * memory. */
UPD_EXPORT VerLocation *VerInit(void);
/* Releases the location's strings, its entries and the record; null is
 * ignored.  Never for a location on a session's list: UpdUninit releases
 * those, and the list is not unlinked. */
UPD_EXPORT void VerUninit(VerLocation *location);

/* ---- Checks ------------------------------------------------------------ */

/* Downloads the location's index (remote_base + "versions.dat", without
 * the progress callback) into its local directory and rebuilds its list:
 * '+' lists a file whose local copy has no digest or another one, '0' one
 * that exists with another digest, '-' one that exists.  A leftover
 * NAME.kivpnd stands in for NAME.  Lines that do not parse, other actions and names that
 * could reach outside the local directory are skipped; digests compare
 * exactly (lowercase).  Skipped too, as a run could never install them:
 * names whose last component is over 248 bytes or whose local path is over
 * 4088 bytes (NAME.updpnd would not fit), and versions.dat and .updwork at
 * the top of the local directory (the engine's own).  Each name counts once:
 * a later line for a name that an earlier usable line named is skipped,
 * whether that one was listed or not.  The session gives the proxy and the
 * index limit (UPD_OPT_INDEX_LIMIT); it may be null (default limit).
 * While it works the check holds a lock on the local directory: another
 * check or run there at that time (any session, any process) makes it
 * answer UPD_BUSY at once with nothing changed.
 * Answers UPD_OK when the list holds entries; UPD_NOTHING_TO_DO when it is
 * empty, the index is empty or unreadable, the location lacks remote_base or
 * local_dir, or memory runs out (the list is then empty, never partial); or
 * the code of a failed download (e.g. UPD_FETCH_STATUS for a missing index,
 * UPD_FILE_OPEN for a local directory that does not exist), which leaves the
 * previous list in place; so do UPD_BUSY and UPD_FETCH_TOO_LARGE (an index
 * past the limit, of which nothing is kept).  Does not set last_check_time. */
UPD_EXPORT int UpdCheckVer(UpdSession *session, VerLocation *location);
/* UpdCheckVer for every location in order, then last_check_time = now
 * (also when a location answered UPD_BUSY).
 * Answers UPD_OK when any location listed work (failures of the others are
 * not reported), else the answer of the last location; without locations
 * UPD_OK, although nothing is listed.  UPD_NOTHING_TO_DO for a null
 * session. */
UPD_EXPORT int UpdCheck(UpdSession *session);
/* Appends an entry (name and digest copied) to the location's list and
 * answers 1; 0 for a null location, name or digest, a digest over 32
 * characters, or exhausted memory.  The name is checked by UpdRun, which
 * refuses one that could reach outside the local directory. */
UPD_EXPORT int VerAddFile(VerLocation *location, const char *name, SysSize64 size, char action, const char *digest);
/* MD5 of the regular file at path (links followed) as 32 lowercase digits
 * and a NUL; answers 1.  0, digest untouched, for null arguments, a missing
 * or not regular file, an empty file (no digest) or a read error. */
UPD_EXPORT int VerDoMd5File(const char *path, char digest[33]);
/* 16 bytes as 32 lowercase hexadecimal digits and a NUL; nothing for null. */
UPD_EXPORT void md5_hex(const unsigned char digest[16], char text[33]);
/* MD5 of length bytes at data (null data: none) into text as md5_hex writes
 * it; "" when the digest cannot be computed; nothing for a null text. */
UPD_EXPORT void do_md5_string(const void *data, uint32_t length, char text[33]);

/* ---- Runs and the loop ------------------------------------------------- */

/* Works through every listed entry of every location in order, stopping at
 * the first failure.  '-' removes the local file at once: a removal is not
 * undone when a later entry fails.  Any other action downloads remote_base +
 * "kiv/" + name + ".gzip" into NAME.gzip (progress callback, option 9; the
 * download may be at most the listed size + size/64 + 65536 bytes),
 * unpacks it into NAME.updpnd (never past the listed size), checks its
 * digest against the entry and gives it the replaced file's owner, group
 * and permission bits; missing directories are made, a directory that is a
 * symbolic link is never followed.  Work files are made new, never over an
 * existing file: when NAME.gzip or NAME.updpnd exists or is the name of an
 * entry of the run, NAME~1.gzip ... NAME~99.gzip (the same for .updpnd) is
 * used; their names are kept in the record ".updwork" of the local
 * directory until the run is done, so that a later check or run removes
 * what a killed one left.  Only when every file is staged are they flushed
 * to disk and renamed into place, each only if it is still the very file
 * that was verified; after a failure every staged file is removed and
 * nothing is replaced.  From before the first file is touched until the
 * commit is done the run holds a lock on the local directory of each
 * location with entries.  The lists stay: a second run without a check
 * fetches them again.
 * Answers UPD_OK (also with nothing listed, which takes no lock);
 * UPD_NOTHING_TO_DO for a null session, exhausted memory, a location without
 * remote_base or an entry with an unsafe name; UPD_BAD_DIGEST for a missing
 * or wrong digest, a damaged payload or one that unpacks past its listed
 * size; UPD_FILE_OPEN; UPD_FETCH_WRITE when a staged file cannot be written
 * or flushed to disk; UPD_BUSY, at once and with nothing changed, when
 * another check or run holds one of the local directories; or the code of
 * a failed download (UPD_FETCH_TOO_LARGE for a payload past its bound).
 * UPD_FILE_TOO_LARGE, before anything is fetched or removed, when a build
 * with 32-bit file offsets (32-bit x86) is given an entry to fetch whose
 * size (the signed one with trusted keys) is 2 GiB or more.
 * Does not set last_run_time.
 * With trusted keys (option 104) a run is signed: UPD_BAD_TRUSTED_KEY at
 * once, before any lock; UPD_RELEASE_NOT_LISTED, before anything is fetched
 * or removed, when the release that the location's last check accepted
 * does not name every entry to fetch (host entries included).  The signed
 * size takes the place of the listed one in the download and unpacking
 * bounds; after the MD5, the file's size and SHA-256 must be the
 * release's, else UPD_PAYLOAD_MISMATCH (also for unpacking past the signed
 * size).  Files get the signed permission bits (never set-id), owner and
 * group carried over as without keys.  Removals ('-') wait for the commit
 * step, and a refused run also removes the directories it made: a refusal
 * leaves the local tree as it was. */
UPD_EXPORT int UpdRun(UpdSession *session);
/* The update code of a download code: 1 to 16 plus 3, except 9, which stays;
 * 0 and numbers over 16 unchanged.  UPD_DL_X becomes UPD_FETCH_X. */
UPD_EXPORT int transform_retcode(uint32_t download_code);
/* One step of periodic updating, for the host's timer.  While no more than
 * check_interval seconds have passed since last_check_time, answers UPD_OK
 * and does nothing (a clock that went back makes a check due).  Otherwise
 * UpdCheck (which moves last_check_time, so a failed check is tried again
 * only after the interval) and, when it answers UPD_OK, UpdRun, after whose
 * success last_run_time = now.  Answers UPD_OK (nothing due, or a pass
 * completed: compare last_run_time to tell), UPD_NOTHING_TO_DO, or the
 * failure of the check or the run.  UPD_NOTHING_TO_DO for a null session. */
UPD_EXPORT int UpdLoop(UpdSession *session);

/* Extension: the meaning of an update result code as a short English text
 * without a final period, for messages and logs ("success", "a downloaded
 * file failed verification (...)", ...).  A number that is no update code gives
 * "unknown result code".  The text is static: never freed, never changed,
 * safe from any thread. */
UPD_EXPORT const char *UpdStrError(int code);

/* ---- Signed releases (extension) ---------------------------------------- */

/* What UpdGetRelease reads of a location. */
#define UPD_INFO_SERIAL 1       /* serial of the accepted release (UPD_OPT_RELEASE_SERIAL) */
#define UPD_INFO_EXPIRES 2      /* expiry of the accepted release: seconds since the epoch, 0 none */
#define UPD_INFO_SEEN_SERIAL 3  /* serial of the last release whose signature verified, accepted or not */
#define UPD_INFO_SEEN_EXPIRES 4 /* its expiry, seconds since the epoch; 0 none */

/* Extension: one value (UPD_INFO_*) of the releases that the location's
 * checks have read, into *value; answers 1, or 0 for a null location or
 * value or an unknown what.  A location that no check has read gives 0 for
 * all but the serial given back with UpdSetReleaseSerial.  The SEEN values
 * let a host say why a check refused: "expired since", "serial N < M". */
UPD_EXPORT int UpdGetRelease(const VerLocation *location, int what, int64_t *value);
/* Extension: gives back the serial of the release that the location last
 * accepted (kept by the host across restarts); answers 1, or 0 for a null
 * location or when memory runs out. */
UPD_EXPORT int UpdSetReleaseSerial(VerLocation *location, uint32_t serial);

UPD_EXTERN_C_END

#endif
