// The parts of a URL that the client takes: "http://host[:port]/path" or
// "https://host[:port]/path", the host a name, a numeric IPv4 address or a
// bracketed IPv6 address.  Internal.
#ifndef UPD_DOWNLOAD_URL_PARTS_H
#define UPD_DOWNLOAD_URL_PARTS_H

#include <string>

#include "download/dl_code.h"

namespace upd {

struct UrlParts {
    bool https = false;
    std::string host;  // as written: "[::1]" keeps its brackets (the Host line uses it)
    // The host without brackets: what is resolved and what a certificate
    // names; an address literal in its canonical form (inet_ntop).
    std::string address;
    bool literal_v6 = false;  // host is a bracketed IPv6 address
    bool literal_v4 = false;  // host does not begin with a letter and is a numeric IPv4 address (inet_aton)
    int port = 0;             // 80 or 443 when the URL names none
    std::string path;         // from the first '/' after the host on

    int default_port() const { return https ? 443 : 80; }
    // host, followed by ":port" unless it is the scheme's default.
    std::string authority() const;
};

// The scheme is found where the first "http://" or "https://" in the URL
// begins.  kBadUrl for a URL with a byte below 0x21 or 0x7f, without a
// scheme, an empty host, no path, a port outside 1 to 65535, or brackets
// that do not hold an IPv6 address (zone ids are not taken).
DlCode parse_url(const char *url, UrlParts *parts);

}  // namespace upd

#endif
