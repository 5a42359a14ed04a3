// The host-name cache of the shared library with the system's resolver.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "upd/download.h"

TEST(HostCacheSystem, LocalhostResolvesOnceThenComesFromTheCache)
{
    struct Case {
        const char *name;
    } cases[] = {{"localhost"}, {"127.0.0.1"}};
    // Entries are keyed by the text asked for, so these two names take one entry each although
    // both lead to loopback; hence the count of 2 at the end.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct hostent *first = zq_gethostbyname(c.name);
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(first->h_addrtype, AF_INET);
        ASSERT_EQ(first->h_length, 4);
        in_addr a;
        memcpy(&a, first->h_addr_list[0], 4);
        EXPECT_EQ(ntohl(a.s_addr) >> 24, 127u) << inet_ntoa(a);
        const int count = resolv.count;

        struct hostent *second = zq_gethostbyname(c.name);
        // An answer in hent_data marks a hit; the unchanged count below confirms that no second
        // entry was made.
        ASSERT_EQ(second, &hent_data);
        EXPECT_EQ(resolv.count, count);
        in_addr b;
        memcpy(&b, second->h_addr_list[0], 4);
        EXPECT_EQ(a.s_addr, b.s_addr);
    }
    EXPECT_EQ(resolv.count, 2);
    EXPECT_EQ(resolv_uninit(), 0);
    EXPECT_EQ(resolv.count, 0);
}
