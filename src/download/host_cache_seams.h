// Internal seams of the host-name cache: the clock and the system resolver it uses.
// Tests replace them through the static archive; the library never changes them.
#ifndef UPD_DOWNLOAD_HOST_CACHE_SEAMS_H
#define UPD_DOWNLOAD_HOST_CACHE_SEAMS_H

#include <cstdint>
#include <netdb.h>

namespace upd {

using HostCacheClock = uint32_t (*)();
using HostCacheResolver = struct hostent *(*)(const char *name);

extern HostCacheClock host_cache_clock;        // default: time(nullptr)
extern HostCacheResolver host_cache_resolver;  // default: the system's gethostbyname

// Looks `name` up with the cache lock already held (the body of zq_gethostbyname).
struct hostent *host_cache_lookup_locked(const char *name);
// Sets up the cache mutex exactly once (again after resolv_uninit).
void host_cache_ensure_initialized();

}  // namespace upd

#endif
