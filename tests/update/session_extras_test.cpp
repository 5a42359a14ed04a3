// The session options beyond the public record: the index limit, the
// low-speed limit, the trusted keys and the release serial, set and read
// back per session and per location.
#include <gtest/gtest.h>

#include <string>

#include "upd/upd.h"

namespace {

uint32_t read_option(UpdSession *session, uint32_t option)
{
    uint32_t value = 12345;
    EXPECT_EQ(UpdGet(session, option, &value), 1) << "option " << option;
    return value;
}

TEST(SessionExtras, DefaultsSetAndReadBackPerSession)
{
    UpdSession *first = UpdInit();
    UpdSession *second = UpdInit();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    EXPECT_EQ(read_option(first, UPD_OPT_INDEX_LIMIT), UPD_INDEX_LIMIT_DEFAULT);
    EXPECT_EQ(read_option(first, UPD_OPT_LOW_SPEED_LIMIT), 1024u);
    EXPECT_EQ(read_option(first, UPD_OPT_LOW_SPEED_TIME), 60u);

    EXPECT_EQ(UpdSet(first, UPD_OPT_INDEX_LIMIT, static_cast<uint32_t>(4096)), 1);
    EXPECT_EQ(UpdSet(first, UPD_OPT_LOW_SPEED_LIMIT, static_cast<uint32_t>(10)), 1);
    EXPECT_EQ(UpdSet(first, UPD_OPT_LOW_SPEED_TIME, static_cast<uint32_t>(0)), 1);
    EXPECT_EQ(read_option(first, UPD_OPT_INDEX_LIMIT), 4096u);
    EXPECT_EQ(read_option(first, UPD_OPT_LOW_SPEED_LIMIT), 10u);
    EXPECT_EQ(read_option(first, UPD_OPT_LOW_SPEED_TIME), 0u);

    // The other session keeps its defaults, and its record is untouched.
    EXPECT_EQ(read_option(second, UPD_OPT_INDEX_LIMIT), UPD_INDEX_LIMIT_DEFAULT);
    EXPECT_EQ(read_option(second, UPD_OPT_LOW_SPEED_TIME), 60u);
    EXPECT_EQ(second->check_interval, 0u);
    EXPECT_EQ(second->last_check_time, 0u);

    // A later option reads its own argument: the extension options take
    // one uint32_t each, like 6 and 7.
    EXPECT_EQ(UpdSet(first, UPD_OPT_LAST_CHECK_TIME, static_cast<uint32_t>(77)), 1);
    EXPECT_EQ(read_option(first, UPD_OPT_LAST_CHECK_TIME), 77u);

    UpdUninit(first);
    UpdUninit(second);
}

TEST(SessionExtras, NullSessionAndNullValue)
{
    EXPECT_EQ(UpdSet(nullptr, UPD_OPT_INDEX_LIMIT, static_cast<uint32_t>(1)), 1);
    uint32_t value = 0;
    EXPECT_EQ(UpdGet(nullptr, UPD_OPT_INDEX_LIMIT, &value), 0);
    UpdSession *session = UpdInit();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(UpdGet(session, UPD_OPT_LOW_SPEED_LIMIT, nullptr), 0);
    // Unknown options still read nothing and answer 0 (104 and 105 are
    // the trusted keys and the release serial).
    EXPECT_EQ(UpdGet(session, 106, &value), 0);
    UpdUninit(session);
}

// The speed options: what is given, what is read back.  0 counts as one,
// and a count past the maximum as the maximum, so that a host's typo does
// not start thousands of threads.
TEST(SessionExtras, SpeedOptionsAreBoundedAndPerSession)
{
    struct Case {
        uint32_t option;
        uint32_t given;
        uint32_t read;
    };
    const Case cases[] = {
        {UPD_OPT_HASH_THREADS, 0, 1},
        {UPD_OPT_HASH_THREADS, 4, 4},
        {UPD_OPT_HASH_THREADS, UPD_HASH_THREADS_MAX, UPD_HASH_THREADS_MAX},
        {UPD_OPT_HASH_THREADS, UPD_HASH_THREADS_MAX + 1, UPD_HASH_THREADS_MAX},
        {UPD_OPT_HASH_THREADS, 0xFFFFFFFFu, UPD_HASH_THREADS_MAX},
        {UPD_OPT_KEEP_ALIVE, 1, 1},
        {UPD_OPT_KEEP_ALIVE, 7, 1},
        {UPD_OPT_KEEP_ALIVE, 0, 0},
        {UPD_OPT_PARALLEL, 0, 1},
        {UPD_OPT_PARALLEL, 8, 8},
        {UPD_OPT_PARALLEL, UPD_PARALLEL_MAX + 1, UPD_PARALLEL_MAX},
    };
    UpdSession *session = UpdInit();
    UpdSession *other = UpdInit();
    ASSERT_NE(session, nullptr);
    ASSERT_NE(other, nullptr);
    for (const uint32_t option : {UPD_OPT_HASH_THREADS, UPD_OPT_PARALLEL})
        EXPECT_EQ(read_option(session, option), 1u) << "default of " << option;
    EXPECT_EQ(read_option(session, UPD_OPT_KEEP_ALIVE), 0u);
    for (const Case &c : cases) {
        EXPECT_EQ(UpdSet(session, c.option, c.given), 1);
        EXPECT_EQ(read_option(session, c.option), c.read) << "option " << c.option << " given " << c.given;
    }
    EXPECT_EQ(read_option(other, UPD_OPT_HASH_THREADS), 1u);
    EXPECT_EQ(read_option(other, UPD_OPT_PARALLEL), 1u);
    EXPECT_EQ(read_option(other, UPD_OPT_KEEP_ALIVE), 0u);
    UpdUninit(session);
    UpdUninit(other);
}

// A public key file as minisign -G writes one.
const char kPublicKeyFile[] =
    "untrusted comment: minisign public key 72C40CC3D0615076\n"
    "RWR2UGHQwwzEcu+lVrPG3qqlcLjyoeEnONGpUkv+oUmg3+ClA8pC5IHY\n";

TEST(SessionExtras, TrustedKeysCountOnlyThoseRead)
{
    const std::string file = kPublicKeyFile;
    const std::string key_line = file.substr(file.find('\n') + 1);
    struct Case {
        const char *name;
        std::string text;
        bool read;
    } cases[] = {
        {"public key file", file, true},
        {"key line alone", key_line, true},
        {"key line without its newline", key_line.substr(0, key_line.size() - 1), true},
        {"empty", "", false},
        {"comment alone", file.substr(0, file.find('\n') + 1), false},
        {"one character less", file.substr(0, file.size() - 2) + "\n", false},
        {"bytes after the key", file + "more\n", false},
        {"secret key text", "untrusted comment: minisign encrypted secret key\nRWRTY0Iy\n", false},
        {"over the size of a key file", file + std::string(5000, ' '), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdSession *session = UpdInit();
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(read_option(session, UPD_OPT_TRUSTED_KEY), 0u);
        EXPECT_EQ(UpdSet(session, UPD_OPT_TRUSTED_KEY, kPublicKeyFile), 1);
        EXPECT_EQ(UpdSet(session, UPD_OPT_TRUSTED_KEY, c.text.c_str()), 1);
        EXPECT_EQ(read_option(session, UPD_OPT_TRUSTED_KEY), c.read ? 2u : 1u);
        // A check with a key that was not read refuses before it looks at
        // anything, even without a location.
        EXPECT_EQ(UpdCheck(session), c.read ? UPD_OK : UPD_BAD_TRUSTED_KEY);
        UpdSet(session, UPD_OPT_TRUSTED_KEY, static_cast<const char *>(nullptr));
        EXPECT_EQ(read_option(session, UPD_OPT_TRUSTED_KEY), 0u);
        EXPECT_EQ(UpdCheck(session), UPD_OK);
        UpdUninit(session);
    }
}

TEST(SessionExtras, ReleaseSerialOfTheLastLocation)
{
    UpdSession *session = UpdInit();
    ASSERT_NE(session, nullptr);
    uint32_t value = 12345;
    // Without a location there is no serial to keep.
    EXPECT_EQ(UpdSet(session, UPD_OPT_RELEASE_SERIAL, static_cast<uint32_t>(3)), 1);
    EXPECT_EQ(UpdGet(session, UPD_OPT_RELEASE_SERIAL, &value), 0);
    EXPECT_EQ(value, 12345u);

    UpdSet(session, UPD_OPT_LOCATION, "first");
    VerLocation *first = session->locations;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(read_option(session, UPD_OPT_RELEASE_SERIAL), 0u);
    EXPECT_EQ(UpdSet(session, UPD_OPT_RELEASE_SERIAL, static_cast<uint32_t>(42)), 1);
    EXPECT_EQ(read_option(session, UPD_OPT_RELEASE_SERIAL), 42u);
    // A later option reads its own argument after the serial's uint32_t.
    EXPECT_EQ(UpdSet(session, UPD_OPT_LAST_RUN_TIME, static_cast<uint32_t>(78)), 1);
    EXPECT_EQ(read_option(session, UPD_OPT_LAST_RUN_TIME), 78u);

    UpdSet(session, UPD_OPT_LOCATION, "second");
    VerLocation *second = first->next;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(read_option(session, UPD_OPT_RELEASE_SERIAL), 0u);
    EXPECT_EQ(UpdSetReleaseSerial(second, 4294967295u), 1);
    EXPECT_EQ(read_option(session, UPD_OPT_RELEASE_SERIAL), 4294967295u);

    struct Case {
        const VerLocation *location;
        int what;
        int answer;
        int64_t value;
    } cases[] = {
        {first, UPD_INFO_SERIAL, 1, 42},
        {first, UPD_INFO_EXPIRES, 1, 0},
        {first, UPD_INFO_SEEN_SERIAL, 1, 0},
        {first, UPD_INFO_SEEN_EXPIRES, 1, 0},
        {second, UPD_INFO_SERIAL, 1, 4294967295},
        {second, UPD_INFO_SEEN_SERIAL, 1, 0},
        {first, 0, 0, -7},
        {first, 5, 0, -7},
        {nullptr, UPD_INFO_SERIAL, 0, -7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("what " + std::to_string(c.what));
        int64_t read = -7;
        EXPECT_EQ(UpdGetRelease(c.location, c.what, &read), c.answer);
        EXPECT_EQ(read, c.value);
    }
    EXPECT_EQ(UpdGetRelease(first, UPD_INFO_SERIAL, nullptr), 0);
    EXPECT_EQ(UpdSetReleaseSerial(nullptr, 1), 0);
    UpdUninit(session);
}

TEST(SessionExtras, AReleasedLocationTakesItsSerialAlong)
{
    // The allocator hands a block of the same size back: the new location
    // usually lives where the old one did, and must not inherit its state.
    for (int round = 0; round < 4; ++round) {
        VerLocation *location = VerInit();
        ASSERT_NE(location, nullptr);
        int64_t value = -1;
        ASSERT_EQ(UpdGetRelease(location, UPD_INFO_SERIAL, &value), 1);
        EXPECT_EQ(value, 0) << "round " << round;
        ASSERT_EQ(UpdSetReleaseSerial(location, static_cast<uint32_t>(100 + round)), 1);
        VerUninit(location);
    }
}

}  // namespace
