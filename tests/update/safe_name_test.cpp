// Which names from the index may reach the file system.
#include <gtest/gtest.h>

#include <string>

#include "update/safe_name.h"

namespace {

// Feeds upd::name_is_safe a table of names. Relative paths with forward slashes pass, including
// dots within a longer component, as in "..dots" or "x..y/z". Empty names, absolute paths, empty,
// "." or ".." components, backslashes and control characters are refused.
TEST(SafeName, Table)
{
    // Literals such as "a\x01" "b" are split because b would otherwise be read as another hex
    // digit.
    struct Case {
        const char *name;
        bool safe;
    } cases[] = {
        {"file", true},
        {"bin/tool", true},
        {"a/b/c/d.txt", true},
        {".hidden", true},
        {"..dots", true},
        {"a/...", true},
        {"x..y/z", true},
        {"name with space", true},
        {"\xc3\xa9t\xc3\xa9", true},
        {"", false},
        {"/etc/passwd", false},
        {"/", false},
        {"..", false},
        {"../x", false},
        {"a/../../x", false},
        {"a/..", false},
        {".", false},
        {"./x", false},
        {"a/./x", false},
        {"a/.", false},
        {"a//b", false},
        {"a/", false},
        {"dir\\..\\x", false},
        {"a\\b", false},
        {"a\tb", false},
        {"a\nb", false},
        {"a\rb", false},
        {"a\x01"
         "b",
         false},
        {"a\x1f"
         "b",
         false},
        {"a\x7f"
         "b",
         false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(upd::name_is_safe(c.name), c.safe) << testing::PrintToString(std::string(c.name));
    }
    // A null pointer is answered as unsafe, not dereferenced.
    EXPECT_FALSE(upd::name_is_safe(nullptr));
}

}  // namespace
