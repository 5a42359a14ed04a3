// upd::session_download: the engine's downloads of indexes and payloads.
#include "update/session_download.h"
#include "platform/or_empty.h"

int upd::session_download(const UpdSession *session, const char *url, const char *target, DownloadCallBack callback,
                          void *context)
{
    if (session && session->proxy_host) {
        return httpgetfile(UPD_TAG_URL, url, UPD_TAG_LOCAL, target, UPD_TAG_PROXY, session->proxy_host, UPD_TAG_USER,
                           upd::or_empty(session->proxy_user), UPD_TAG_PASSWORD, upd::or_empty(session->proxy_password),
                           UPD_TAG_DOMAIN, upd::or_empty(session->proxy_domain), UPD_TAG_CALLBACK, callback,
                           UPD_TAG_CONTEXT, context, UPD_TAG_END);
    }
    return httpgetfile(UPD_TAG_URL, url, UPD_TAG_LOCAL, target, UPD_TAG_CALLBACK, callback, UPD_TAG_CONTEXT, context,
                       UPD_TAG_END);
}
