// A scripted resolver and clock for the host-name cache.
#ifndef UPD_TESTS_HOSTCACHE_FAKE_RESOLVER_H
#define UPD_TESTS_HOSTCACHE_FAKE_RESOLVER_H

#include <netdb.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace hostcache_test {

struct FakeHost {
    bool has_name = true;
    std::string name;                    // h_name
    std::vector<std::string> aliases;    // h_aliases
    std::vector<std::string> addresses;  // h_addr_list, each `length` bytes
    int addrtype = AF_INET;
};

// Replaces the cache's clock and resolver and empties the cache; restore() undoes it.
void install();
void restore();

// The answer for `name`. Names without one: names starting with "fail" are not found
// (h_errno HOST_NOT_FOUND); any other name answers one IPv4 address derived from it.
void set_host(const std::string &name, const FakeHost &host);
std::string derived_address(const std::string &name);  // 4 bytes

void set_now(uint32_t now);
int resolver_calls();  // since install()
int resolver_calls(const std::string &name);

}  // namespace hostcache_test

#endif
