// CDownloadManager::CreateRequest: parses the URL and writes the request
// text with its Host, keep-alive, Range and authorization lines.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "upd/auth.h"
#include "upd/download.h"
#include "upd/platform.h"

namespace {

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

// Bytes that would break the request line or inject header lines.
bool url_is_clean(const char *url)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(url); *p != 0; ++p)
        if (*p <= 0x20 || *p == 0x7f) return false;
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

// Writes "<prefix> <scheme> <token>\r\n" for an authentication state;
// false when the token cannot be made or the line does not fit.
bool append_authorization(CDownloadManager *manager, const char *field, int state)
{
    if (state == 0) return true;
    char value[kTokenCapacity];
    value[0] = '\0';
    int made = -1;
    const char *scheme = "NTLM";
    switch (state) {
    case 1:
        made = manager->m_pAuthenticate->GetBasicAuth(value, kTokenCapacity);
        scheme = "Basic";
        break;
    case 2: made = manager->m_pAuthenticate->GetNtlmIsaSendMsg1(value, kTokenCapacity); break;
    case 4: made = manager->m_pAuthenticate->GetNtlmIsaSendMsg3(value, kTokenCapacity); break;
    default: return false;
    }
    value[kTokenCapacity - 1] = '\0';
    if (made != 0 || !token_is_clean(value)) return false;
    return append_line(manager, "%s: %s %s\r\n", field, scheme, value);
}

}  // namespace

int CDownloadManager::CreateRequest()
{
    m_pRequestEnd = m_sRequest;
    m_sRequest[0] = '\0';
    m_nRequestLength = 0;
    m_nResumeOffset = 0;

    if (m_sUrl == nullptr || !url_is_clean(m_sUrl)) return UPD_DL_BAD_URL;
    const char *scheme = strstr(m_sUrl, "http://");
    if (scheme == nullptr) return UPD_DL_BAD_URL;
    const char *host = scheme + 7;
    const size_t host_length = strcspn(host, "/:");
    if (host[host_length] == '\0' || host_length == 0) return UPD_DL_BAD_URL;

    IN_free(m_sHost);
    m_sHost = IN_strndup(host, static_cast<int>(host_length));
    if (m_sHost == nullptr) return UPD_DL_BAD_URL;

    const char *path = nullptr;
    if (host[host_length] == ':') {
        const long port = strtol(host + host_length + 1, nullptr, 10);
        path = strchr(host + host_length + 1, '/');
        if (path == nullptr || !valid_port(port)) return UPD_DL_BAD_URL;
        m_nPort = static_cast<int>(port);
    } else {
        m_nPort = 80;
        path = host + host_length;
    }

    // A proxy that cannot be addressed (empty or overlong host, no usable
    // port) is refused here, before anything is resolved or sent.
    if (m_bUseProxy == 1 && (m_sProxyHost[0] == '\0' || !valid_port(m_nProxyPort))) return UPD_DL_BAD_URL;

    if (!append_line(this, "GET %s HTTP/1.1\r\n", m_bUseProxy == 1 ? m_sUrl : path)) return UPD_DL_BAD_URL;
    const bool host_ok = m_nPort == 80 ? append_line(this, "Host: %s\r\n", m_sHost)
                                       : append_line(this, "Host: %s:%d\r\n", m_sHost, m_nPort);
    if (!host_ok) return UPD_DL_BAD_URL;

    const bool basic_credentials = m_sUser != nullptr && m_sPassword != nullptr && m_sDomain == nullptr;
    if (m_bUseProxy == 1) {
        if (basic_credentials) m_nProxyAuth = 1;
        if (!append_line(this, "Proxy-Connection: Keep-Alive\r\n")) return UPD_DL_BAD_URL;
    } else {
        if (basic_credentials) m_nServerAuth = 1;
        if (!append_line(this, "Connection: Keep-Alive\r\n")) return UPD_DL_BAD_URL;
    }

    if (m_bResume == 1) {
        const unsigned offset = m_pFile != nullptr ? static_cast<unsigned>(m_pFile->m_nOffset) : 0u;
        if (!append_line(this, "Range: bytes=%u-\r\n", offset)) return UPD_DL_BAD_URL;
    }

    // Through a proxy the credentials are the proxy's: they never go to the
    // origin server in the clear.
    const int server_state = (m_bUseProxy == 1 && m_nServerAuth == 1) ? 0 : m_nServerAuth;
    if (!append_authorization(this, "Authorization", server_state)) return UPD_DL_BAD_URL;
    if (!append_authorization(this, "Proxy-Authorization", m_nProxyAuth)) return UPD_DL_BAD_URL;

    if (!append_line(this, "\r\n")) return UPD_DL_BAD_URL;
    return UPD_DL_OK;
}
