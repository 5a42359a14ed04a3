// Name resolution for the HTTP exchange: server names through the cache, proxy names directly,
// every address of a name through getaddrinfo, and the address literals of URLs.
#include "download/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "download/host_cache_seams.h"
#include "upd/download.h"

namespace upd {
namespace {

// Both resolve functions end here. It takes the first address of the list only, and on 0 it leaves
// *address as it was. The family and length are tested first, because the copy below assumes
// exactly four bytes of IPv4.
int copy_ipv4(const struct hostent *answer, struct in_addr *address)
{
    if (!answer || answer->h_addrtype != AF_INET || answer->h_length != static_cast<int>(sizeof(in_addr)) ||
        !answer->h_addr_list || !answer->h_addr_list[0])
        return 0;
    memcpy(address, answer->h_addr_list[0], sizeof(in_addr));
    return 1;
}

// A failed lookup and an unknown name both give an empty vector, so the caller can't tell one from
// the other.
std::vector<struct sockaddr_storage> system_lookup(const char *name)
{
    std::vector<struct sockaddr_storage> found;
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo repeats an address once per type it supports, and the
    // repeats would use up the places under kMaxPeerAddresses.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *answers = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &answers) != 0) return found;
    // Only stored entries count towards the limit: one skipped for its family or size takes no
    // place.
    for (const struct addrinfo *a = answers; a != nullptr && found.size() < kMaxPeerAddresses; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addr == nullptr ||
            a->ai_addrlen > sizeof(struct sockaddr_storage))
            continue;
        struct sockaddr_storage address;
        // An IPv4 address fills just the front of the storage; the rest must not hold stack
        // garbage.
        memset(&address, 0, sizeof(address));
        memcpy(&address, a->ai_addr, a->ai_addrlen);
        found.push_back(address);
    }
    freeaddrinfo(answers);
    return found;
}

}  // namespace

AddressLookup address_lookup = system_lookup;

int numeric_address(const char *host, struct sockaddr_storage *address)
{
    if (host == nullptr || address == nullptr) return 0;
    // The zeroing is what leaves the port, and for IPv6 the scope, at 0: below, only the address
    // and family are set.
    memset(address, 0, sizeof(*address));
    // Spaces would be skipped or ended at by the converters: a text that
    // holds any is no address.
    if (strpbrk(host, " \t\r\n") != nullptr) return 0;
    if (host[0] == '[') {
        const size_t length = strlen(host);
        // At least one character must stand between the brackets: "[]" has length 2 and is
        // refused, while "[::1]" has length 5 and gives the three characters "::1".
        if (length < 3 || host[length - 1] != ']') return 0;
        const std::string inside(host + 1, length - 2);
        struct sockaddr_in6 *v6 = reinterpret_cast<struct sockaddr_in6 *>(address);
        if (inet_pton(AF_INET6, inside.c_str(), &v6->sin6_addr) != 1) return 0;
        v6->sin6_family = AF_INET6;
        return 1;
    }
    struct sockaddr_in *v4 = reinterpret_cast<struct sockaddr_in *>(address);
    // Short forms pass too: "127.1" is read as 127.0.0.1.
    if (inet_aton(host, &v4->sin_addr) == 0) return 0;
    v4->sin_family = AF_INET;
    return 1;
}

// Comparing the whole storage would let ports and padding decide, so only the family and address
// bytes count. Two addresses of a family other than these two are never the same.
bool same_address(const struct sockaddr_storage &a, const struct sockaddr_storage &b)
{
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET)
        return memcmp(&reinterpret_cast<const struct sockaddr_in &>(a).sin_addr,
                      &reinterpret_cast<const struct sockaddr_in &>(b).sin_addr, sizeof(struct in_addr)) == 0;
    if (a.ss_family == AF_INET6)
        return memcmp(&reinterpret_cast<const struct sockaddr_in6 &>(a).sin6_addr,
                      &reinterpret_cast<const struct sockaddr_in6 &>(b).sin6_addr, sizeof(struct in6_addr)) == 0;
    return false;
}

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
    // The buffer grows fourfold on each ERANGE: 1024, 4096, 16384 and so on, up to 16 MiB on the
    // eighth and last attempt.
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
        // An unknown name can come back as rc 0 with a null answer, so both are tested.
        if (rc != 0 || !answer) return 0;
        // The answer points into entry and buffer, so the address is copied out before they go out
        // of scope.
        return copy_ipv4(answer, address);
    }
    return 0;
}

}  // namespace upd
