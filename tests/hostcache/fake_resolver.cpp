/*
 * Stands in for the system's resolver and clock so that the cache tests can script answers, move
 * time by hand and count look-ups. The tests store hosts and the time; the cache reaches them
 * through two function pointers that install() sets and restore() puts back. Each look-up is
 * counted, then answered from the script, refused, or given an address derived from the name.
 * Answers share one static record, so a caller must finish with one before asking for the next.
 */
#include "fake_resolver.h"

#include <atomic>
#include <map>
#include <mutex>

#include "download/host_cache_seams.h"
#include "upd/download.h"

namespace hostcache_test {
namespace {

std::atomic<uint32_t> fake_now{1700000000u};
std::mutex state_mutex;  // the cache serialises look-ups; this keeps the test's own reads safe
std::map<std::string, FakeHost> hosts;
std::map<std::string, int> calls_by_name;
int total_calls = 0;

// Storage of the answer record, like the system resolver's static one.
FakeHost answer_host;
struct hostent answer;
std::vector<char *> alias_ptrs, addr_ptrs;

// The library's own clock and resolver, put back by restore().
const upd::HostCacheClock system_clock = upd::host_cache_clock;
const upd::HostCacheResolver system_resolver = upd::host_cache_resolver;

uint32_t fake_clock()
{
    return fake_now.load();
}

struct hostent *fake_resolver(const char *name)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    ++total_calls;
    ++calls_by_name[name];
    auto it = hosts.find(name);
    if (it != hosts.end()) {
        // A copy, so the pointers handed out below stay valid after the lock is released, even if
        // set_host() replaces the scripted entry.
        answer_host = it->second;
    } else if (std::string(name).compare(0, 4, "fail") == 0) {
        // Reached only for names without a script: set_host() can still give an answer to a name
        // starting with "fail".
        h_errno = HOST_NOT_FOUND;
        return nullptr;
    } else {
        answer_host = FakeHost();
        answer_host.name = name;
        answer_host.addresses = {derived_address(name)};
    }
    // Both pointer arrays are rebuilt on each call because answer_host's strings were just
    // replaced; each ends in the null that readers of a hostent stop at.
    alias_ptrs.clear();
    for (std::string &a : answer_host.aliases) alias_ptrs.push_back(&a[0]);
    alias_ptrs.push_back(nullptr);
    addr_ptrs.clear();
    for (std::string &a : answer_host.addresses) addr_ptrs.push_back(&a[0]);
    addr_ptrs.push_back(nullptr);
    answer.h_name = answer_host.has_name ? &answer_host.name[0] : nullptr;
    answer.h_aliases = alias_ptrs.data();
    answer.h_addrtype = answer_host.addrtype;
    answer.h_length = answer_host.addresses.empty() ? 4 : static_cast<int>(answer_host.addresses[0].size());
    answer.h_addr_list = addr_ptrs.data();
    return &answer;
}

}  // namespace

void install()
{
    // Emptied before the swap, so no entry dated by another clock or answered by another resolver
    // survives into the test.
    resolv_uninit();
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        hosts.clear();
        calls_by_name.clear();
        total_calls = 0;
    }
    fake_now = 1700000000u;
    upd::host_cache_clock = fake_clock;
    upd::host_cache_resolver = fake_resolver;
}

void restore()
{
    resolv_uninit();
    upd::host_cache_clock = system_clock;
    upd::host_cache_resolver = system_resolver;
}

void set_host(const std::string &name, const FakeHost &host)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    hosts[name] = host;
}

// The 32-bit FNV-1a hash of the name, wrapping on overflow, fills the last three bytes after a
// fixed 10. For "a" the hash is 0xE40C292C, which gives 10.12.41.44.
std::string derived_address(const std::string &name)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    std::string a(4, '\0');
    a[0] = 10;
    a[1] = static_cast<char>(h >> 16);
    a[2] = static_cast<char>(h >> 8);
    a[3] = static_cast<char>(h);
    return a;
}

void set_now(uint32_t now)
{
    fake_now = now;
}

int resolver_calls()
{
    std::lock_guard<std::mutex> lock(state_mutex);
    return total_calls;
}

int resolver_calls(const std::string &name)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    auto it = calls_by_name.find(name);
    return it == calls_by_name.end() ? 0 : it->second;
}

}  // namespace hostcache_test
