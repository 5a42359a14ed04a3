// upd::HeapString: one owner for a library heap string.  Run under the
// address sanitizer, a string released twice or never is reported.
#include <gtest/gtest.h>
#include <string.h>

#include <utility>

#include "platform/heap_string.h"

namespace {

TEST(HeapString, HoldsReleasesAndReplaces)
{
    upd::HeapString empty;
    EXPECT_EQ(empty.get(), nullptr);
    EXPECT_FALSE(empty);

    char *text = IN_strdup_alloc("first");
    ASSERT_NE(text, nullptr);
    upd::HeapString owner(text);
    EXPECT_TRUE(owner);
    EXPECT_EQ(owner.get(), text);

    // Taking the string it already holds keeps it.
    owner.reset(text);
    EXPECT_STREQ(owner.get(), "first");

    char *second = IN_strdup_alloc("second");
    ASSERT_NE(second, nullptr);
    owner.reset(second);
    EXPECT_EQ(owner.get(), second);

    char *handed = owner.release();
    EXPECT_EQ(handed, second);
    EXPECT_EQ(owner.get(), nullptr);
    EXPECT_STREQ(handed, "second");
    IN_free(handed);

    owner.reset(IN_strconcat("a", "b", static_cast<const char *>(nullptr)));
    EXPECT_STREQ(owner.get(), "ab");
    owner.reset();
    EXPECT_EQ(owner.get(), nullptr);
}

TEST(HeapString, MovesLeaveTheSourceEmpty)
{
    upd::HeapString from(IN_strdup_alloc("moved"));
    ASSERT_TRUE(from);
    char *const text = from.get();

    upd::HeapString to(std::move(from));
    EXPECT_EQ(from.get(), nullptr);
    EXPECT_EQ(to.get(), text);

    upd::HeapString other(IN_strdup_alloc("replaced"));
    other = std::move(to);
    EXPECT_EQ(to.get(), nullptr);
    EXPECT_EQ(other.get(), text);
    EXPECT_EQ(strcmp(other.get(), "moved"), 0);
}

}  // namespace
