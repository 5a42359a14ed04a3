// Name resolution for the HTTP exchange: server names through the cache, proxy names directly.
#include "download/resolve.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <vector>

#include "download/host_cache_seams.h"
#include "upd/download.h"

namespace upd {
namespace {

int copy_ipv4(const struct hostent *answer, struct in_addr *address)
{
    if (!answer || answer->h_addrtype != AF_INET || answer->h_length != static_cast<int>(sizeof(in_addr)) ||
        !answer->h_addr_list || !answer->h_addr_list[0])
        return 0;
    memcpy(address, answer->h_addr_list[0], sizeof(in_addr));
    return 1;
}

}  // namespace

int resolve_server_address(const char *name, struct in_addr *address)
{
    if (!name || !address) return 0;
    host_cache_ensure_initialized();
    pthread_mutex_lock(&resolv.mutex);
    // The answer is shared storage: copy the address before another thread can look up.
    int ok = copy_ipv4(host_cache_lookup_locked(name), address);
    pthread_mutex_unlock(&resolv.mutex);
    return ok;
}

int resolve_proxy_address(const char *name, struct in_addr *address)
{
    if (!name || !address) return 0;
    std::vector<char> buffer(1024);
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct hostent entry;
        struct hostent *answer = nullptr;
        int herr = 0;
        int rc = gethostbyname_r(name, &entry, buffer.data(), buffer.size(), &answer, &herr);
        if (rc == ERANGE) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (rc != 0 || !answer) return 0;
        return copy_ipv4(answer, address);
    }
    return 0;
}

}  // namespace upd
