// parse_url: the scheme, host, port and path of a URL.
#include "download/url_parts.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "platform/ascii.h"

namespace upd {

namespace {

// Bytes that would break the request line or inject header lines.
bool url_is_clean(const char *url)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(url); *p != 0; ++p)
        if (*p <= 0x20 || *p == 0x7f) return false;
    return true;
}

// Where the scheme begins: the first "http://" or "https://".
const char *find_scheme(const char *url, bool *https)
{
    const char *plain = strstr(url, "http://");
    const char *secure = strstr(url, "https://");
    *https = secure != nullptr && (plain == nullptr || secure < plain);
    return *https ? secure : plain;
}

// The port after the ':' at text; *end is where its digits stop.  As
// strtol reads it (sign and leading zeros included), for compatibility
// with the plain client's forms; false outside 1 to 65535.
bool read_port(const char *text, int *port)
{
    const long value = strtol(text, nullptr, 10);
    if (value < 1 || value > 65535) return false;
    *port = static_cast<int>(value);
    return true;
}

}  // namespace

std::string UrlParts::authority() const
{
    if (port == default_port()) return host;
    return host + ":" + std::to_string(port);
}

DlCode parse_url(const char *url, UrlParts *parts)
{
    *parts = UrlParts();
    if (url == nullptr || !url_is_clean(url)) return DlCode::kBadUrl;
    bool https = false;
    const char *scheme = find_scheme(url, &https);
    if (scheme == nullptr) return DlCode::kBadUrl;
    parts->https = https;
    const char *host = scheme + (https ? 8 : 7);

    size_t host_length = 0;
    if (host[0] == '[') {
        const char *close = strchr(host, ']');
        if (close == nullptr) return DlCode::kBadUrl;
        const std::string inside(host + 1, close);
        struct in6_addr probe;
        if (inside.empty() || inside.size() > 45 || inet_pton(AF_INET6, inside.c_str(), &probe) != 1)
            return DlCode::kBadUrl;
        host_length = static_cast<size_t>(close + 1 - host);
        parts->literal_v6 = true;
        char canonical[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, &probe, canonical, sizeof canonical) == nullptr) return DlCode::kBadUrl;
        parts->address = canonical;
        if (host[host_length] != ':' && host[host_length] != '/') return DlCode::kBadUrl;
    } else {
        host_length = strcspn(host, "/:");
        if (host[host_length] == '\0' || host_length == 0) return DlCode::kBadUrl;
        parts->address.assign(host, host_length);
        // A host that does not begin with a letter is a numeric address in
        // the forms inet_aton reads ("127.1" too); anything else is
        // refused when it is resolved.
        struct in_addr v4;
        if (!is_letter(host[0]) && inet_aton(parts->address.c_str(), &v4) != 0) {
            char canonical[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, &v4, canonical, sizeof canonical) == nullptr) return DlCode::kBadUrl;
            parts->literal_v4 = true;
            parts->address = canonical;
        }
    }
    parts->host.assign(host, host_length);

    const char *after = host + host_length;
    if (*after == ':') {
        const char *path = strchr(after + 1, '/');
        if (path == nullptr || !read_port(after + 1, &parts->port)) return DlCode::kBadUrl;
        parts->path = path;
    } else {
        parts->port = parts->default_port();
        parts->path = after;
    }
    return DlCode::kOk;
}

}  // namespace upd
