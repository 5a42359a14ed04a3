// upd::session_download: the engine's downloads of indexes and payloads.
#include "update/session_download.h"

#include <string.h>

#include "download/transfer_info.h"
#include "download/transfer_report.h"
#include "download/connection_pool.h"
#include "platform/or_empty.h"
#include "update/session_connections.h"
#include "update/session_extras.h"

namespace {

// A session that lost the CA it was given refuses its downloads, as one
// whose CA cannot be read does, and reports that as the transfer's answer.
int refuse_without_ca(const char *url)
{
    UpdDlReport report;
    memset(&report, 0, sizeof(report));
    report.code = UPD_DL_TLS_CA;
    upd::reset_transfer_info();
    if (url) strncpy(report.url, url, sizeof(report.url) - 1);
    upd::set_transfer_report(report);
    return UPD_DL_TLS_CA;
}

}  // namespace

int upd::session_download(const UpdSession *session, const char *url, const char *target, DownloadCallBack callback,
                          void *context, uint64_t max_size)
{
    const SessionExtras extras = session_extras(session);
    if (extras.ca_lost) return refuse_without_ca(url);
    // Kept-alive connections: this thread's transfers take the session's
    // idle ones and give back those left fit for another request.  Threads
    // of one run each take a connection of their own.
    const std::shared_ptr<ConnectionPool> pool = extras.keep_alive ? session_connection_pool(session) : nullptr;
    const ScopedConnectionPool scope(pool.get());
    const int low_speed_bytes =
        static_cast<int>(extras.low_speed_bytes > INT32_MAX ? INT32_MAX : extras.low_speed_bytes);
    const int low_speed_seconds =
        static_cast<int>(extras.low_speed_seconds > INT32_MAX ? INT32_MAX : extras.low_speed_seconds);
    // Null is the system's store.
    const char *ca = extras.ca_path.empty() ? nullptr : extras.ca_path.c_str();
    const int follow = extras.follow_redirects != 0 ? 1 : 0;
    // The origin's credentials, null when not set: a user without a domain
    // sends Basic with the first request, one with a domain answers the
    // server's challenge (Basic preferred to NTLM).
    const bool origin = !extras.origin_user.empty() || !extras.origin_password.empty();
    const char *origin_user = origin ? extras.origin_user.c_str() : nullptr;
    const char *origin_password = origin ? extras.origin_password.c_str() : nullptr;
    const char *origin_domain = origin && extras.origin_has_domain ? extras.origin_domain.c_str() : nullptr;
    if (session && session->proxy_host) {
        return httpgetfile(UPD_TAG_URL, url, UPD_TAG_LOCAL, target, UPD_TAG_PROXY, session->proxy_host, UPD_TAG_USER,
                           upd::or_empty(session->proxy_user), UPD_TAG_PASSWORD, upd::or_empty(session->proxy_password),
                           UPD_TAG_DOMAIN, upd::or_empty(session->proxy_domain), UPD_TAG_CALLBACK, callback,
                           UPD_TAG_CONTEXT, context, UPD_TAG_MAX_SIZE, max_size, UPD_TAG_LOW_SPEED_LIMIT,
                           low_speed_bytes, UPD_TAG_LOW_SPEED_TIME, low_speed_seconds, UPD_TAG_CA, ca,
                           UPD_TAG_FOLLOW_REDIRECTS, follow, UPD_TAG_ORIGIN_USER, origin_user, UPD_TAG_ORIGIN_PASSWORD,
                           origin_password, UPD_TAG_ORIGIN_DOMAIN, origin_domain, UPD_TAG_END);
    }
    return httpgetfile(UPD_TAG_URL, url, UPD_TAG_LOCAL, target, UPD_TAG_CALLBACK, callback, UPD_TAG_CONTEXT, context,
                       UPD_TAG_MAX_SIZE, max_size, UPD_TAG_LOW_SPEED_LIMIT, low_speed_bytes, UPD_TAG_LOW_SPEED_TIME,
                       low_speed_seconds, UPD_TAG_CA, ca, UPD_TAG_FOLLOW_REDIRECTS, follow, UPD_TAG_ORIGIN_USER,
                       origin_user, UPD_TAG_ORIGIN_PASSWORD, origin_password, UPD_TAG_ORIGIN_DOMAIN, origin_domain,
                       UPD_TAG_END);
}
