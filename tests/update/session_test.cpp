// Sessions, options, proxy strings, locations, UpdTranslate and the result
// code conversion, through the public interface.
#include <gtest/gtest.h>

#include <string>

#include "upd/upd.h"

namespace {

// Drives the update library through its public calls and checks the results mostly by reading the
// fields of the structures it fills. The guard here pairs UpdInit with UpdUninit, so a session is
// released even when an ASSERT leaves the test early. Table tests build a new guard inside the
// loop, which keeps one row's options out of the next. A location added to a session takes over
// the base and directory set at that moment, so the order of the UpdSet calls matters. The last
// tests need no session: they call UpdTranslate, transform_retcode and the location functions
// directly.
struct Session {
    Session() : s(UpdInit()) {}
    ~Session() { UpdUninit(s); }
    UpdSession *s;
};

// Turns null into "<null>", so an unset field differs from one that holds the empty text. It also
// keeps a null away from the std::string constructor, for which a null pointer is undefined
// behaviour.
std::string text(const char *value)
{
    return value ? std::string(value) : std::string("<null>");
}

// The tests only store and compare the address of this function and start no transfer, so its
// answer plays no part.
int dummy_progress(void *, int, int, float, int *)
{
    return 0;
}

TEST(Session, StartsEmptyAndReleasesNull)
{
    Session session;
    // An ASSERT, because the lines below dereference the pointer and a null would crash the whole
    // test program instead of failing one test.
    ASSERT_NE(session.s, nullptr);
    EXPECT_EQ(session.s->remote_base, nullptr);
    EXPECT_EQ(session.s->proxy_host, nullptr);
    EXPECT_EQ(session.s->proxy_user, nullptr);
    EXPECT_EQ(session.s->proxy_password, nullptr);
    EXPECT_EQ(session.s->proxy_domain, nullptr);
    EXPECT_EQ(session.s->local_dir, nullptr);
    EXPECT_EQ(session.s->locations, nullptr);
    EXPECT_EQ(session.s->last_run_time, 0u);
    EXPECT_EQ(session.s->last_check_time, 0u);
    EXPECT_EQ(session.s->check_interval, 0u);
    EXPECT_EQ(session.s->progress_callback, nullptr);
    // Releasing null must do nothing; there is no value to check, so the test passes by getting
    // past both calls.
    UpdUninit(nullptr);
    VerUninit(nullptr);
}

TEST(Session, RemoteBaseGetsOneTrailingSlash)
{
    struct Case {
        const char *url;
        const char *stored;
    } cases[] = {
        {"http://h/tree/", "http://h/tree/"},
        {"http://h/tree", "http://h/tree/"},
        {"", "/"},
    };
    for (const Case &c : cases) {
        Session session;
        EXPECT_EQ(UpdSet(session.s, UPD_OPT_REMOTE_BASE, c.url), 1);
        EXPECT_EQ(text(session.s->remote_base), c.stored) << c.url;
        // A null URL leaves the value in place.
        EXPECT_EQ(UpdSet(session.s, UPD_OPT_REMOTE_BASE, static_cast<const char *>(nullptr)), 1);
        EXPECT_EQ(text(session.s->remote_base), c.stored) << c.url;
    }
}

// The rows fix the order in which the string is split. The last '@' parts credentials from host;
// in the credentials the first '\' ends the domain, and in what follows the first ':' ends the
// user. "CORP\alice:s3cr@t@proxy:3128" thus gives host "proxy:3128", domain "CORP", user "alice"
// and password "s3cr@t". A host part without ':' gets ":3128" added, while "gate:" already has its
// colon and stays unchanged.
TEST(Session, ProxyStringsFillAllFourFields)
{
    struct Case {
        const char *proxy;
        const char *host, *user, *password, *domain;
    } cases[] = {
        {"gate", "gate:3128", "", "", ""},
        {"gate:81", "gate:81", "", "", ""},
        {"gate:", "gate:", "", "", ""},
        {"", ":3128", "", "", ""},
        {"dom\\joe:pw@gate:8080", "gate:8080", "joe", "pw", "dom"},
        {"joe:pw@gate", "gate:3128", "joe", "pw", ""},
        {"dom\\joe@gate", "gate:3128", "joe", "", "dom"},
        {"dom\\joe:p:w\\x@gate", "gate:3128", "joe", "p:w\\x", "dom"},
        {"joe:p\\w@gate", "gate:3128", "w", "", "joe:p"},  // the first '\' ends a domain
        {"a\\b\\c:d@gate", "gate:3128", "b\\c", "d", "a"},
        {"joe@", ":3128", "joe", "", ""},
        {"@gate", "gate:3128", "", "", ""},
        // The last '@' ends the credentials: a host name holds none.
        {"u:p@h:1@x", "x:3128", "u", "p@h:1", ""},
        {"alice:s3cr@t@proxy:3128", "proxy:3128", "alice", "s3cr@t", ""},
        {"alice:@a@@b@@gate", "gate:3128", "alice", "@a@@b@", ""},
        {"CORP\\alice:s3cr@t@proxy:3128", "proxy:3128", "alice", "s3cr@t", "CORP"},
        {"CORP\\alice:p@ss\\w@rd:x@gate:81", "gate:81", "alice", "p@ss\\w@rd:x", "CORP"},
        {"CORP\\alice@gate", "gate:3128", "alice", "", "CORP"},
        {"alice@corp.example:pw@gate", "gate:3128", "alice@corp.example", "pw", ""},
        {"a@b@", ":3128", "a@b", "", ""},
        {"proxy.example:8080", "proxy.example:8080", "", "", ""},
    };
    for (const Case &c : cases) {
        Session session;
        EXPECT_EQ(UpdSet(session.s, UPD_OPT_PROXY, c.proxy), 1);
        // Since text() shows null as "<null>", the "" in the table also demands that parts absent
        // from the string are stored as empty texts, not left null.
        EXPECT_EQ(text(session.s->proxy_host), c.host) << c.proxy;
        EXPECT_EQ(text(session.s->proxy_user), c.user) << c.proxy;
        EXPECT_EQ(text(session.s->proxy_password), c.password) << c.proxy;
        EXPECT_EQ(text(session.s->proxy_domain), c.domain) << c.proxy;
    }
}

// The first string fills all four fields and the second names only a host, so a user, password or
// domain left over from the first would show up here.
TEST(Session, ProxySetTwiceKeepsNothingOfTheFirst)
{
    Session session;
    UpdSet(session.s, UPD_OPT_PROXY, "dom\\joe:pw@gate:8080");
    UpdSet(session.s, UPD_OPT_PROXY, "other");
    EXPECT_EQ(text(session.s->proxy_host), "other:3128");
    EXPECT_EQ(text(session.s->proxy_user), "");
    EXPECT_EQ(text(session.s->proxy_password), "");
    EXPECT_EQ(text(session.s->proxy_domain), "");

    // Null clears the proxy fields back to null, unlike a null remote base, which keeps the old
    // value. Null and "" differ as well: "" yields the host ":3128".
    UpdSet(session.s, UPD_OPT_PROXY, static_cast<const char *>(nullptr));
    EXPECT_EQ(session.s->proxy_host, nullptr);
    EXPECT_EQ(session.s->proxy_user, nullptr);
    EXPECT_EQ(session.s->proxy_password, nullptr);
    EXPECT_EQ(session.s->proxy_domain, nullptr);
}

TEST(Session, ParseProxyStringAnswers)
{
    Session session;
    EXPECT_EQ(UpdParseProxyString(session.s, nullptr), -1);
    // The refused call must leave the session as it was, with no half-filled fields.
    EXPECT_EQ(session.s->proxy_host, nullptr);
    EXPECT_EQ(UpdParseProxyString(nullptr, "gate"), -1);
    // The direct call answers 0 for success and -1 for refusal, while UpdSet answers 1 in these
    // tests; the two conventions must not be mixed up.
    EXPECT_EQ(UpdParseProxyString(session.s, "u@gate"), 0);
    // A second direct call replaces the values (the first ones are released).
    EXPECT_EQ(UpdParseProxyString(session.s, "gate2:1"), 0);
    EXPECT_EQ(text(session.s->proxy_host), "gate2:1");
    EXPECT_EQ(text(session.s->proxy_user), "");
}

TEST(Session, OptionsWithoutMeaningChangeNothing)
{
    Session session;
    UpdSet(session.s, UPD_OPT_REMOTE_BASE, "http://h/");
    UpdSet(session.s, UPD_OPT_LOCAL_DIR, "/d/");
    // UpdSet answers 1 for these numbers too, so its answer doesn't tell a caller whether an
    // option had an effect. The checks after the loop compare the fields instead.
    for (uint32_t option : {0u, 3u, 4u, 10u, 99u, 0xffffffffu}) {
        EXPECT_EQ(UpdSet(session.s, option), 1) << option;
    }
    EXPECT_EQ(text(session.s->remote_base), "http://h/");
    EXPECT_EQ(text(session.s->local_dir), "/d/");
    EXPECT_EQ(session.s->locations, nullptr);
    EXPECT_EQ(session.s->proxy_host, nullptr);
    EXPECT_EQ(session.s->last_check_time, 0u);
    EXPECT_EQ(session.s->last_run_time, 0u);
}

TEST(Session, TimesAndProgressRoundTrip)
{
    Session session;
    uint32_t value = 7;
    EXPECT_EQ(UpdSet(session.s, UPD_OPT_LAST_CHECK_TIME, static_cast<uint32_t>(500)), 1);
    // 0xfffffffe does not fit a signed 32-bit int, so the round trip shows that the full unsigned
    // range survives both calls.
    EXPECT_EQ(UpdSet(session.s, UPD_OPT_LAST_RUN_TIME, static_cast<uint32_t>(0xfffffffeu)), 1);
    EXPECT_EQ(UpdGet(session.s, UPD_OPT_LAST_CHECK_TIME, &value), 1);
    EXPECT_EQ(value, 500u);
    EXPECT_EQ(UpdGet(session.s, UPD_OPT_LAST_RUN_TIME, &value), 1);
    EXPECT_EQ(value, 0xfffffffeu);

    // 7 is a marker: the two refused reads below must answer 0 and leave it untouched.
    value = 7;
    EXPECT_EQ(UpdGet(session.s, UPD_OPT_LOCATION, &value), 0);
    EXPECT_EQ(UpdGet(session.s, 0, &value), 0);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(UpdGet(session.s, UPD_OPT_LAST_CHECK_TIME, nullptr), 0);

    EXPECT_EQ(UpdSet(session.s, UPD_OPT_PROGRESS, &dummy_progress), 1);
    EXPECT_EQ(session.s->progress_callback, &dummy_progress);
    // The cast gives the null the callback's type, since UpdSet is called in these tests with
    // strings, numbers, function pointers or no value at all.
    EXPECT_EQ(UpdSet(session.s, UPD_OPT_PROGRESS, static_cast<DownloadCallBack>(nullptr)), 1);
    EXPECT_EQ(session.s->progress_callback, nullptr);
}

// Settings are changed between and after the two additions. If a location pointed at the session's
// strings instead of holding its own, the first one would show the later values or read released
// memory.
TEST(Session, LocationsKeepTheirOwnCopies)
{
    Session session;
    UpdSet(session.s, UPD_OPT_REMOTE_BASE, "http://one/");
    UpdSet(session.s, UPD_OPT_LOCAL_DIR, "/one/");
    UpdSet(session.s, UPD_OPT_LOCATION, "first");
    UpdSet(session.s, UPD_OPT_REMOTE_BASE, "http://two");
    UpdSet(session.s, UPD_OPT_LOCAL_DIR, "/two/");
    UpdSet(session.s, UPD_OPT_LOCATION, "second");
    // A null name adds no entry, which the check that second->next is null confirms.
    UpdSet(session.s, UPD_OPT_LOCATION, static_cast<const char *>(nullptr));
    UpdSet(session.s, UPD_OPT_LOCAL_DIR, "/three/");

    // Locations form a linked list in the order they were added, so the head is "first".
    VerLocation *first = session.s->locations;
    ASSERT_NE(first, nullptr);
    VerLocation *second = first->next;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->next, nullptr);

    EXPECT_EQ(text(first->remote_base), "http://one/");
    EXPECT_EQ(text(first->local_dir), "/one/");
    // The path is the directory and the name joined as they are: "/one/" and "first" give
    // "/one/first". The directory must therefore bring its own slash.
    EXPECT_EQ(text(first->local_path), "/one/first");
    EXPECT_EQ(text(second->remote_base), "http://two/");
    EXPECT_EQ(text(second->local_dir), "/two/");
    EXPECT_EQ(text(second->local_path), "/two/second");
    EXPECT_EQ(first->file_count, 0);
    EXPECT_EQ(first->files, nullptr);
    EXPECT_EQ(text(session.s->local_dir), "/three/");

    // A null directory clears the setting, whereas a null remote base is ignored.
    UpdSet(session.s, UPD_OPT_LOCAL_DIR, static_cast<const char *>(nullptr));
    EXPECT_EQ(session.s->local_dir, nullptr);
}

TEST(Session, LocationWithoutSettingsKeepsThemNull)
{
    Session session;
    UpdSet(session.s, UPD_OPT_LOCATION, "bare");
    ASSERT_NE(session.s->locations, nullptr);
    EXPECT_EQ(session.s->locations->local_dir, nullptr);
    // Without a directory no path is built at all; it stays null rather than becoming just "bare".
    EXPECT_EQ(session.s->locations->local_path, nullptr);
    EXPECT_EQ(session.s->locations->remote_base, nullptr);
    // Its check cannot use it; the walk still sets the time of the check.
    EXPECT_EQ(UpdCheckVer(session.s, session.s->locations), UPD_NOTHING_TO_DO);
    EXPECT_EQ(UpdCheck(session.s), UPD_NOTHING_TO_DO);
    EXPECT_NE(session.s->last_check_time, 0u);
}

// The rows show three effects: at most length characters are copied, each '\' becomes '/', and one
// separator at the end is dropped. Only one goes: "a\\" turns into "a//" and ends as "a/". With
// length 3, "ab\def" is first cut to "ab\" and then loses the separator, giving "ab".
TEST(Translate, BackslashesBecomeSlashes)
{
    struct Case {
        const char *source;
        int length;
        const char *result;
    } cases[] = {
        {"dir\\sub\\", 100, "dir/sub"},
        {"dir/sub/", 100, "dir/sub"},
        {"a\\\\", 100, "a/"},
        {"a\\b", 100, "a/b"},
        {"", 100, ""},
        {"\\", 100, ""},
        {"abcdef", 3, "abc"},
        {"ab\\def", 3, "ab"},  // the cut copy ends with '\', which goes
        {"abc", 0, ""},
        {"abc", 3, "abc"},
    };
    for (const Case &c : cases) {
        // The destination holds length + 1 bytes; a guard byte follows.
        std::string buffer(static_cast<size_t>(c.length) + 2, '#');
        UpdTranslate(c.source, &buffer[0], c.length);
        EXPECT_STREQ(buffer.c_str(), c.result) << c.source << " / " << c.length;
        // The guard sits just past the terminator's last possible place, so a write of more than
        // length + 1 bytes is caught. For length 0 the buffer has two bytes: the terminator and
        // the guard.
        EXPECT_EQ(buffer[static_cast<size_t>(c.length) + 1], '#') << c.source;
    }
    // A negative length must write nothing, not even a terminator, so "xyz" survives.
    char untouched[4] = "xyz";
    UpdTranslate("abc", untouched, -1);
    EXPECT_STREQ(untouched, "xyz");
    UpdTranslate("abc", nullptr, 5);
    // A null source still leaves a valid empty string in the destination, so the buffer can be
    // read afterwards.
    UpdTranslate(nullptr, untouched, 3);
    EXPECT_STREQ(untouched, "");
}

// Codes 1 to 16 move up by 3, except 9, which stays 9; for example 8 becomes 11 and 10 becomes 13.
// The other values pass through unchanged, as 0, 17 and 100 show, and 0xffffffff comes out as -1
// when read as a signed int.
TEST(ResultCodes, DownloadCodesConvert)
{
    struct Case {
        uint32_t download;
        int update;
    } cases[] = {
        {0, 0},
        {1, 4},
        {2, 5},
        {3, 6},
        {4, 7},
        {5, 8},
        {6, 9},
        {7, 10},
        {8, 11},
        {9, 9},
        {10, 13},
        {11, 14},
        {12, 15},
        {13, 16},
        {14, 17},
        {15, 18},
        {16, 19},
        {17, 17},
        {100, 100},
        {0x7fffffffu, 0x7fffffff},
        {0xffffffffu, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(transform_retcode(c.download), c.update) << c.download;
    }
}

TEST(Location, AddFileAppendsAndRefuses)
{
    VerLocation *location = VerInit();
    ASSERT_NE(location, nullptr);
    EXPECT_EQ(location->file_count, 0);
    SysSize64 size;
    size.high = 0;
    size.low = 42;
    // 32 characters is the longest digest accepted and 33 is refused. A shorter one such as
    // "short" is stored as it is, so the length is an upper limit and not an exact demand.
    const std::string d32(32, 'a');
    const std::string d33(33, 'a');

    EXPECT_EQ(VerAddFile(location, "one", size, '+', d32.c_str()), 1);
    EXPECT_EQ(VerAddFile(location, "two", size, '-', "short"), 1);
    EXPECT_EQ(VerAddFile(location, "three", size, '+', d33.c_str()), 0);
    EXPECT_EQ(VerAddFile(location, nullptr, size, '+', d32.c_str()), 0);
    EXPECT_EQ(VerAddFile(location, "four", size, '+', nullptr), 0);
    EXPECT_EQ(VerAddFile(nullptr, "five", size, '+', d32.c_str()), 0);
    // Two additions succeeded; the refused ones must not have raised the count or, as the final
    // null next pointer shows, linked an entry.
    EXPECT_EQ(location->file_count, 2);

    const VerFileEntry *first = location->files;
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->name, "one");
    EXPECT_EQ(first->action, '+');
    EXPECT_EQ(first->digest, d32);
    EXPECT_EQ(first->size.high, 0u);
    EXPECT_EQ(first->size.low, 42u);
    const VerFileEntry *second = first->next;
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->name, "two");
    EXPECT_EQ(second->action, '-');
    EXPECT_STREQ(second->digest, "short");
    EXPECT_EQ(second->next, nullptr);
    // This location belongs to no session, so the test has to release it itself.
    VerUninit(location);
}

}  // namespace
