// Internal name resolution for the HTTP exchange (not exported).
#ifndef UPD_DOWNLOAD_RESOLVE_H
#define UPD_DOWNLOAD_RESOLVE_H

#include <netinet/in.h>

namespace upd {

// Server names: through the process-wide cache; copies the first IPv4 address while the
// cache lock is held, so concurrent transfers on several threads each get their own answer.
// Answers 1 and fills *address, or 0 when the name cannot be resolved.
int resolve_server_address(const char *name, struct in_addr *address);

// Proxy names: the system resolver without the cache, thread-safe (gethostbyname_r). 1 or 0.
int resolve_proxy_address(const char *name, struct in_addr *address);

}  // namespace upd

#endif
