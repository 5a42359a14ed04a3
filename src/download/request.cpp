// CDownloadManager::CreateRequest: parses the URL and writes the request
// text with its Host, keep-alive, Range and authorization lines; through a
// proxy, an https:// URL first gets the CONNECT that asks for a tunnel.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "download/dl_code.h"
#include "download/exchange_states.h"
#include "download/resume_target.h"
#include "download/transfer_state.h"
#include "download/url_parts.h"
#include "upd/auth.h"
#include "upd/download.h"
#include "upd/platform.h"

namespace {

using upd::DlCode;

// Capacity handed to CAuthenticate for one token.
const int kTokenCapacity = 1000;

// Appends one formatted line to the request text; false when it does not
// fit into m_sRequest.  The text is counted, not terminated: a request of
// exactly the buffer's size fits, and a zero byte follows it when there is
// room for one.
bool append_line(CDownloadManager *manager, const char *format, ...)
{
    const int room = static_cast<int>(sizeof(manager->m_sRequest)) - manager->m_nRequestLength;
    char line[sizeof(manager->m_sRequest) + 1];
    va_list arguments;
    va_start(arguments, format);
    const int written = vsnprintf(line, sizeof(line), format, arguments);
    va_end(arguments);
    if (written < 0 || written > room) return false;
    memcpy(manager->m_pRequestEnd, line, static_cast<size_t>(written));
    manager->m_pRequestEnd += written;
    manager->m_nRequestLength += written;
    if (written < room) *manager->m_pRequestEnd = '\0';
    return true;
}

bool valid_port(long port)
{
    return port >= 1 && port <= 65535;
}

// A token is placed into a header line; it must not end that line early.
bool token_is_clean(const char *token)
{
    return token[0] != '\0' && strpbrk(token, "\r\n") == nullptr;
}

// Writes "<field>: <scheme> <token>\r\n" for an authentication state, the
// token made by auth; false when it cannot be made or the line does not fit.
bool append_authorization(CDownloadManager *manager, CAuthenticate *auth, const char *field, int state)
{
    if (state == upd::kAuthNone) return true;
    char value[kTokenCapacity];
    value[0] = '\0';
    int made = -1;
    const char *scheme = "NTLM";
    switch (state) {
    case upd::kAuthBasic:
        made = auth->GetBasicAuth(value, kTokenCapacity);
        scheme = "Basic";
        break;
    case upd::kAuthNtlmType1: made = auth->GetNtlmIsaSendMsg1(value, kTokenCapacity); break;
    case upd::kAuthNtlmType3: made = auth->GetNtlmIsaSendMsg3(value, kTokenCapacity); break;
    default: return false;
    }
    value[kTokenCapacity - 1] = '\0';
    if (made != 0 || !token_is_clean(value)) return false;
    return append_line(manager, "%s: %s %s\r\n", field, scheme, value);
}

// Takes the host and port from the URL into the manager, and the scheme
// and the names of the peer into its state; *path is the path.
DlCode take_url(CDownloadManager *manager, std::string *path)
{
    upd::UrlParts parts;
    const DlCode parsed = upd::parse_url(manager->m_sUrl, &parts);
    if (parsed != DlCode::kOk) return parsed;

    IN_free(manager->m_sHost);
    manager->m_sHost = IN_strndup(parts.host.c_str(), static_cast<int>(parts.host.size()));
    if (manager->m_sHost == nullptr) return DlCode::kBadUrl;
    manager->m_nPort = parts.port;

    upd::TransferState &state = upd::transfer_state(manager);
    state.https = parts.https;
    state.tls_host = parts.address;
    state.tls_host_is_ip = parts.literal_v6 || parts.literal_v4;
    state.authority = parts.authority();
    *path = parts.path;
    return DlCode::kOk;
}

// The credentials go up front as Basic: a user and a password, no domain.
bool basic_credentials(const CDownloadManager *manager)
{
    return manager->m_sUser != nullptr && manager->m_sPassword != nullptr && manager->m_sDomain == nullptr;
}

// Through a proxy: the origin's credentials, when given, follow the same
// rule for the server as the manager's do without a proxy.
bool origin_basic_credentials(const upd::TransferState &state)
{
    return state.origin_auth && state.origin_user != nullptr && state.origin_password != nullptr &&
           state.origin_domain == nullptr;
}

// The Authorization line for the server through a proxy: only from the
// origin's own credentials, never from the proxy's.
bool append_origin_authorization(CDownloadManager *manager)
{
    upd::TransferState &state = upd::transfer_state(manager);
    if (!state.origin_auth) return true;
    if (manager->m_nServerAuth == upd::kAuthNone && origin_basic_credentials(state))
        manager->m_nServerAuth = upd::kAuthBasic;
    return append_authorization(manager, state.origin_auth.get(), "Authorization", manager->m_nServerAuth);
}

// An https:// URL through a proxy: first the tunnel is asked for.  Only the
// authority of the server goes to the proxy; the path, the range and any
// credentials for the server stay for the request inside the tunnel.
DlCode write_connect(CDownloadManager *manager)
{
    upd::TransferState &state = upd::transfer_state(manager);
    const char *authority = state.authority.c_str();
    if (!append_line(manager, "CONNECT %s HTTP/1.1\r\n", authority)) return DlCode::kBadUrl;
    if (!append_line(manager, "Host: %s\r\n", authority)) return DlCode::kBadUrl;
    if (basic_credentials(manager)) manager->m_nProxyAuth = upd::kAuthBasic;
    if (!append_line(manager, "Proxy-Connection: Keep-Alive\r\n")) return DlCode::kBadUrl;
    if (!append_authorization(manager, manager->m_pAuthenticate, "Proxy-Authorization", manager->m_nProxyAuth))
        return DlCode::kBadUrl;
    if (!append_line(manager, "\r\n")) return DlCode::kBadUrl;
    state.tunnel_pending = true;
    return DlCode::kOk;
}

// The request to the server inside the proxy's tunnel, in origin form.  It
// carries no Proxy-Authorization: the proxy's credentials must not reach
// the server; only the origin's own go in its Authorization line.
DlCode write_tunnelled_request(CDownloadManager *manager, const std::string &path)
{
    if (!append_line(manager, "GET %s HTTP/1.1\r\n", path.c_str())) return DlCode::kBadUrl;
    if (!append_line(manager, "Host: %s\r\n", upd::transfer_state(manager).authority.c_str())) return DlCode::kBadUrl;
    if (!append_line(manager, "Connection: Keep-Alive\r\n")) return DlCode::kBadUrl;
    if (manager->m_bResume == 1) {
        const long long offset = static_cast<long long>(upd::resume_offset(manager));
        if (!append_line(manager, "Range: bytes=%lld-\r\n", offset)) return DlCode::kBadUrl;
    }
    if (!append_origin_authorization(manager)) return DlCode::kBadUrl;
    if (!append_line(manager, "\r\n")) return DlCode::kBadUrl;
    return DlCode::kOk;
}

// Writes the request lines after the URL has been taken.
DlCode write_request(CDownloadManager *manager, const std::string &path)
{
    const bool proxy = manager->m_bUseProxy == 1;
    // A proxy that cannot be addressed (empty or overlong host, no usable
    // port) is refused here, before anything is resolved or sent.
    if (proxy && (manager->m_sProxyHost[0] == '\0' || !valid_port(manager->m_nProxyPort))) return DlCode::kBadUrl;

    const upd::TransferState &state = upd::transfer_state(manager);
    if (proxy && state.https)
        return state.tunnel_open ? write_tunnelled_request(manager, path) : write_connect(manager);

    if (!append_line(manager, "GET %s HTTP/1.1\r\n", proxy ? manager->m_sUrl : path.c_str())) return DlCode::kBadUrl;
    if (!append_line(manager, "Host: %s\r\n", upd::transfer_state(manager).authority.c_str())) return DlCode::kBadUrl;

    if (proxy) {
        if (basic_credentials(manager)) manager->m_nProxyAuth = upd::kAuthBasic;
        if (!append_line(manager, "Proxy-Connection: Keep-Alive\r\n")) return DlCode::kBadUrl;
    } else {
        if (basic_credentials(manager)) manager->m_nServerAuth = upd::kAuthBasic;
        if (!append_line(manager, "Connection: Keep-Alive\r\n")) return DlCode::kBadUrl;
    }

    if (manager->m_bResume == 1) {
        const long long offset = static_cast<long long>(upd::resume_offset(manager));
        if (!append_line(manager, "Range: bytes=%lld-\r\n", offset)) return DlCode::kBadUrl;
    }

    // Through a proxy the manager's credentials are the proxy's: they never
    // go to the origin server; its Authorization comes only from the
    // origin's own.
    if (proxy) {
        if (!append_origin_authorization(manager)) return DlCode::kBadUrl;
    } else if (!append_authorization(manager, manager->m_pAuthenticate, "Authorization", manager->m_nServerAuth)) {
        return DlCode::kBadUrl;
    }
    if (!append_authorization(manager, manager->m_pAuthenticate, "Proxy-Authorization", manager->m_nProxyAuth))
        return DlCode::kBadUrl;

    if (!append_line(manager, "\r\n")) return DlCode::kBadUrl;
    return DlCode::kOk;
}

}  // namespace

int CDownloadManager::CreateRequest()
{
    m_pRequestEnd = m_sRequest;
    m_sRequest[0] = '\0';
    m_nRequestLength = 0;
    upd::TransferState &state = upd::transfer_state(this);
    upd::set_counts(this, state, state.content_length, state.received, 0);

    std::string path;
    DlCode code = take_url(this, &path);
    if (code == DlCode::kOk) code = write_request(this, path);
    return upd::to_int(code);
}
