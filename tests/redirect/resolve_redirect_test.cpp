// Resolving a Location against the URL asked for: the reference examples
// of RFC 3986 (5.4) that an http URL can take, and what is refused.
#include <gtest/gtest.h>

#include <string>

#include "download/redirect.h"

using upd::DlCode;
using upd::resolve_redirect;

namespace {

// Feeds resolve_redirect a base URL and a Location, then checks both the code it returns and the
// string it leaves in the output argument. A table of cases drives the first test, and two more
// cover the length at which a result stops being accepted and arguments that are null or no URL.
// The tests share only constant data and each has its own output string, so their order does not
// matter.
struct Case {
    const char *base;
    const char *location;
    const char *expected;  // null: refused
};

// The path ends in a parameter and a query follows, so the rows show what each kind of reference
// keeps: "?y" keeps d;p and replaces q, "#s" keeps both, and "g" replaces everything after the
// last slash of the path.
const char kBase[] = "http://a/b/c/d;p?q";

const Case kCases[] = {
    // RFC 3986, 5.4.1 (an empty path after an authority reads as "/").
    {kBase, "g", "http://a/b/c/g"},
    {kBase, "./g", "http://a/b/c/g"},
    {kBase, "g/", "http://a/b/c/g/"},
    {kBase, "/g", "http://a/g"},
    {kBase, "//g", "http://g/"},
    {kBase, "?y", "http://a/b/c/d;p?y"},
    {kBase, "g?y", "http://a/b/c/g?y"},
    {kBase, "#s", "http://a/b/c/d;p?q"},
    {kBase, "g#s", "http://a/b/c/g"},
    {kBase, "g?y#s", "http://a/b/c/g?y"},
    {kBase, ";x", "http://a/b/c/;x"},
    {kBase, "g;x", "http://a/b/c/g;x"},
    {kBase, "g;x?y#s", "http://a/b/c/g;x?y"},
    {kBase, ".", "http://a/b/c/"},
    {kBase, "./", "http://a/b/c/"},
    {kBase, "..", "http://a/b/"},
    {kBase, "../", "http://a/b/"},
    {kBase, "../g", "http://a/b/g"},
    {kBase, "../..", "http://a/"},
    {kBase, "../../", "http://a/"},
    {kBase, "../../g", "http://a/g"},
    // RFC 3986, 5.4.2.
    {kBase, "../../../g", "http://a/g"},
    {kBase, "../../../../g", "http://a/g"},
    {kBase, "/./g", "http://a/g"},
    {kBase, "/../g", "http://a/g"},
    {kBase, "g.", "http://a/b/c/g."},
    {kBase, ".g", "http://a/b/c/.g"},
    {kBase, "g..", "http://a/b/c/g.."},
    {kBase, "..g", "http://a/b/c/..g"},
    {kBase, "./../g", "http://a/b/g"},
    {kBase, "./g/.", "http://a/b/c/g/"},
    {kBase, "g/./h", "http://a/b/c/g/h"},
    {kBase, "g/../h", "http://a/b/c/h"},
    {kBase, "g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {kBase, "g;x=1/../y", "http://a/b/c/y"},
    {kBase, "g?y/./x", "http://a/b/c/g?y/./x"},
    {kBase, "g?y/../x", "http://a/b/c/g?y/../x"},
    {kBase, "g#s/./x", "http://a/b/c/g"},
    {kBase, "g#s/../x", "http://a/b/c/g"},
    {kBase, "http:g", nullptr},  // names no server
    {kBase, "g:h", nullptr},     // another scheme
    {kBase, "", nullptr},
    // Absolute URLs: the scheme without regard to case, the host as written.
    {kBase, "http://other.example:8080/x/../y?z#f", "http://other.example:8080/y?z"},
    {kBase, "HTTPS://Other.Example/x", "https://Other.Example/x"},
    {kBase, "https://a", "https://a/"},
    {kBase, "http://a?x", "http://a/?x"},
    {kBase, "http://a:/x", "http://a/x"},
    {kBase, "http://[::1]:8080/x", "http://[::1]:8080/x"},
    {"https://h:8443/dir/f", "g", "https://h:8443/dir/g"},
    {"https://h:8443/dir/f", "//k/x", "https://k/x"},
    {"http://h:81/", "g", "http://h:81/g"},
    {"http://[::1]:81/a/b", "../c", "http://[::1]:81/c"},
    // The base as its request asked for it.
    {"http://a//x/y", "g", "http://a//x/g"},
    {"http://a:80/x", "g", "http://a/g"},
    {"http://a:8?q/b/c", "g", "http://a:8/b/g"},
    {"http://a/b#f", "?y", "http://a/b?y"},
    // From https to http, never.
    {"https://h/x", "http://h/x", nullptr},
    {"https://h/x", "HTTP://h/x", nullptr},
    // Other schemes.
    {kBase, "ftp://a/x", nullptr},
    {kBase, "file:///etc/passwd", nullptr},
    {kBase, "javascript:alert(1)", nullptr},
    {kBase, "mailto:u@a", nullptr},
    {kBase, "httpx://a/x", nullptr},
    // User info.
    {kBase, "http://user@a/x", nullptr},
    {kBase, "http://user:pw@a/x", nullptr},
    {kBase, "//user@a/x", nullptr},
    // Servers that cannot be asked.
    {kBase, "http:///x", nullptr},
    {kBase, "http://a:99999/x", nullptr},
    {kBase, "http://a:0/x", nullptr},
    {kBase, "http://a:8o/x", nullptr},
    {kBase, "http://a:b:c/x", nullptr},
    {kBase, "http://[::1/x", nullptr},
    {kBase, "http://[::1]x/y", nullptr},
    {kBase, "http://[zz]/x", nullptr},
    {kBase, "http://a<b/x", nullptr},
    // Bytes that would break the request.
    {kBase, "/a b", nullptr},
    {kBase, "/a\tb", nullptr},
    {kBase, "/a\r\nSet-Cookie: x", nullptr},
    {kBase, "/a\x7f", nullptr},
    {kBase, "/a\x01", nullptr},
};

TEST(ResolveRedirect, ReferenceTable)
{
    for (const Case &c : kCases) {
        // Builds a std::string from the Location, so no row may hold a null one; that case is
        // tested separately below. The brackets make an empty Location visible in the failure
        // output.
        SCOPED_TRACE(std::string(c.base) + " + [" + c.location + "]");
        // Starts non-empty so that a refusal passes only if the call clears the output; with an
        // empty start, a call that never touched it would pass too.
        std::string url = "stale";
        const DlCode code = resolve_redirect(c.base, c.location, &url);
        if (c.expected == nullptr) {
            EXPECT_EQ(code, DlCode::kRedirectRefused);
            EXPECT_EQ(url, "");
        } else {
            EXPECT_EQ(code, DlCode::kOk);
            EXPECT_EQ(url, c.expected);
        }
    }
}

// Pins the longest accepted result at 2048 bytes, with 2049 as the first length refused.
TEST(ResolveRedirect, LengthBound)
{
    const std::string prefix = "http://a/";
    const struct {
        size_t url_length;
        bool followed;
    } lengths[] = {{2047, true}, {2048, true}, {2049, false}, {5000, false}};
    for (const auto &l : lengths) {
        SCOPED_TRACE(l.url_length);
        // The padding makes the whole URL, not just its path, the wanted length: the prefix is 9
        // bytes, so 2048 takes 2039 of 'x'. Lengths in the table must not be below 9, or the
        // unsigned subtraction wraps.
        const std::string location = prefix + std::string(l.url_length - prefix.size(), 'x');
        std::string url;
        // Absolute, and relative to a base whose result has the same length.
        EXPECT_EQ(resolve_redirect(kBase, location.c_str(), &url), l.followed ? DlCode::kOk : DlCode::kRedirectRefused);
        EXPECT_EQ(url, l.followed ? location : "");
        // Keeps the last byte of the prefix, the slash, so the Location is an absolute path that
        // resolves on the server of kBase to the same URL. It is 8 bytes shorter than that URL:
        // for 2049 the Location has 2041 bytes and must still be refused, which shows that the
        // bound applies to the result.
        const std::string relative = location.substr(prefix.size() - 1);
        EXPECT_EQ(resolve_redirect(kBase, relative.c_str(), &url), l.followed ? DlCode::kOk : DlCode::kRedirectRefused);
        EXPECT_EQ(url, l.followed ? location : "");
    }
}

// Each call has one bad argument and one good one, so the refusal can only come from the bad one.
TEST(ResolveRedirect, BaseThatIsNoUrlRefuses)
{
    std::string url;
    EXPECT_EQ(resolve_redirect("not a url", "/x", &url), DlCode::kRedirectRefused);
    EXPECT_EQ(resolve_redirect(nullptr, "/x", &url), DlCode::kRedirectRefused);
    EXPECT_EQ(resolve_redirect(kBase, nullptr, &url), DlCode::kRedirectRefused);
}

}  // namespace
