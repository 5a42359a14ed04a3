// The session options beyond the public record: the index limit and the
// low-speed limit, set and read back per session.
#include <gtest/gtest.h>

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

}  // namespace
