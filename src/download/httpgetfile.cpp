// httpgetfile, the entry point of the download client, and FreeMemory.
#include <openssl/crypto.h>
#include <stdarg.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "download/dl_code.h"
#include "download/redirect.h"
#include "download/transfer_info.h"
#include "download/transfer_limits.h"
#include "download/transfer_report.h"
#include "download/transfer_state.h"
#include "download/url_parts.h"
#include "upd/download.h"
#include "upd/platform.h"

namespace {

enum { kUrl, kLocal, kProxy, kUser, kPassword, kDomain, kOriginUser, kOriginPassword, kOriginDomain, kStrings };

// Redirects followed in a row; the next one ends the transfer.
const int kMaxRedirects = 5;

void release(char *strings[kStrings])
{
    // The passwords do not stay behind in freed memory.
    for (int slot : {kPassword, kOriginPassword})
        if (strings[slot] != nullptr) OPENSSL_cleanse(strings[slot], strlen(strings[slot]));
    FreeMemory(strings[kUrl], strings[kLocal], strings[kProxy], strings[kUser], strings[kPassword], strings[kDomain],
               strings[kOriginUser], strings[kOriginPassword]);
    IN_free(strings[kOriginDomain]);
    for (int i = 0; i < kStrings; ++i) strings[i] = nullptr;
}

// Any of the origin's three tags was given.
bool has_origin_credentials(char *const strings[kStrings])
{
    return strings[kOriginUser] != nullptr || strings[kOriginPassword] != nullptr || strings[kOriginDomain] != nullptr;
}

// A call that ends before a transfer is made: its report names the URL as
// given, when there is one, and no response.
int end_early(upd::DlCode code, char *strings[kStrings])
{
    UpdDlReport report;
    memset(&report, 0, sizeof(report));
    report.code = upd::to_int(code);
    if (strings != nullptr && strings[kUrl] != nullptr) strncpy(report.url, strings[kUrl], sizeof(report.url) - 1);
    upd::set_transfer_report(report);
    if (strings != nullptr) release(strings);
    upd::publish_transfer_info(code);
    return upd::to_int(code);
}

// The same scheme, host (without regard to case) and port as the first URL.
bool same_origin(const upd::UrlParts &first, const std::string &url)
{
    upd::UrlParts next;
    if (upd::parse_url(url.c_str(), &next) != upd::DlCode::kOk) return false;
    return next.https == first.https && next.port == first.port &&
           strcasecmp(next.host.c_str(), first.host.c_str()) == 0;
}

// What one hop ended on, read before its manager goes.
struct Hop {
    upd::DlCode code = upd::DlCode::kReceive;
    bool redirect = false;
    std::string location;
};

// The manager's credentials: the proxy's through a proxy, else the
// server's, which the origin's tags replace when any of them is given.
// Through a proxy the origin's go with the manager's state instead.
Hop run_hop(const std::string &url, char *strings[kStrings], bool proxy, bool credentials, void *context,
            DownloadCallBack callback, int resume, bool follow_redirects, UpdDlReport *report)
{
    Hop hop;
    const bool origin_set = has_origin_credentials(strings);
    const int first = !proxy && origin_set ? kOriginUser : kUser;
    const bool own = proxy || credentials;
    CDownloadManager manager(url.c_str(), strings[kLocal], strings[kProxy], own ? strings[first] : nullptr,
                             own ? strings[first + 1] : nullptr, own ? strings[first + 2] : nullptr, context, callback,
                             resume);
    if (proxy && credentials && origin_set) {
        upd::TransferState &state = upd::transfer_state(&manager);
        state.origin_user = strings[kOriginUser];
        state.origin_password = strings[kOriginPassword];
        state.origin_domain = strings[kOriginDomain];
        state.origin_auth.reset(new CAuthenticate(state.origin_user, state.origin_password, state.origin_domain));
    }
    hop.code = upd::dl_code(manager.DownloadFile());
    const upd::TransferState &state = upd::transfer_state(&manager);
    report->status = state.status;
    report->from_proxy = state.status_from_proxy ? 1 : 0;
    report->tls_verify = state.verify_result;
    // A proxy's own answer to a tunnel request is never followed.
    hop.redirect = follow_redirects && hop.code == upd::DlCode::kStatus && upd::is_redirect(manager.m_nStatus) &&
                   !state.status_from_proxy;
    if (hop.redirect) hop.location = state.location;
    return hop;
}

// The transfer, hop after hop while redirects are followed, each on a
// connection of its own.  Server credentials stay with the origin they were
// given for: once a hop leaves it, the rest of the chain goes without them.
upd::DlCode run_transfer(char *strings[kStrings], void *context, DownloadCallBack callback, int resume,
                         const upd::TransferLimits &limits, bool follow_redirects)
{
    const upd::ScopedTransferLimits scoped(limits);
    UpdDlReport report;
    memset(&report, 0, sizeof(report));
    upd::DlCode answer = upd::DlCode::kReceive;
    std::string url;
    try {
        url = strings[kUrl];
        const bool proxy = strings[kProxy] != nullptr && strings[kProxy][0] != '\0';
        upd::UrlParts first;
        const bool first_parsed = upd::parse_url(url.c_str(), &first) == upd::DlCode::kOk;
        bool credentials = true;
        for (;;) {
            const Hop hop =
                run_hop(url, strings, proxy, credentials, context, callback, resume, follow_redirects, &report);
            answer = hop.code;
            if (!hop.redirect) break;
            if (report.redirects == kMaxRedirects) {
                answer = upd::DlCode::kTooManyRedirects;
                break;
            }
            std::string next;
            if (upd::resolve_redirect(url.c_str(), hop.location.c_str(), &next) != upd::DlCode::kOk) {
                answer = upd::DlCode::kRedirectRefused;
                break;
            }
            ++report.redirects;
            url.swap(next);
            // The proxy's credentials serve every hop; the server's (the
            // origin's through a proxy) only the first URL's origin.
            if (!first_parsed || !same_origin(first, url)) credentials = false;
        }
    } catch (...) {
        // Exhausted memory while the transfer's parts were made.
        answer = upd::DlCode::kReceive;
    }
    report.code = upd::to_int(answer);
    strncpy(report.url, url.empty() ? strings[kUrl] : url.c_str(), sizeof(report.url) - 1);
    upd::set_transfer_report(report);
    return answer;
}

}  // namespace

extern "C" {

UPD_EXPORT int httpgetfile(int tag, ...)
{
    upd::reset_transfer_info();
    if (tag == UPD_TAG_END) return end_early(upd::DlCode::kNoUrl, nullptr);

    char *strings[kStrings] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    DownloadCallBack callback = nullptr;
    void *context = nullptr;
    int resume = 0;
    upd::TransferLimits limits;
    bool follow_redirects = false;
    bool out_of_memory = false;

    va_list arguments;
    va_start(arguments, tag);
    for (int current = tag; current != UPD_TAG_END; current = va_arg(arguments, int)) {
        const unsigned value = static_cast<unsigned>(current);
        const bool origin_tag = value >= UPD_TAG_ORIGIN_USER && value <= UPD_TAG_ORIGIN_DOMAIN;
        if ((value >= UPD_TAG_URL && value <= UPD_TAG_DOMAIN) || origin_tag) {
            const char *text = va_arg(arguments, const char *);
            const int slot = origin_tag ? kOriginUser + static_cast<int>(value - UPD_TAG_ORIGIN_USER)
                                        : static_cast<int>(value) - UPD_TAG_URL;
            IN_free(strings[slot]);
            strings[slot] = IN_strdup_alloc(text);
            if (text != nullptr && strings[slot] == nullptr) out_of_memory = true;
        } else if (value == UPD_TAG_CALLBACK) {
            callback = va_arg(arguments, DownloadCallBack);
        } else if (value == UPD_TAG_CONTEXT) {
            context = va_arg(arguments, void *);
        } else if (value == UPD_TAG_RESUME) {
            resume = 1;
        } else if (value == UPD_TAG_MAX_SIZE) {
            limits.max_size = va_arg(arguments, uint64_t);
        } else if (value == UPD_TAG_LOW_SPEED_LIMIT) {
            const int bytes = va_arg(arguments, int);
            limits.low_speed_bytes = bytes > 0 ? static_cast<uint32_t>(bytes) : 0;
        } else if (value == UPD_TAG_LOW_SPEED_TIME) {
            const int seconds = va_arg(arguments, int);
            limits.low_speed_seconds = seconds > 0 ? static_cast<uint32_t>(seconds) : 0;
        } else if (value == UPD_TAG_CA) {
            const char *path = va_arg(arguments, const char *);
            try {
                limits.ca_path = path != nullptr ? path : "";
            } catch (...) {
                out_of_memory = true;
            }
        } else if (value == UPD_TAG_FOLLOW_REDIRECTS) {
            follow_redirects = va_arg(arguments, int) != 0;
        } else {
            va_end(arguments);
            return end_early(upd::DlCode::kBadTag, strings);
        }
    }
    va_end(arguments);

    if (strings[kUrl] == nullptr || strings[kUrl][0] == '\0') {
        const bool lost = out_of_memory && strings[kUrl] == nullptr;
        return end_early(lost ? upd::DlCode::kReceive : upd::DlCode::kNoUrl, strings);
    }
    if (strings[kLocal] == nullptr) {
        return end_early(out_of_memory ? upd::DlCode::kReceive : upd::DlCode::kNoLocalFile, strings);
    }
    if (out_of_memory) {
        return end_early(upd::DlCode::kReceive, strings);
    }

    const upd::DlCode answer = run_transfer(strings, context, callback, resume, limits, follow_redirects);
    release(strings);
    upd::publish_transfer_info(answer);
    return upd::to_int(answer);
}

UPD_EXPORT void FreeMemory(char *a, char *b, char *c, char *d, char *e, char *f, char *g, char *h)
{
    char *all[] = {a, b, c, d, e, f, g, h};
    for (char *block : all)
        if (block != nullptr) IN_free(block);
}

}  // extern "C"
