// The proxy of a transfer, written the usual ways and picked the usual way.
//
// --proxy takes http://[user[:password]@]host[:port][/] as curl and apt
// write it (user and password percent-encoded, an NTLM domain as
// DOMAIN\user or DOMAIN%5Cuser), or the library's own form
// [domain\user[:password]@]host[:port]; the port is 3128 when none is given
// and the host may be a bracketed IPv6 address.  Without --proxy, the
// environment's http_proxy (for http:// URLs; lower case only, as curl:
// HTTP_PROXY may be set by a CGI request) or https_proxy / HTTPS_PROXY (for
// https:// URLs) is used unless no_proxy / NO_PROXY or --noproxy names the
// URL's host: a comma-separated list of host names (matching the name and
// its subdomains, a leading '.' allowed), IP addresses, or '*' for all.
#ifndef UPDCTL_PROXY_SETTING_H
#define UPDCTL_PROXY_SETTING_H

#include <string>

#include "options.h"

namespace updctl {

// The text shown by --help, the README and the man page for --proxy.
extern const char kProxySyntax[];  // "http://[user[:password]@]host[:port] or [domain\\user[:password]@]host[:port]"

struct ProxySetting {
    std::string host;  // "name", "1.2.3.4" or "[::1]"
    unsigned port = 3128;
    std::string user;      // without the domain
    std::string password;  // empty: none
    std::string domain;    // NTLM domain; empty: none
    bool has_password = false;

    // "host:port" for UPD_TAG_PROXY ("[::1]:3128").
    std::string host_port() const;
    // The library's proxy string, "[domain\user[:password]@]host:port".
    std::string library_string() const;
};

// Parses either form.  False with a reason (never echoing a password) for
// another scheme (https:// proxies are not spoken), an empty host, a bad
// port, a path beyond "/", or a user name holding ':' or '@'.
bool parse_proxy(const std::string &text, ProxySetting &proxy, std::string &error);

// Whether a no_proxy list names `host` (a URL's host; brackets of an IPv6
// address ignored).
bool no_proxy_matches(const std::string &list, const std::string &host);

struct ProxyChoice {
    bool use = false;
    ProxySetting proxy;
    std::string source;                     // "--proxy", "http_proxy", "https_proxy", "HTTPS_PROXY"; empty when none
    bool password_on_command_line = false;  // --proxy held a password: warn about it
};

// The proxy for `url` from --proxy and --noproxy in `args` and the
// environment (rules above).  False with a reason naming its source.
bool choose_proxy(const std::string &url, const ParsedArgs &args, ProxyChoice &choice, std::string &error);

}  // namespace updctl

#endif
