/*
 * libupd - HTTP download client.
 *
 * httpgetfile fetches one URL over HTTP/1.1 into one local file, directly
 * or through a proxy, answering Basic and NTLM challenges over the same
 * connection, and answers a download result code (UPD_DL_*).  Arguments
 * come as tag/value pairs closed by the tag 0.  The call blocks the calling
 * thread; the progress callback runs on that thread inside the call.
 *
 * Rules:
 *  - Memory: httpgetfile copies its strings for the call; it hands out
 *    nothing to free.  The host-name cache owns its entries.
 *  - Errors: download result codes (UPD_DL_*), whose numbers differ from the
 *    update codes of update.h for the same failure (transform_retcode).
 *  - Threads: separate calls may run on separate threads.  The host-name
 *    cache is the one piece of state they share; only zq_gethostbyname and
 *    resolv_uninit lock it.  Call resolv_uninit once, when the process has
 *    finished with the library and no transfer runs.
 *  - The target file is opened when the transfer starts, before anything is
 *    sent: without UPD_TAG_RESUME it is created (0600 less the umask) or
 *    emptied, so a failed transfer leaves it empty or partial.  With
 *    UPD_TAG_RESUME an existing target stays exactly as it is until the
 *    server answers (see RESUME below).  Download into a work name and
 *    rename it when the call answers UPD_DL_OK.
 *  - Redirections are not followed unless asked for (a 301 is otherwise
 *    UPD_DL_STATUS); https:// and IPv6 are extensions (see the tags).  Interim responses (1xx but 101) before the response
 *    are skipped, at most 8 (then UPD_DL_RECEIVE).  A Transfer-Encoding
 *    whose last coding is not chunked makes the body run to the close,
 *    whatever Content-Length says.  60 seconds without progress end any
 *    step; so does a response slower than the low-speed limit below.
 *  - Large files: lengths and offsets are 64 bits wide inside, so on x86_64
 *    files of 2 GiB and more are fetched and resumed whole (a Content-Length
 *    or Content-Range number of up to 18 digits; a chunk of the chunked
 *    coding at most 2^31 - 1 bytes).  The int members of the records below
 *    and the callback's counts hold such values clamped to INT_MAX.  Where
 *    the library keeps 32-bit file offsets (32-bit x86) a file that would
 *    pass 2^31 - 1 bytes is refused with UPD_DL_FILE_TOO_LARGE.
 */
#ifndef UPD_DOWNLOAD_H
#define UPD_DOWNLOAD_H

#include <stdint.h>
#include <netdb.h>
#include <pthread.h>

#include "upd/export.h"
#include "upd/platform.h"

/* ---- Download result codes ------------------------------------------- */

/* The answers of httpgetfile and of the CDownloadManager steps. */
#define UPD_DL_OK 0            /* the transfer is complete */
#define UPD_DL_BAD_TAG 1       /* an unknown tag in the list */
#define UPD_DL_NO_URL 2        /* the list is empty, or the URL is absent or empty */
#define UPD_DL_NO_LOCAL_FILE 3 /* the local file is absent */
#define UPD_DL_UNUSED_4 4      /* not raised */
#define UPD_DL_BAD_URL 5       /* the URL (or the request built from it) cannot be used */
#define UPD_DL_RESOLVE 6       /* host name of server or proxy cannot be resolved */
#define UPD_DL_CONNECT 7       /* the connection cannot be made */
#define UPD_DL_SEND 8          /* sending the request failed */
#define UPD_DL_UNUSED_9 9      /* not raised */
/* receiving failed, the response cannot be read, the body ended early (also
 * a 206 whose range ends before the total it names), the peer was silent
 * for the idle limit or slower than the low-speed limit, more than 8 interim
 * responses came, or httpgetfile ran out of memory */
#define UPD_DL_RECEIVE 10
#define UPD_DL_FILE_NOT_OPEN 11 /* the target file is not open */
#define UPD_DL_WRITE 12         /* writing the target file failed */
#define UPD_DL_AUTH 13          /* authentication failed */
/* response status none of 200, 206, 401 and 407 (101 included), or a 206
 * that does not continue the file where a resume cuts it */
#define UPD_DL_STATUS 14
#define UPD_DL_UNUSED_15 15 /* not raised */
#define UPD_DL_CANCELLED 16 /* cancelled through the progress callback */
/* Extensions.  Their numbers are those of the update codes that they
 * convert to, which transform_retcode passes through unchanged; 17 to 20
 * are never answered. */
#define UPD_DL_UNUSED_17 17 /* not raised */
#define UPD_DL_UNUSED_18 18 /* not raised */
#define UPD_DL_UNUSED_19 19 /* not raised */
#define UPD_DL_UNUSED_20 20 /* not raised */
/* the body would make the target larger than UPD_TAG_MAX_SIZE allows */
#define UPD_DL_TOO_LARGE 21
/* 22 to 31 are the update family's codes of signed releases (update.h),
 * which no download answers. */
/* Extensions: HTTPS and redirects. */
/* the server's certificate is not trusted: no chain to a trusted CA,
 * self-signed, expired or not yet valid (UpdDlGetReport names the reason) */
#define UPD_DL_TLS_UNTRUSTED 32
/* the server's certificate is not for the host name (or address) of the URL */
#define UPD_DL_TLS_NAME 33
/* the TLS handshake failed: no common protocol version, a peer that does not
 * speak TLS, closes during the handshake or does not finish it within the
 * idle limit */
#define UPD_DL_TLS_HANDSHAKE 34
/* the CA file or directory of UPD_TAG_CA cannot be used: missing, unreadable
 * or without a certificate; nothing was sent */
#define UPD_DL_TLS_CA 35
/* more than 5 redirects in a row (UPD_TAG_FOLLOW_REDIRECTS) */
#define UPD_DL_TOO_MANY_REDIRECTS 36
/* a redirect that is not followed: from https to http, or a Location that
 * is missing, cannot be used, names another scheme or carries user info */
#define UPD_DL_REDIRECT_REFUSED 37
/* Extension: the file would pass the largest size this build of the library
 * can write.  Only where the library keeps 32-bit file offsets (32-bit x86:
 * 2^31 - 1 bytes); never answered on x86_64.  A response whose end (the
 * part a resume keeps plus its Content-Length, or the end or total of a
 * 206's Content-Range) passes it is refused right after its header, before
 * any body byte is written (a resumed target stays as it was); a body
 * without a length is written up to the limit and ended there. */
#define UPD_DL_FILE_TOO_LARGE 38

/* ---- Tags of httpgetfile ---------------------------------------------- */
/*
 * A tag given twice counts with its last value.  The list must end with
 * UPD_TAG_END: the call reads arguments until it finds one.
 *
 * URL   "http://host[:port]/path": the port 1 to 65535 (80 when none), a
 *       path required, no byte below 0x21 or 0x7f.  A host that begins with
 *       a letter is looked up through the host-name cache; any other must be
 *       a numeric IPv4 address, or a bracketed IPv6 one.  "https://" too
 *       (port 443 when none; see the extensions below).
 * LOCAL The directory must exist.
 * PROXY "host[:port]": a host without a port means port 2121 (unlike a proxy
 *       string of update.h, where it means 3128).  A host over 99 bytes or a
 *       port outside 1 to 65535 answers UPD_DL_BAD_URL.  Proxy names are
 *       looked up anew for every transfer, not through the cache.  The host
 *       may be a bracketed IPv6 address, "[::1]:3128" ("[::1]" alone means
 *       port 2121).
 * USER, PASSWORD, DOMAIN  One set of credentials.  Without a proxy they
 *       answer the server; through a proxy they are the proxy's and answer
 *       only its 407.  With a user and a password but no DOMAIN tag, Basic
 *       credentials go with the first request (to the proxy when there is
 *       one); with a DOMAIN tag, even "", only in answer to a challenge,
 *       Basic preferred to NTLM.  Through a proxy a server's 401 is refused
 *       (UPD_DL_AUTH) whatever scheme it offers, and no Authorization line
 *       (not even an NTLM negotiate message) ever goes to the server: an
 *       NTLM answer to a challenge of the server's choosing would let it
 *       recover the password offline.  Only the server's own credentials
 *       (the ORIGIN tags below) answer it then.
 * RESUME The Range asks for an existing target less its last 8096 bytes
 *       (from 0 for a shorter one), which are fetched again.  The file is
 *       cut there only when a 206 arrives that continues it there; a 200
 *       (the server ignored the Range) empties it when its body starts.
 *       Any failure before either leaves the file exactly as it was: no
 *       connection, another status, a 206 that does not continue it
 *       (UPD_DL_STATUS), a body larger than MAX_SIZE allows.  A 206 whose
 *       range ends before the total it names answers UPD_DL_RECEIVE, what
 *       arrived kept; a total of "*" sets no such bound.
 */

#define UPD_TAG_END 0      /* closes the list */
#define UPD_TAG_URL 1      /* const char *: "http://host[:port]/path" */
#define UPD_TAG_LOCAL 2    /* const char *: path of the target file */
#define UPD_TAG_PROXY 3    /* const char *: "host[:port]"; empty means no proxy */
#define UPD_TAG_USER 4     /* const char * */
#define UPD_TAG_PASSWORD 5 /* const char * */
#define UPD_TAG_DOMAIN 6   /* const char *: NTLM domain */
#define UPD_TAG_CALLBACK 7 /* DownloadCallBack */
#define UPD_TAG_CONTEXT 8  /* void *: first argument of the callback */
#define UPD_TAG_RESUME 9   /* no value: continue a partly downloaded file */

/*
 * Extensions, numbered apart from the tags above.
 *
 * MAX_SIZE  The largest the target may grow (the part kept by a resume and
 *       the body together), in bytes; 0, the default, means no limit.  A
 *       response whose Content-Length, or a 206 whose range or total, shows
 *       that it would pass it is refused before its body is written (a
 *       resumed target then stays as it was); a chunked or close-delimited
 *       body is written up to the limit and ended as soon as it passes it.
 *       Both answer UPD_DL_TOO_LARGE.  The value is a uint64_t: cast
 *       constants, (uint64_t)1 << 30.  Bodies of challenges are not written
 *       and not bounded by it.
 * LOW_SPEED_LIMIT, LOW_SPEED_TIME  Each response (its header and its body)
 *       is measured in windows of LOW_SPEED_TIME seconds, one after the
 *       other from the moment it is awaited; a window that moves fewer than
 *       LOW_SPEED_LIMIT bytes ends the transfer with UPD_DL_RECEIVE, as a
 *       peer silent for the idle limit does, keeping what arrived.  Defaults
 *       1024 bytes and 60 seconds; a time of 0 turns it off.  A response
 *       that ends within its first window is never cut by it.
 */
#define UPD_TAG_MAX_SIZE 101        /* uint64_t: bytes, 0 for no limit */
#define UPD_TAG_LOW_SPEED_LIMIT 102 /* int: bytes */
#define UPD_TAG_LOW_SPEED_TIME 103  /* int: seconds, 0 for no limit */

/*
 * Extensions: HTTPS and redirects.
 *
 * An "https://host[:port]/path" URL (port 443 when none) is fetched over TLS
 * 1.2 or 1.3 (OpenSSL).  The server's certificate chain must lead to a
 * trusted CA and the certificate must name the URL's host (or its address,
 * for an address literal); the name is sent in the handshake (SNI) unless
 * the host is an address.  Nothing turns this checking off.  Through a proxy
 * the transfer first asks it for a tunnel ("CONNECT host:port"), answering
 * its 407 challenges as for a plain transfer, and then speaks TLS to the
 * server inside it; neither the path nor any credentials go to the proxy in
 * the clear, and a 407 from inside the tunnel is refused (UPD_DL_AUTH).  A
 * connection that ends without the TLS close alert before the body is
 * complete answers UPD_DL_RECEIVE.
 *
 * CA    The CA certificates that are trusted, instead of the system's store
 *       (/etc/ssl/certs, Debian's ca-certificates): a file of PEM
 *       certificates, or a directory of them hashed as by "openssl rehash".
 *       Null or "" means the system's store.  One that cannot be used
 *       answers UPD_DL_TLS_CA before anything is sent.
 * FOLLOW_REDIRECTS  Nonzero follows the redirects 301, 302, 303, 307 and
 *       308, each on a new connection, at most 5 in a row (then
 *       UPD_DL_TOO_MANY_REDIRECTS).  A relative Location is resolved
 *       against the URL asked for (RFC 3986), its fragment dropped.  A
 *       redirect from https to http, or to a Location that is empty, longer
 *       than 2048 bytes, carries user info or names another scheme, answers
 *       UPD_DL_REDIRECT_REFUSED.  A proxy's own answer to a tunnel request
 *       is never followed.
 *       Without a proxy, USER, PASSWORD and DOMAIN go only to the scheme,
 *       host and port of the first URL (not again once a hop has left
 *       them), and so do the ORIGIN tags with or without a proxy; a proxy
 *       and its credentials serve every hop; so do RESUME, MAX_SIZE, the
 *       low-speed limit and CA.
 *       Without this tag a redirect answers UPD_DL_STATUS.
 *
 * IPv6  A URL's host (and a proxy's) may be a bracketed IPv6 address,
 *       "http://[::1]:8080/x".  A name is first looked up through the
 *       host-name cache (its first IPv4 address); when that gives none or
 *       that address does not connect, every address the system resolver
 *       (getaddrinfo) answers is tried in its order.
 */
#define UPD_TAG_CA 104               /* const char *: CA file or directory, null for the system's */
#define UPD_TAG_FOLLOW_REDIRECTS 105 /* int: nonzero follows redirects */

/*
 * Extension: the origin server's credentials when a proxy is used.
 *
 * 106-108  With UPD_TAG_PROXY, USER, PASSWORD and DOMAIN are the proxy's;
 *          ORIGIN_USER, ORIGIN_PASSWORD and ORIGIN_DOMAIN are the server's,
 *          by the same rules as USER, PASSWORD and DOMAIN without a proxy:
 *          with a user and a password but no ORIGIN_DOMAIN, Basic goes to
 *          the server with the first request; with ORIGIN_DOMAIN, even "",
 *          only in answer to its 401, Basic preferred to NTLM.  Each party
 *          gets only its own: through a forwarding proxy a request carries
 *          Proxy-Authorization from the proxy's and Authorization from the
 *          server's; a CONNECT request carries only Proxy-Authorization and
 *          the requests inside the tunnel only Authorization.  Once an NTLM
 *          proxy has accepted its handshake on the connection, the requests
 *          that answer the server's challenge there carry no
 *          Proxy-Authorization.  Without a proxy the ORIGIN tags take the
 *          place of USER, PASSWORD and DOMAIN when any of the three is
 *          given.  Null or absent: none (a server's 401 through a proxy then
 *          answers UPD_DL_AUTH, as before).  The copies of both passwords
 *          are cleared when the call ends.
 */
#define UPD_TAG_ORIGIN_USER 106     /* const char * */
#define UPD_TAG_ORIGIN_PASSWORD 107 /* const char * */
#define UPD_TAG_ORIGIN_DOMAIN 108   /* const char *: NTLM domain of the origin */

/*
 * Progress callback: context (tag 8), bytes done, bytes in total (-1 until
 * the request is sent, 0 while waiting for the header and, for a body
 * without a length, until it ends), a float that is always 20.1, and the
 * transfer's cancel flag.  Once a 206 continues a resumed file both counts
 * include the part kept.  Both are ints: from 2^31 - 1 bytes (2 GiB) on they
 * stay at INT_MAX, never wrapping to a negative value, so a host that needs
 * the exact size of a large file takes it from the file itself.  Called at
 * least once a second while the transfer waits and after every receive.
 * Storing a non-zero value through the flag asks the transfer to stop; it
 * then ends within about a second with UPD_DL_CANCELLED, the partial file
 * left in place.  The answer is not used.
 */
typedef int (*DownloadCallBack)(void *context, int done, int total, float unused, int *cancel);

/* ---- Host-name cache ------------------------------------------------- */
/*
 * Server names (never proxy names) are looked up through a process-wide
 * list of at most 20 answers, each kept an hour (the oldest goes first), with
 * the first address and the first alias of each.  Hosts do not need these
 * functions; they are exported for those that share the cache.
 */

/* One cached answer: the name looked up and a private copy of the answer
 * (heap blocks released by resolv_free_item); added is its time stamp. */
typedef struct resolv_item {
    char *name;
    struct hostent hent;
    uint32_t added;
    struct resolv_item *next;
    struct resolv_item *prev;
} resolv_item;

/* The list, newest first.  mutex guards head and count; it is set up by the
 * first look-up (initialized then 1) and destroyed by resolv_uninit. */
typedef struct resolv_cache {
    unsigned char initialized;
    resolv_item *head;
    int count;
    pthread_mutex_t mutex;
} resolv_cache;

UPD_EXTERN_C_BEGIN

/* One transfer, tags and values as above.  Answers UPD_DL_OK when the
 * status was 200 or 206 and the whole body is written (a body without a
 * length ends when the server closes); UPD_DL_NO_URL for a list that starts
 * with UPD_TAG_END; UPD_DL_RECEIVE also when memory runs out; else the code
 * of the failure, each named above.  The target stays whatever the result
 * (see the rules at the top). */
UPD_EXPORT int httpgetfile(int tag, ...);
/* Extension: the meaning of a download result code as a short English text
 * without a final period.  A number that is no download code gives
 * "unknown result code".  The text is static: never freed, never changed,
 * safe from any thread. */
UPD_EXPORT const char *UpdDlStrError(int code);

/* Extension: what the last httpgetfile call on the calling thread ended on,
 * for messages such as "server answered 404 for URL".  The downloads of an
 * update session are httpgetfile calls on the thread that runs it, so the
 * report after a failed UpdCheck or UpdRun is that of the download that
 * failed. */
typedef struct UpdDlReport {
    int code;        /* the answer of the call (UPD_DL_*) */
    int status;      /* status of the last response read, 0 when none was */
    int from_proxy;  /* 1 when that response was the proxy's own (CONNECT) */
    int redirects;   /* redirects followed */
    long tls_verify; /* OpenSSL's X509_V_ERR_* of a refused certificate, else 0 */
    char url[2048];  /* the URL asked for last (after redirects), cut to fit */
} UpdDlReport;
/* Copies the report into *report; all zero when no call ran on the thread.
 * A null report is ignored. */
UPD_EXPORT void UpdDlGetReport(UpdDlReport *report);
/* Extension: more of what the last httpgetfile call on the calling thread
 * ended on; each call forgets what the one before it left.  Answers 1 and
 * stores the value when the call saw it, else 0 (value untouched).  A null
 * value or an unknown item answers 0.
 *   UPD_DL_INFO_RETRY_AFTER  seconds the last response read (the last hop's
 *                            after redirects, or the proxy's own answer to
 *                            a tunnel request) asked to wait with its first
 *                            Retry-After field: delay-seconds, or an
 *                            HTTP-date (IMF-fixdate, RFC 850 or asctime,
 *                            GMT) less the time the response was read;
 *                            clamped to 0 .. 86400, a date already past
 *                            giving 0.  A value that is neither, or longer
 *                            than 64 bytes, answers 0 as none does.
 *   UPD_DL_INFO_ERRNO        the errno of the system call whose failure the
 *                            call answered: connect (UPD_DL_CONNECT, e.g.
 *                            ECONNREFUSED), send (UPD_DL_SEND), receive
 *                            (UPD_DL_RECEIVE, e.g. ECONNRESET), the open of
 *                            the target (UPD_DL_FILE_NOT_OPEN, e.g. ENOENT,
 *                            EACCES, EISDIR), its write (UPD_DL_WRITE, e.g.
 *                            ENOSPC, EFBIG).  Answers 0 for every other
 *                            ending: a status, a time limit, a refused
 *                            certificate, success.  The downloads of an
 *                            update session are such calls too. */
#define UPD_DL_INFO_RETRY_AFTER 1
#define UPD_DL_INFO_ERRNO 2
UPD_EXPORT int UpdDlGetInfo(int what, int64_t *value);
/* IN_free on each of the eight that is not null. */
UPD_EXPORT void FreeMemory(char *a, char *b, char *c, char *d, char *e, char *f, char *g, char *h);

/* The cache itself. */
UPD_EXPORT extern resolv_cache resolv;
/* The one static answer of zq_gethostbyname for a cached name, shared by
 * every thread: name and alias cut to 399 bytes, the address to 40. */
UPD_EXPORT extern struct hostent hent_data;
UPD_EXPORT extern char hent_name[400];
UPD_EXPORT extern char hent_alias[400];
UPD_EXPORT extern char hent_addr[40];
UPD_EXPORT extern char *hent_aliases[2];
UPD_EXPORT extern char *hent_addr_list[2];

/* gethostbyname through the cache: a cached name is copied into hent_data
 * and answered from there; another is asked of the system (under the cache
 * lock) and its answer, when it has an address, added to the cache.  Either
 * answer is shared static storage, valid only until the next look-up in any
 * thread: copy what you need at once.  Null for a null name (h_errno
 * NO_DATA) or a name the system does not know.  Drops expired entries. */
UPD_EXPORT struct hostent *zq_gethostbyname(const char *name);
/* Puts a copy of the answer at the front of the list, dropping the oldest
 * entry beyond 20; an answer without an address is not kept.  Takes no
 * lock: the caller holds resolv.mutex. */
UPD_EXPORT void resolv_add_to_list(const char *name, const struct hostent *answer);
/* Copies an answer into hent_data and its buffers; takes no lock. */
UPD_EXPORT void hostent_to_static(const struct hostent *entry);
/* Releases an item and its copies; it must already be off the list. */
UPD_EXPORT void resolv_free_item(resolv_item *item);
/* Releases every entry and destroys the lock; answers
 * pthread_mutex_destroy's answer (0).  Only while no transfer runs; the next
 * look-up sets the cache up again. */
UPD_EXPORT int resolv_uninit(void);

UPD_EXTERN_C_END

#ifdef __cplusplus

class CAuthenticate;

/*
 * The C++ parts beneath httpgetfile, exported for tests and hosts that drive
 * a transfer step by step; a host normally calls httpgetfile.  Every string
 * they are given is borrowed: it must outlive the object.
 */

/* The local file into which one transfer writes its body. */
class UPD_EXPORT CDownloadedFile {
public:
    /* Opens path emptied (created 0600 less the umask) or, with resume and an
     * existing file, keeps it less its last 8096 bytes (a shorter one is
     * emptied); m_nOffset is then the length kept.  A resumed file is opened
     * to append at its end.  A file that cannot be opened (or cut) leaves
     * m_hFile null: WriteData reports it.  CDownloadManager
     * makes a resumed one only once a 206 continues it (see there). */
    CDownloadedFile(const char *path, int resume);
    /* Closes the file. */
    virtual ~CDownloadedFile();
    /* Writes all length bytes, continuing short writes; m_nOffset grows by
     * what was written.  0, UPD_DL_FILE_NOT_OPEN, or UPD_DL_WRITE (also for a
     * negative length, or null data with a length). */
    int WriteData(const void *data, int length);

    const char *m_sFileName;
    x_fileex_file *m_hFile;
    /* The bytes the file holds, clamped to INT_MAX for a file of 2 GiB or
     * more (the library keeps the whole count). */
    int m_nOffset;
};

/* One transfer of one URL into one local file, over one connection. */
class UPD_EXPORT CDownloadManager {
public:
    /* Arguments as the tags of httpgetfile (null for those not given);
     * reads the proxy text (port 2121 when none) and opens the target file
     * at once, except with resume on an existing file: m_pFile then stays
     * null, and the file untouched, until a 206 that continues it (which
     * makes m_pFile with resume, cutting the file) or a 200 (which makes it
     * without, emptying the file).  The Range asks for what a resumed
     * CDownloadedFile would keep.  Throws std::bad_alloc when memory runs
     * out.  The size and low-speed limits of httpgetfile are set for the
     * calling thread while httpgetfile runs; a manager made directly gets
     * the defaults (no size limit; 1024 bytes in 60 seconds). */
    CDownloadManager(const char *url, const char *local_file, const char *proxy, const char *user, const char *password,
                     const char *domain, void *context, DownloadCallBack callback, int resume);
    /* Closes the connection and the target file. */
    virtual ~CDownloadManager();

    /* The whole exchange, through m_nState: 0 build the request, 1 connect,
     * 2 send, 4 receive, 8 done.  A challenge that is answered goes back to 2
     * on the same connection, at most 8 times (then UPD_DL_AUTH).  Answers
     * the code of the step that failed, or UPD_DL_OK. */
    int DownloadFile();
    /* Builds m_sRequest from the URL, the state of authentication and the
     * resume offset.  0, or UPD_DL_BAD_URL (also for a request over 4096
     * bytes, or an unusable proxy). */
    int CreateRequest();
    /* Looks up the server or proxy and connects.  0, UPD_DL_RESOLVE,
     * UPD_DL_CONNECT or UPD_DL_CANCELLED. */
    int ConnectToServer();
    /* Sends the request.  0 (also once cancelled: the next step reports it)
     * or UPD_DL_SEND, also when the peer closed the connection after a
     * challenge (no second connection is made). */
    int SendRequest();
    /* Reads one response (its header at most 8096 bytes, interim 1xx
     * responses before it skipped) and writes the body of a 200 or 206; a
     * 401 or 407 is answered by rebuilding the request (m_nState 2).  0,
     * UPD_DL_RECEIVE, UPD_DL_FILE_NOT_OPEN, UPD_DL_WRITE, UPD_DL_AUTH,
     * UPD_DL_STATUS, UPD_DL_CANCELLED or UPD_DL_TOO_LARGE. */
    int RetreiveHeaderAndData();
    /* Calls the progress callback, when there is one, with the counts. */
    void CallBack();

    /* m_nServerAuth and m_nProxyAuth: 0 none, 1 Basic, 2 NTLM negotiate
     * sent, 4 NTLM authenticate sent.  m_sRequest holds m_nRequestLength
     * bytes, not always terminated.  m_sHost is the library's heap copy.
     * m_nContentLength, m_nReceived and m_nResumeOffset are copies of the
     * library's own 64-bit counts, clamped to INT_MAX; changing them does
     * not change the transfer. */
    int m_nCancel;
    const char *m_sUrl;
    const char *m_sLocalFile;
    char m_sProxyHost[100];
    const char *m_sUser;
    const char *m_sPassword;
    const char *m_sDomain;
    char *m_sHost;
    DownloadCallBack m_pCallBack;
    void *m_pCallBackData;
    int m_nState;
    char m_sRequest[4096];
    int m_nRequestLength;
    char *m_pRequestEnd;
    int m_nContentLength;
    int m_nReceived;
    int m_bResume;
    int m_nResumeOffset;
    int m_nProxyPort;
    int m_nPort;
    int m_nStatus;
    int m_bUseProxy;
    CAuthenticate *m_pAuthenticate;
    int m_nServerAuth;
    int m_nProxyAuth;
    int m_nSocket;
    CDownloadedFile *m_pFile;
};

#endif

#endif
