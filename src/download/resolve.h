// Internal name resolution for the HTTP exchange (not exported).
#ifndef UPD_DOWNLOAD_RESOLVE_H
#define UPD_DOWNLOAD_RESOLVE_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <vector>

namespace upd {

// Server names: through the process-wide cache; copies the first IPv4 address while the
// cache lock is held, so concurrent transfers on several threads each get their own answer.
// Answers 1 and fills *address, or 0 when the name cannot be resolved.
int resolve_server_address(const char *name, struct in_addr *address);

// Proxy names: the system resolver without the cache, thread-safe (gethostbyname_r). 1 or 0.
int resolve_proxy_address(const char *name, struct in_addr *address);

// A connection tries at most this many addresses of one peer.
constexpr size_t kMaxPeerAddresses = 16;

// Every IPv4 and IPv6 address of a name, in the resolver's order, at most
// kMaxPeerAddresses, ports 0; empty when the name is unknown.  Internal
// seam: tests replace it through the static archive; the library never
// changes it.  Default: the system's getaddrinfo (any family, stream).
using AddressLookup = std::vector<struct sockaddr_storage> (*)(const char *name);
extern AddressLookup address_lookup;

// The address of a host text that is not a name: "[v6]" holds an IPv6
// address (no zone id), a text not beginning with a letter is a numeric
// IPv4 address in the forms inet_aton reads.  1 and *address filled (port
// 0), or 0 for a text that is neither.
int numeric_address(const char *host, struct sockaddr_storage *address);

// The same address, ports and scopes aside.
bool same_address(const struct sockaddr_storage &a, const struct sockaddr_storage &b);

}  // namespace upd

#endif
