// The record of a run's work files: which of its lines name a file, and the
// free names a run makes its work files under.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/servers.h"
#include "update/work_files.h"

namespace {

using Names = std::vector<std::string>;

TEST(WorkRecord, OnlyCompleteSafeLinesNameFiles)
{
    const std::string long_line(4097, 'x');
    const std::string longest(4096, 'y');
    struct Case {
        const char *what;
        std::string text;
        Names names;
    } cases[] = {
        {"empty", "", {}},
        {"two lines", "a.gzip\nsub/b~2.updpnd\n", {"a.gzip", "sub/b~2.updpnd"}},
        {"last line cut short", "a.gzip\nsub/b.upd", {"a.gzip"}},
        {"unsafe names", "../x\n/abs\na//b\n./c\nd\\e\ncr\r\n\nok\n", {"ok"}},
        {"a NUL inside", std::string("a\0b\nc\n", 6), {"c"}},
        {"line length", long_line + "\n" + longest + "\n", {longest}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(upd::parse_work_record(c.text.data(), c.text.size()), c.names) << c.what;
    }
    EXPECT_EQ(upd::parse_work_record(nullptr, 5), Names());
}

TEST(WorkRecord, WorkFilesAreMadeUnderFreeNamesAndRecordedFirst)
{
    updtest::TempDir dir;
    const std::string root = dir.path() + "/";
    updtest::write_file(dir.file("sub/f.gzip"), "a user's file");
    upd::WorkFiles work;
    ASSERT_TRUE(work.reserve(dir.file("sub/f~1.gzip").c_str()));  // a name the run installs

    std::string first;
    std::string second;
    const int a = work.create(root.c_str(), "sub/f", ".gzip", &first);
    const int b = work.create(root.c_str(), "sub/f", ".gzip", &second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    close(a);
    close(b);
    EXPECT_EQ(first, dir.file("sub/f~2.gzip"));
    EXPECT_EQ(second, dir.file("sub/f~3.gzip"));
    EXPECT_EQ(updtest::read_file(dir.file(upd::kWorkRecordName)), "sub/f~2.gzip\nsub/f~3.gzip\n");
    EXPECT_EQ(updtest::read_file(dir.file("sub/f.gzip")), "a user's file");

    // A work file still there keeps the record; a later holder removes both.
    unlink(first.c_str());
    work.finish();
    EXPECT_TRUE(updtest::path_exists(dir.file(upd::kWorkRecordName)));
    upd::clean_work_files(root.c_str());
    EXPECT_FALSE(updtest::path_exists(second));
    EXPECT_FALSE(updtest::path_exists(dir.file(upd::kWorkRecordName)));
    EXPECT_EQ(updtest::read_file(dir.file("sub/f.gzip")), "a user's file");
    upd::clean_work_files(nullptr);
}

}  // namespace
