// The host-name cache: hits, expiry, eviction, exact names, cuts and failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "download/host_cache_seams.h"
#include "download/resolve.h"
#include "fake_resolver.h"
#include "upd/download.h"

using namespace hostcache_test;

namespace {

// Must equal the time install() sets on the fake clock, since the tests express ages as offsets
// from it.
const uint32_t kStart = 1700000000u;

// Each test starts with an empty cache, no scripted hosts, zeroed call counts and the clock at
// kStart.
class HostCache : public ::testing::Test {
protected:
    void SetUp() override { install(); }
    void TearDown() override { restore(); }
};

// The four bytes in network order, as a resolver stores them in h_addr_list. Expects a valid
// dotted IPv4 address.
std::string addr(const char *dotted)
{
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return std::string(reinterpret_cast<const char *>(&a), 4);
}

std::string first_address(const struct hostent *h)
{
    return std::string(h->h_addr_list[0], static_cast<size_t>(h->h_length));
}

// Walks the list itself, because asking through zq_gethostbyname would add the name or drop
// expired entries and so change what is being checked. Takes no lock: for single-threaded tests
// only.
bool cached(const std::string &name)
{
    for (resolv_item *i = resolv.head; i; i = i->next)
        if (name == i->name) return true;
    return false;
}

}  // namespace

TEST_F(HostCache, SecondLookUpIsAnsweredFromTheCacheWithFirstAliasAndAddressOnly)
{
    struct Case {
        const char *label;
        FakeHost host;
        const char *expected_name;
        const char *expected_alias;
    } cases[] = {
        {"aliases and addresses",
         {true, "canon.example", {"a1", "a2", "a3"}, {addr("10.1.1.1"), addr("10.2.2.2")}},
         "canon.example",
         "a1"},
        {"no alias", {true, "bare.example", {}, {addr("10.3.3.3")}}, "bare.example", ""},
        {"no h_name", {false, "", {"only"}, {addr("10.4.4.4")}}, "", "only"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Every case asks for "srv", so the cache and the counters are reset here; otherwise the
        // second case would hit the first one's entry.
        install();
        set_host("srv", c.host);
        struct hostent *first = zq_gethostbyname("srv");
        ASSERT_NE(first, nullptr);
        EXPECT_NE(first, &hent_data) << "a miss answers the resolver's record";
        EXPECT_EQ(resolver_calls(), 1);
        EXPECT_EQ(resolv.count, 1);
        EXPECT_EQ(resolv.initialized, 1);

        // The last second of the entry's life: it was added at kStart and expires at an age of
        // 3600.
        set_now(kStart + 3599);
        struct hostent *again = zq_gethostbyname("srv");
        EXPECT_EQ(resolver_calls(), 1) << "a hit asks no resolver";
        ASSERT_EQ(again, &hent_data);
        EXPECT_STREQ(again->h_name, c.expected_name);
        // The name is served from the static buffer even when the resolver gave none; it is then
        // an empty string, not a null pointer.
        EXPECT_EQ(again->h_name, hent_name);
        ASSERT_NE(again->h_aliases[0], nullptr);
        EXPECT_STREQ(again->h_aliases[0], c.expected_alias);
        EXPECT_EQ(again->h_aliases[1], nullptr);
        EXPECT_EQ(again->h_addrtype, AF_INET);
        EXPECT_EQ(again->h_length, 4);
        EXPECT_EQ(first_address(again), c.host.addresses[0]);
        EXPECT_EQ(again->h_addr_list[1], nullptr);
        EXPECT_EQ(resolv.count, 1);
    }
}

// "a" is added at 0 s, "b" and "c" at 10 s. At 3600 s only "a" has reached the limit, the others
// being 3590 s old. At 3610 s "b" and "c" reach it, while the renewed "a" is 10 s old.
TEST_F(HostCache, EntriesExpireAfterAnHourAndAreResolvedAgain)
{
    ASSERT_NE(zq_gethostbyname("a"), nullptr);
    set_now(kStart + 10);
    ASSERT_NE(zq_gethostbyname("b"), nullptr);
    ASSERT_NE(zq_gethostbyname("c"), nullptr);
    EXPECT_EQ(resolv.count, 3);

    set_now(kStart + 3599);
    EXPECT_EQ(zq_gethostbyname("a"), &hent_data);
    EXPECT_EQ(resolver_calls("a"), 1);

    // At 3600 s "a" is expired; the same look-up drops it and resolves anew.
    set_now(kStart + 3600);
    struct hostent *fresh = zq_gethostbyname("a");
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, &hent_data);
    EXPECT_EQ(resolver_calls("a"), 2);
    // Still three: the old "a" went and the new one took its place, at the head of the list.
    EXPECT_EQ(resolv.count, 3);
    EXPECT_EQ(resolv.head->added, kStart + 3600);

    // One look-up removes every expired entry, whatever name it asks for.
    set_now(kStart + 3610);
    ASSERT_NE(zq_gethostbyname("d"), nullptr);
    EXPECT_EQ(resolv.count, 2);
    EXPECT_FALSE(cached("b"));
    EXPECT_FALSE(cached("c"));
    EXPECT_TRUE(cached("a"));
    EXPECT_TRUE(cached("d"));
}

// The clock is set back 1000 s, so the entry is dated in the future. It must count as expired
// rather than live until the clock catches up: two resolver calls, yet one entry, because the old
// one is replaced.
TEST_F(HostCache, ClockGoingBackwardsDoesNotKeepAnEntryForever)
{
    set_now(kStart + 1000);
    ASSERT_NE(zq_gethostbyname("a"), nullptr);
    set_now(kStart);
    zq_gethostbyname("a");
    EXPECT_EQ(resolver_calls("a"), 2);
    EXPECT_EQ(resolv.count, 1);
}

// The cache holds 20 names. All are added at the same fake time, so age cannot decide and the
// earliest added must go: n20 pushes out n0, then asking for n0 again pushes out n1.
TEST_F(HostCache, TwentyOneNamesEvictTheFirst)
{
    for (int i = 0; i < 21; ++i) ASSERT_NE(zq_gethostbyname(("n" + std::to_string(i)).c_str()), nullptr);
    EXPECT_EQ(resolv.count, 20);
    EXPECT_FALSE(cached("n0"));
    for (int i = 1; i < 21; ++i) EXPECT_TRUE(cached("n" + std::to_string(i))) << i;
    zq_gethostbyname("n0");
    EXPECT_EQ(resolver_calls("n0"), 2);
    EXPECT_EQ(resolv.count, 20);
    EXPECT_FALSE(cached("n1"));

    // The list stays consistent in both directions.
    int forward = 0;
    // Starts as null because the head must have no predecessor; after that each prev must name the
    // item just visited.
    resolv_item *last = nullptr;
    for (resolv_item *i = resolv.head; i; i = i->next, ++forward) {
        EXPECT_EQ(i->prev, last);
        last = i;
    }
    EXPECT_EQ(forward, 20);
}

TEST_F(HostCache, EvictionTakesTheOldestEntry)
{
    // Entries made at different times: the one with the greatest age goes.
    for (int i = 0; i < 20; ++i) {
        set_now(kStart + static_cast<uint32_t>(i));
        zq_gethostbyname(("t" + std::to_string(i)).c_str());
    }
    set_now(kStart + 100);
    // At 100 s "t0" is far from expiry, so only the need for room can remove it. Were a hit to
    // renew it, "t1" would be evicted instead.
    zq_gethostbyname("t0");  // a hit: entries are never refreshed
    zq_gethostbyname("new");
    EXPECT_EQ(resolv.count, 20);
    EXPECT_FALSE(cached("t0"));
    EXPECT_TRUE(cached("t1"));
    EXPECT_TRUE(cached("new"));
}

// Keys are case-sensitive. The two spellings get different addresses, so a mix-up shows in the
// answer as well as in the count; "SERVER" has no script and costs a third call.
TEST_F(HostCache, NamesAreComparedExactly)
{
    set_host("Server", {true, "upper", {}, {addr("10.0.0.1")}});
    set_host("server", {true, "lower", {}, {addr("10.0.0.2")}});
    zq_gethostbyname("Server");
    zq_gethostbyname("server");
    EXPECT_EQ(resolver_calls(), 2);
    EXPECT_EQ(resolv.count, 2);
    EXPECT_EQ(first_address(zq_gethostbyname("Server")), addr("10.0.0.1"));
    EXPECT_EQ(first_address(zq_gethostbyname("server")), addr("10.0.0.2"));
    EXPECT_EQ(resolver_calls(), 2);
    zq_gethostbyname("SERVER");
    EXPECT_EQ(resolver_calls(), 3);
}

// The first look-up only fills the cache; the second is copied into the static buffers, where 399
// characters and the terminator fit. Both strings are longer, at 500 and 450 characters.
TEST_F(HostCache, LongNamesAndAliasesAreCutOnAHit)
{
    const std::string long_name(500, 'n'), long_alias(450, 'a');
    set_host("long", {true, long_name, {long_alias}, {addr("10.9.9.9")}});
    zq_gethostbyname("long");
    struct hostent *hit = zq_gethostbyname("long");
    ASSERT_EQ(hit, &hent_data);
    EXPECT_EQ(std::string(hit->h_name), long_name.substr(0, 399));
    EXPECT_EQ(std::string(hit->h_aliases[0]), long_alias.substr(0, 399));
    EXPECT_EQ(hent_name[399], '\0');
}

TEST_F(HostCache, FailedLookUpIsNotCached)
{
    // Cleared first, so that the value checked below can only come from this look-up.
    h_errno = 0;
    EXPECT_EQ(zq_gethostbyname("fail.example"), nullptr);
    EXPECT_EQ(h_errno, HOST_NOT_FOUND);
    EXPECT_EQ(resolv.count, 0);
    EXPECT_EQ(zq_gethostbyname("fail.example"), nullptr);
    EXPECT_EQ(resolver_calls("fail.example"), 2);
}

// The initialized flag staying 0 shows that a null name is turned away before the cache is even
// set up.
TEST_F(HostCache, NullNameLeavesTheCacheUntouched)
{
    h_errno = 0;
    EXPECT_EQ(zq_gethostbyname(nullptr), nullptr);
    EXPECT_EQ(h_errno, NO_DATA);
    EXPECT_EQ(resolver_calls(), 0);
    EXPECT_EQ(resolv.initialized, 0);
}

TEST_F(HostCache, UninitEmptiesTheCacheAndALaterLookUpSetsItUpAgain)
{
    EXPECT_EQ(resolv_uninit(), 0) << "uninit of a cache never used";
    for (const char *n : {"x", "y", "z"}) zq_gethostbyname(n);
    EXPECT_EQ(resolv.count, 3);
    EXPECT_EQ(resolv_uninit(), 0);
    EXPECT_EQ(resolv.count, 0);
    EXPECT_EQ(resolv.head, nullptr);
    EXPECT_EQ(resolv.initialized, 0);

    // "x" was resolved once before the uninit, so a second call proves that its entry did not
    // survive.
    ASSERT_NE(zq_gethostbyname("x"), nullptr);
    EXPECT_EQ(resolver_calls("x"), 2);
    EXPECT_EQ(resolv.initialized, 1);
    EXPECT_EQ(resolv.count, 1);
}

TEST_F(HostCache, AddToListIgnoresUnusableInput)
{
    struct hostent no_address {};
    // One null serves as both lists: no aliases and no addresses, although h_length claims 4
    // bytes.
    char *empty[1] = {nullptr};
    no_address.h_aliases = empty;
    no_address.h_addr_list = empty;
    no_address.h_length = 4;
    no_address.h_addrtype = AF_INET;
    resolv_add_to_list(nullptr, &no_address);
    resolv_add_to_list("name", nullptr);
    resolv_add_to_list("name", &no_address);  // a hit could give no address: not kept
    EXPECT_EQ(resolv.count, 0);
    EXPECT_EQ(resolv.head, nullptr);
    // Nothing to compare afterwards: these two calls must simply return when given null.
    resolv_free_item(nullptr);
    hostent_to_static(nullptr);
}

TEST_F(HostCache, AddressLongerThanTheStaticBufferIsCutAndItsLengthToo)
{
    std::string wide(64, '\x5a');
    // Index 39 is the last byte that fits in 40. Making it differ from its neighbours shows a copy
    // that stops short or is shifted.
    wide[39] = '\x01';
    set_host("wide", {true, "wide", {}, {wide}, AF_INET6});
    zq_gethostbyname("wide");
    struct hostent *hit = zq_gethostbyname("wide");
    ASSERT_EQ(hit, &hent_data);
    EXPECT_EQ(hit->h_length, 40) << "the answer never claims more bytes than hent_addr holds";
    EXPECT_EQ(std::string(hit->h_addr_list[0], 40), wide.substr(0, 40));
    EXPECT_EQ(resolv.head->hent.h_length, 64) << "the entry keeps the whole address";
}

// "multi" is asked for twice to cover a miss and then a hit. "six" does resolve, but to a 16-byte
// IPv6 address, which cannot go into an in_addr and so counts as failure.
TEST_F(HostCache, ServerAddressSeamCopiesTheFirstIPv4Address)
{
    set_host("multi", {true, "multi", {}, {addr("10.7.0.1"), addr("10.7.0.2")}});
    set_host("six", {true, "six", {}, {std::string(16, '\1')}, AF_INET6});
    struct Case {
        const char *name;
        int ok;
        const char *address;
    } cases[] = {{"multi", 1, "10.7.0.1"}, {"multi", 1, "10.7.0.1"}, {"fail.x", 0, nullptr}, {"six", 0, nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        in_addr a;
        a.s_addr = 0;
        EXPECT_EQ(upd::resolve_server_address(c.name, &a), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(&a), 4), addr(c.address));
        }
    }
    EXPECT_EQ(resolver_calls("multi"), 1) << "the second look-up was a hit";
    in_addr a;
    EXPECT_EQ(upd::resolve_server_address(nullptr, &a), 0);
}
