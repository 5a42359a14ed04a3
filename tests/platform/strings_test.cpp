// Heap strings, ASCII case helpers and path normalisation.
#include <limits.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "upd/platform.h"

namespace {

// Copies the text and frees the heap block in one step, so the argument must not be used
// afterwards. A null becomes a placeholder text, which fails a comparison with a readable message,
// where constructing a string from null would be undefined.
std::string take(char *heap)
{
    std::string s = heap ? heap : "<null>";
    IN_free(heap);
    return s;
}

TEST(HeapStrings, JoiningWalksTheListAndStopsAtNull)
{
    EXPECT_EQ(take(IN_strconcat("a", (char *)nullptr)), "a");
    EXPECT_EQ(take(IN_strconcat("a", "", "b", (char *)nullptr)), "ab");
    EXPECT_EQ(take(IN_strconcat("", "", (char *)nullptr)), "");
    EXPECT_EQ(take(IN_zstrconcat("dir/", "sub/", "file", (char *)nullptr)), "dir/sub/file");
    // A null first string gives null without reading the list.
    EXPECT_EQ(IN_strconcat(nullptr, "x", (char *)nullptr), nullptr);
    EXPECT_EQ(IN_zstrconcat(nullptr, (char *)nullptr), nullptr);
    // The joined string is a new block, not one of the arguments.
    const char *first = "abc";
    char *joined = IN_strconcat(first, (char *)nullptr);
    ASSERT_NE(joined, nullptr);
    EXPECT_NE(joined, first);
    IN_free(joined);
}

// Each turn hands the old block to IN_strreconcat and goes on with the result alone. The 200
// pieces add up to 690 characters: 10 of two, 90 of three and 100 of four.
TEST(HeapStrings, JoiningManyPieces)
{
    std::string expected;
    char *grown = IN_strdup_alloc("");
    for (int i = 0; i < 200; ++i) {
        std::string piece = std::to_string(i) + ",";
        expected += piece;
        grown = IN_strreconcat(grown, piece.c_str(), (char *)nullptr);
        ASSERT_NE(grown, nullptr);
    }
    EXPECT_EQ(take(grown), expected);
}

TEST(HeapStrings, BoundedDuplicate)
{
    EXPECT_EQ(take(IN_strndup("abc", 2)), "ab");
    EXPECT_EQ(take(IN_strndup("abc", 3)), "abc");
    EXPECT_EQ(take(IN_strndup("abc", 5)), "abc");
    // A maximum of 0 or below gives null, not an empty string.
    EXPECT_EQ(IN_strndup("abc", 0), nullptr);
    EXPECT_EQ(IN_strndup("abc", -1), nullptr);
    EXPECT_EQ(IN_strndup(nullptr, 4), nullptr);
    // The maximum bounds the read as well: an unterminated array is fine.
    const char unterminated[3] = {'x', 'y', 'z'};
    EXPECT_EQ(take(IN_strndup(unterminated, 3)), "xyz");
    EXPECT_EQ(take(IN_strdup_alloc("copy")), "copy");
}

// IN_strreconcat takes a null first string as an empty start, where IN_strconcat answers null;
// even with nothing to append the result is a heap string.
TEST(HeapStrings, GrowingKeepsTheTextAndAppends)
{
    EXPECT_EQ(take(IN_strreconcat(nullptr, "a", "b", (char *)nullptr)), "ab");
    EXPECT_EQ(take(IN_strreconcat(nullptr, (char *)nullptr)), "");
    char *heap = IN_strdup_alloc("ab");
    ASSERT_NE(heap, nullptr);
    heap = IN_strreconcat(heap, "c", (char *)nullptr);
    EXPECT_EQ(take(heap), "abc");
}

TEST(HeapStrings, ZeroedAllocationAndReleases)
{
    unsigned char *block = static_cast<unsigned char *>(SysAlloc0(64));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0) << i;
    IN_strdup_free(block);
    IN_free(nullptr);
    IN_strdup_free(nullptr);
}

// The bytes 0x40 and 0x5B sit just outside A to Z, and 0xC0 and 0xDD are capitals in Latin-1, so a
// range off by one or a Latin-1 conversion would change them. text is an array because strlwr
// writes in place.
TEST(CaseHelpers, LowerCaseTouchesOnlyAsciiCapitals)
{
    char text[] = "AbC-Z\x40\x5B\xC0\xDDz";
    strlwr(text);
    EXPECT_STREQ(text, "abc-z\x40\x5B\xC0\xDDz");
    strlwr(nullptr);
}

TEST(CaseHelpers, CaseInsensitiveComparison)
{
    EXPECT_EQ(SysStricmp("Content-Length", "content-length"), 0);
    EXPECT_LT(SysStricmp("abc", "ABD"), 0);
    EXPECT_GT(SysStricmp("b", "A"), 0);
    // The first five characters match apart from case; the sixth, a against x, decides the second
    // check.
    EXPECT_EQ(SysStrnicmp("NTLM abc", "ntlm xyz", 5), 0);
    EXPECT_NE(SysStrnicmp("NTLM abc", "ntlm xyz", 6), 0);
    // A count of 0 or less compares nothing.
    EXPECT_EQ(SysStrnicmp("a", "b", 0), 0);
    EXPECT_EQ(SysStrnicmp("a", "b", -3), 0);
}

TEST(CaseHelpers, NumbersAsStrtolReadsThem)
{
    EXPECT_EQ(SysStrtol("  42xyz", 10), 42);
    EXPECT_EQ(SysStrtol("-17", 10), -17);
    EXPECT_EQ(SysStrtol("ff", 16), 255);
    // Base 0 reads the base from the prefix: 0x1A is 1 * 16 + 10, which is 26.
    EXPECT_EQ(SysStrtol("0x1A", 0), 26);
    EXPECT_EQ(SysStrtol("abc", 10), 0);
    // Beyond 32 bits the value is clamped, as a 32-bit strtol clamps it.
    EXPECT_EQ(SysStrtol("99999999999", 10), INT_MAX);
    EXPECT_EQ(SysStrtol("-99999999999", 10), INT_MIN);
}

struct PathCase {
    const char *in;
    const char *out;
};

// A .. removes the part before it. With none left, a relative path keeps it and an absolute one
// drops it at the root: a/../../x gives ../x, but /a/../../x gives /x. Three dots, or a name that
// merely begins with dots, is an ordinary part.
TEST(CompressPath, NormalisesTheText)
{
    const PathCase cases[] = {
        {"", ""},
        {".", ""},
        {"./", ""},
        {"a/..", ""},
        {"a/b/../..", ""},
        {"/", "/"},
        {"//", "/"},
        {"/.", "/"},
        {"/..", "/"},
        {"/a/..", "/"},
        {"a//b/./c/", "a/b/c"},
        {"./a", "a"},
        {"a/.", "a"},
        {"a/b/..", "a"},
        {"/../x", "/x"},
        {"/a/../../x", "/x"},
        {"a/../x", "x"},
        {"../x", "../x"},
        {"a/../../x", "../x"},
        {"../../a/..", "../.."},
        {".../x", ".../x"},
        {"a/..b", "a/..b"},
        {"..", ".."},
        {"/../..", "/"},
        {"/a/b/c/../../d", "/a/d"},
        {"a/b/../../../c", "../c"},
        {"././a/./b/.", "a/b"},
        {"/proc/self/../1/*", "/proc/1/*"},
        // A dropped leading "./" does not make a relative path absolute.
        {".//a", "a"},
        {"./../a", "../a"},
        {".hidden/./x", ".hidden/x"},
    };
    for (const PathCase &c : cases) {
        char *out = compress_path(c.in);
        ASSERT_NE(out, nullptr) << c.in;
        EXPECT_STREQ(out, c.out) << "input '" << c.in << "'";
        EXPECT_LE(strlen(out), strlen(c.in)) << c.in;
        IN_free(out);
    }
}

// Bytes above 0x7F are negative where char is signed and must pass through unchanged. Only the
// doubled '/', the single dot and the part cancelled by .. go.
TEST(CompressPath, NullAndBytesAboveAscii)
{
    EXPECT_EQ(compress_path(nullptr), nullptr);
    EXPECT_EQ(take(compress_path("d\xE9j\xE0//./v\xFF/../f")), "d\xE9j\xE0/f");
}

}  // namespace
