// The parts of a URL as the client takes them: scheme, host as written and
// as resolved, port, path and the authority of the Host line.
#include <gtest/gtest.h>

#include <string>

#include "download/url_parts.h"

namespace {

using upd::DlCode;
using upd::UrlParts;

struct Good {
    const char *url;
    bool https;
    const char *host;
    const char *address;
    bool v6;
    bool v4;
    int port;
    const char *path;
    const char *authority;
};

TEST(UrlParts, GoodUrlsGiveTheirParts)
{
    const Good cases[] = {
        {"http://example.org/a", false, "example.org", "example.org", false, false, 80, "/a", "example.org"},
        {"https://example.org/a", true, "example.org", "example.org", false, false, 443, "/a", "example.org"},
        {"https://example.org:443/", true, "example.org", "example.org", false, false, 443, "/", "example.org"},
        {"https://example.org:80/", true, "example.org", "example.org", false, false, 80, "/", "example.org:80"},
        {"http://example.org:443/", false, "example.org", "example.org", false, false, 443, "/", "example.org:443"},
        {"http://127.0.0.1:8080/x?y=1", false, "127.0.0.1", "127.0.0.1", false, true, 8080, "/x?y=1", "127.0.0.1:8080"},
        // The forms inet_aton reads are written canonically for resolving.
        {"http://127.1/x", false, "127.1", "127.0.0.1", false, true, 80, "/x", "127.1"},
        {"http://[::1]/x", false, "[::1]", "::1", true, false, 80, "/x", "[::1]"},
        {"http://[::1]:8080/x", false, "[::1]", "::1", true, false, 8080, "/x", "[::1]:8080"},
        {"https://[::1]:443/x", true, "[::1]", "::1", true, false, 443, "/x", "[::1]"},
        {"https://[0:0:0:0:0:0:0:1]:8443/", true, "[0:0:0:0:0:0:0:1]", "::1", true, false, 8443, "/",
         "[0:0:0:0:0:0:0:1]:8443"},
        {"http://[2001:DB8::A]/p", false, "[2001:DB8::A]", "2001:db8::a", true, false, 80, "/p", "[2001:DB8::A]"},
        {"http://[::ffff:127.0.0.1]:81/", false, "[::ffff:127.0.0.1]", "::ffff:127.0.0.1", true, false, 81, "/",
         "[::ffff:127.0.0.1]:81"},
        // Text before the scheme stays out of the parts; the first scheme wins.
        {"xhttps://h/p", true, "h", "h", false, false, 443, "/p", "h"},
        {"http://h/p?u=https://other/", false, "h", "h", false, false, 80, "/p?u=https://other/", "h"},
        // A name that is no address is left to the resolver.
        {"http://1host/x", false, "1host", "1host", false, false, 80, "/x", "1host"},
    };
    for (const Good &c : cases) {
        SCOPED_TRACE(c.url);
        UrlParts parts;
        ASSERT_EQ(upd::parse_url(c.url, &parts), DlCode::kOk);
        EXPECT_EQ(parts.https, c.https);
        EXPECT_EQ(parts.host, c.host);
        EXPECT_EQ(parts.address, c.address);
        EXPECT_EQ(parts.literal_v6, c.v6);
        EXPECT_EQ(parts.literal_v4, c.v4);
        EXPECT_EQ(parts.port, c.port);
        EXPECT_EQ(parts.path, c.path);
        EXPECT_EQ(parts.authority(), c.authority);
    }
}

TEST(UrlParts, BadUrlsAreRefused)
{
    const char *cases[] = {
        "ftp://h/x",                     // no http scheme
        "http://",                       // nothing after it
        "http:///x",                     // empty host
        "http://h",                      // no path
        "http://h:80",                   // no path after the port
        "http://h:0/x",                  // port out of range
        "http://h:65536/x",              // port out of range
        "http://h:-1/x",                 // port out of range
        "http://[::1/x",                 // bracket never closed
        "http://[]/x",                   // empty brackets
        "http://[127.0.0.1]/x",          // brackets hold no IPv6 address
        "http://[example.org]/x",        // nor a name
        "http://[::1%25lo]/x",           // zone ids are not taken
        "http://[fe80::1%lo]/x",         // zone ids are not taken
        "http://[::1]x/y",               // junk after the bracket
        "http://[::1]",                  // no path
        "http://[::1]:/x",               // empty port
        "http://[::1]:99999/x",          // port out of range
        "http://[1:2:3:4:5:6:7:8:9]/x",  // too many groups
        "http://::1/x",                  // an IPv6 address must be bracketed
        "http://h/a b",                  // space
        "http://h/a\x7f",                // DEL
    };
    for (const char *url : cases) {
        SCOPED_TRACE(url);
        UrlParts parts;
        parts.host = "left over";
        EXPECT_EQ(upd::parse_url(url, &parts), DlCode::kBadUrl);
    }
    UrlParts parts;
    EXPECT_EQ(upd::parse_url(nullptr, &parts), DlCode::kBadUrl);
}

}  // namespace
