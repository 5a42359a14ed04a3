// Process-wide cache of host-name look-ups, guarded by one mutex.
#include "upd/download.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "download/host_cache_seams.h"
#include "upd/platform.h"

// ---- Exported data ----------------------------------------------------

resolv_cache resolv;
// A cache hit is answered from this one set of static buffers, so each hit overwrites the answer
// of the hit before it.
struct hostent hent_data;
char hent_name[400];
char hent_alias[400];
char hent_addr[40];
char *hent_aliases[2] = {hent_alias, nullptr};
// One address and the null that ends the list; a cached answer carries no second address.
char *hent_addr_list[2] = {hent_addr, nullptr};

namespace upd {
namespace {

const int64_t kExpirySeconds = 3600;
const int kMaxEntries = 20;

uint32_t system_clock()
{
    return static_cast<uint32_t>(time(nullptr));
}

struct hostent *system_resolver(const char *name)
{
    return gethostbyname(name);
}

// Guards setting up and tearing down resolv.mutex; never destroyed itself, so two
// first look-ups racing each other set the cache mutex up exactly once.
pthread_mutex_t init_guard = PTHREAD_MUTEX_INITIALIZER;

// Age of an entry. A clock that went backwards makes the entry count as expired,
// so it is resolved again rather than kept for an unbounded time.
int64_t age_of(const resolv_item *item, uint32_t now)
{
    // Widened to 64 bits before subtracting, so a clock set back shows as a negative age: now 100
    // and added 160 give -60, not a huge unsigned number. Line by line callers then see 3600,
    // which is just enough to expire.
    int64_t age = static_cast<int64_t>(now) - static_cast<int64_t>(item->added);
    return age < 0 ? kExpirySeconds : age;
}

// Only relinks the neighbours: the caller holds the lock, frees the item and lowers resolv.count.
void unlink_item(resolv_item *item)
{
    if (item->prev)
        item->prev->next = item->next;
    else
        resolv.head = item->next;
    if (item->next) item->next->prev = item->prev;
    item->next = item->prev = nullptr;
}

}  // namespace

HostCacheClock host_cache_clock = system_clock;
HostCacheResolver host_cache_resolver = system_resolver;

void host_cache_ensure_initialized()
{
    // The acquire load pairs with the release store below, so a thread that sees 1 also sees the
    // finished mutex and can skip init_guard.
    if (__atomic_load_n(&resolv.initialized, __ATOMIC_ACQUIRE)) return;
    pthread_mutex_lock(&init_guard);
    // Tested again under the guard, since another thread may have finished the setup while this
    // one waited.
    if (!resolv.initialized) {
        pthread_mutex_init(&resolv.mutex, nullptr);
        __atomic_store_n(&resolv.initialized, 1, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&init_guard);
}

// The caller holds resolv.mutex, also while the resolver runs. One walk drops every expired entry
// and finds the match. A hit returns the static hent_data, a miss the resolver's own answer.
struct hostent *host_cache_lookup_locked(const char *name)
{
    const uint32_t now = host_cache_clock();
    resolv_item *hit = nullptr;
    for (resolv_item *item = resolv.head; item;) {
        // Read first, because the item may be freed below.
        resolv_item *next = item->next;
        // Added at 1000, an entry still serves at 4599 (age 3599) and is dropped at 4600 (age
        // 3600).
        if (age_of(item, now) >= kExpirySeconds) {
            unlink_item(item);
            resolv_free_item(item);
            --resolv.count;
        } else if (!hit && strcmp(item->name, name) == 0) {
            hit = item;
        }
        item = next;
    }
    if (hit) {
        // Copied out, so the caller never holds a pointer into an entry that a later expiry or
        // eviction frees.
        hostent_to_static(&hit->hent);
        return &hent_data;
    }
    struct hostent *answer = host_cache_resolver(name);
    // A failed look-up is not stored, so the next call for that name asks the resolver again.
    if (answer) resolv_add_to_list(name, answer);
    return answer;
}

}  // namespace upd

// ---- Exported functions -----------------------------------------------

struct hostent *zq_gethostbyname(const char *name)
{
    if (!name) {
        h_errno = NO_DATA;
        return nullptr;
    }
    upd::host_cache_ensure_initialized();
    pthread_mutex_lock(&resolv.mutex);
    struct hostent *answer = upd::host_cache_lookup_locked(name);
    pthread_mutex_unlock(&resolv.mutex);
    return answer;
}

void resolv_add_to_list(const char *name, const struct hostent *answer)
{
    if (!name || !answer) return;
    // Only an answer with an address is worth keeping: a hit must give one.
    if (!answer->h_addr_list || !answer->h_addr_list[0] || answer->h_length <= 0) return;

    // Zeroed memory lets resolv_free_item release the item at whatever step the building fails.
    resolv_item *item = static_cast<resolv_item *>(calloc(1, sizeof(resolv_item)));
    if (!item) return;
    item->name = IN_strdup_alloc(name);
    if (answer->h_name) item->hent.h_name = IN_strdup_alloc(answer->h_name);
    // Two slots, the second left null: it ends the list for readers and for the loops in
    // resolv_free_item.
    item->hent.h_aliases = static_cast<char **>(calloc(2, sizeof(char *)));
    item->hent.h_addr_list = static_cast<char **>(calloc(2, sizeof(char *)));
    if (!item->name || (answer->h_name && !item->hent.h_name) || !item->hent.h_aliases || !item->hent.h_addr_list) {
        resolv_free_item(item);
        return;
    }
    if (answer->h_aliases && answer->h_aliases[0]) {
        item->hent.h_aliases[0] = IN_strdup_alloc(answer->h_aliases[0]);
        if (!item->hent.h_aliases[0]) {
            resolv_free_item(item);
            return;
        }
    }
    // The address is raw bytes counted by h_length, not a string.
    char *address = static_cast<char *>(malloc(static_cast<size_t>(answer->h_length)));
    if (!address) {
        resolv_free_item(item);
        return;
    }
    memcpy(address, answer->h_addr_list[0], static_cast<size_t>(answer->h_length));
    item->hent.h_addr_list[0] = address;
    item->hent.h_length = answer->h_length;
    item->hent.h_addrtype = answer->h_addrtype;

    // Linked only once complete, and at the head, so the list runs from newest to oldest
    // insertion.
    item->next = resolv.head;
    if (resolv.head) resolv.head->prev = item;
    resolv.head = item;
    const uint32_t now = upd::host_cache_clock();
    item->added = now;
    ++resolv.count;

    if (resolv.count > upd::kMaxEntries) {
        // The oldest goes; among equal ages the one nearest the tail (made earliest).
        resolv_item *victim = nullptr;
        // Starting below 0 lets even an age of 0 be chosen, so a victim is always found. The 21st
        // entry triggers this, and 20 remain.
        int64_t oldest = -1;
        for (resolv_item *it = resolv.head; it; it = it->next) {
            int64_t age = upd::age_of(it, now);
            if (age >= oldest) {
                oldest = age;
                victim = it;
            }
        }
        upd::unlink_item(victim);
        resolv_free_item(victim);
        --resolv.count;
    }
}

void hostent_to_static(const struct hostent *entry)
{
    if (!entry) return;
    memset(hent_name, 0, sizeof hent_name);
    // At most 399 characters are copied; the zeroed last byte ends the string.
    if (entry->h_name) strncpy(hent_name, entry->h_name, sizeof hent_name - 1);

    // An address longer than the static buffer is cut to fit, and the answer's
    // length says how much of it there is.
    int length = entry->h_length;
    if (length < 0) length = 0;
    if (length > static_cast<int>(sizeof hent_addr)) length = static_cast<int>(sizeof hent_addr);
    memset(hent_addr, 0, sizeof hent_addr);
    if (entry->h_addr_list && entry->h_addr_list[0])
        memcpy(hent_addr, entry->h_addr_list[0], static_cast<size_t>(length));

    memset(hent_alias, 0, sizeof hent_alias);
    if (entry->h_aliases && entry->h_aliases[0]) strncpy(hent_alias, entry->h_aliases[0], sizeof hent_alias - 1);

    hent_aliases[0] = hent_alias;
    hent_aliases[1] = nullptr;
    hent_addr_list[0] = hent_addr;
    hent_addr_list[1] = nullptr;
    hent_data.h_name = hent_name;
    hent_data.h_aliases = hent_aliases;
    hent_data.h_addrtype = entry->h_addrtype;
    hent_data.h_length = length;
    hent_data.h_addr_list = hent_addr_list;
}

// Takes half-built items too: null members are skipped or passed to free, which ignores them.
void resolv_free_item(resolv_item *item)
{
    if (!item) return;
    free(item->name);
    free(item->hent.h_name);
    if (item->hent.h_aliases) {
        for (char **p = item->hent.h_aliases; *p; ++p) free(*p);
        free(item->hent.h_aliases);
    }
    if (item->hent.h_addr_list) {
        for (char **p = item->hent.h_addr_list; *p; ++p) free(*p);
        free(item->hent.h_addr_list);
    }
    free(item);
}

int resolv_uninit(void)
{
    pthread_mutex_lock(&upd::init_guard);
    // Gives the destroy below a valid mutex even when no look-up ever ran.
    if (!resolv.initialized) pthread_mutex_init(&resolv.mutex, nullptr);
    while (resolv_item *item = resolv.head) {
        upd::unlink_item(item);
        resolv_free_item(item);
        --resolv.count;
    }
    int result = pthread_mutex_destroy(&resolv.mutex);
    // Back to the state at load: a later look-up sets the cache up again.
    resolv.head = nullptr;
    resolv.count = 0;
    memset(&resolv.mutex, 0, sizeof resolv.mutex);
    // Cleared last, after the list and mutex are reset, while init_guard still holds off a new
    // setup.
    __atomic_store_n(&resolv.initialized, 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&upd::init_guard);
    return result;
}
