/*
 * libupd - HTTP download client.
 *
 * httpgetfile fetches one URL over HTTP/1.1 into one local file, directly
 * or through a proxy, answering Basic and NTLM challenges over the same
 * connection, and answers a download result code (UPD_DL_*).  Arguments
 * come as tag/value pairs closed by the tag 0.  The call blocks the calling
 * thread; the progress callback runs on that thread inside the call.
 *
 * The host-name cache is the one piece of state shared between transfers;
 * call resolv_uninit once when the process has finished with the library.
 */
#ifndef UPD_DOWNLOAD_H
#define UPD_DOWNLOAD_H

#include <stdint.h>
#include <netdb.h>
#include <pthread.h>

#include "upd/export.h"
#include "upd/platform.h"

/* ---- Download result codes ------------------------------------------- */

#define UPD_DL_OK 0             /* the transfer is complete */
#define UPD_DL_BAD_TAG 1        /* a tag other than 0 to 9 in the list */
#define UPD_DL_NO_URL 2         /* the list is empty, or the URL is absent or empty */
#define UPD_DL_NO_LOCAL_FILE 3  /* the local file is absent */
#define UPD_DL_UNUSED_4 4       /* not raised */
#define UPD_DL_BAD_URL 5        /* the URL (or the request built from it) cannot be used */
#define UPD_DL_RESOLVE 6        /* host name of server or proxy cannot be resolved */
#define UPD_DL_CONNECT 7        /* the connection cannot be made */
#define UPD_DL_SEND 8           /* sending the request failed */
#define UPD_DL_UNUSED_9 9       /* not raised */
#define UPD_DL_RECEIVE 10       /* receiving failed, or the response cannot be read */
#define UPD_DL_FILE_NOT_OPEN 11 /* the target file is not open */
#define UPD_DL_WRITE 12         /* writing the target file failed */
#define UPD_DL_AUTH 13          /* authentication failed */
#define UPD_DL_STATUS 14        /* response status none of 200, 206, 401 and 407 */
#define UPD_DL_UNUSED_15 15     /* not raised */
#define UPD_DL_CANCELLED 16     /* cancelled through the progress callback */

/* ---- Tags of httpgetfile ---------------------------------------------- */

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
 * Progress callback: context (tag 8), bytes done, bytes in total (-1 before
 * the connection, 0 while waiting for the header), a float that is always
 * 20.1, and the transfer's cancel flag.  Storing a non-zero value through
 * the flag asks the transfer to stop; it then ends with UPD_DL_CANCELLED.
 * The answer is not used.
 */
typedef int (*DownloadCallBack)(void *context, int done, int total, float unused, int *cancel);

/* ---- Host-name cache ------------------------------------------------- */

typedef struct resolv_item {
    char *name;
    struct hostent hent;
    uint32_t added;
    struct resolv_item *next;
    struct resolv_item *prev;
} resolv_item;

typedef struct resolv_cache {
    unsigned char initialized;
    resolv_item *head;
    int count;
    pthread_mutex_t mutex;
} resolv_cache;

UPD_EXTERN_C_BEGIN

UPD_EXPORT int httpgetfile(int tag, ...);
/* Extension: the meaning of a download result code as a short English text
 * without a final period.  A number that is no download code gives
 * "unknown result code".  The text is static: never freed, never changed,
 * safe from any thread. */
UPD_EXPORT const char *UpdDlStrError(int code);
UPD_EXPORT void FreeMemory(char *a, char *b, char *c, char *d, char *e, char *f, char *g, char *h);

UPD_EXPORT extern resolv_cache resolv;
UPD_EXPORT extern struct hostent hent_data;
UPD_EXPORT extern char hent_name[400];
UPD_EXPORT extern char hent_alias[400];
UPD_EXPORT extern char hent_addr[40];
UPD_EXPORT extern char *hent_aliases[2];
UPD_EXPORT extern char *hent_addr_list[2];

UPD_EXPORT struct hostent *zq_gethostbyname(const char *name);
UPD_EXPORT void resolv_add_to_list(const char *name, const struct hostent *answer);
UPD_EXPORT void hostent_to_static(const struct hostent *entry);
UPD_EXPORT void resolv_free_item(resolv_item *item);
UPD_EXPORT int resolv_uninit(void);

UPD_EXTERN_C_END

#ifdef __cplusplus

class CAuthenticate;

/* The local file into which one transfer writes its body. */
class UPD_EXPORT CDownloadedFile {
public:
    CDownloadedFile(const char *path, int resume);
    virtual ~CDownloadedFile();
    /* 0 written, UPD_DL_FILE_NOT_OPEN, or UPD_DL_WRITE. */
    int WriteData(const void *data, int length);

    const char *m_sFileName;
    x_fileex_file *m_hFile;
    int m_nOffset;
};

/* One transfer of one URL into one local file. */
class UPD_EXPORT CDownloadManager {
public:
    CDownloadManager(const char *url, const char *local_file, const char *proxy, const char *user, const char *password,
                     const char *domain, void *context, DownloadCallBack callback, int resume);
    virtual ~CDownloadManager();

    int DownloadFile();
    int CreateRequest();
    int ConnectToServer();
    int SendRequest();
    int RetreiveHeaderAndData();
    void CallBack();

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
