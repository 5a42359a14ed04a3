// updctl publish and files of 2 GiB and more, where no big file has to be
// read: sparse files whose sizes are only looked at, and earlier indexes
// that list large sizes.  (tests/large publishes and installs one.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "support/servers.h"
#include "tool_fixture.h"

using tooltest::run_updctl;
using updtest::read_file;
using updtest::write_file;

namespace {

const uint64_t kGiB = uint64_t(1) << 30;

class LargePublishTest : public tooltest::ToolTest {
protected:
    std::string out = www + "/app";

    void make_sparse(const std::string &name, uint64_t size)
    {
        const std::string path = src + "/" + name;
        write_file(path, "");
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0) << path << ": " << strerror(errno);
        ASSERT_EQ(close(fd), 0);
    }
};

std::string warning(const std::string &name, uint64_t size)
{
    return "updctl publish: warning: " + name + " is " + std::to_string(size) +
           " bytes: 32-bit clients cannot take files of 2 GiB or more\n";
}

// The warning comes with the look at the tree, before any file is read: a
// publication stopped right after it (an earlier index that cannot be read)
// shows it without reading gigabytes.
TEST_F(LargePublishTest, FilesFromTwoGiBAreWarnedAbout)
{
    struct Case {
        const char *name;
        uint64_t size;
        bool warned;
    } cases[] = {
        {"just_below.img", kGiB * 2 - 1, false},   {"two_gib.img", kGiB * 2, true}, {"four_gib.img", kGiB * 4, true},
        {"past_four_gib.img", kGiB * 4 + 1, true}, {"small.txt", 6, false},
    };
    for (const Case &c : cases) make_sparse(c.name, c.size);
    ASSERT_FALSE(HasFatalFailure());
    const auto r = run_updctl({"publish", src, out, "--previous", dir.file("no-such-index")});
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_NE(r.err.find("cannot read the index"), std::string::npos) << r.err;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r.err.find(warning(c.name, c.size)) != std::string::npos, c.warned) << r.err;
        if (!c.warned) {
            EXPECT_EQ(r.err.find(c.name), std::string::npos) << r.err;
        }
    }
    EXPECT_FALSE(updtest::path_exists(out));
}

// An earlier index that lists files of 4 GiB and more is read whole: a file
// that is gone gets its '-' line with its size, one still there keeps its
// payload when its digest is the same.
TEST_F(LargePublishTest, EarlierLinesWithLargeSizesAreRead)
{
    write_file(src + "/small.txt", "small\n");
    ASSERT_EQ(run_updctl({"publish", src, out}).status, 0);
    const std::string small_line = read_file(out + "/versions.dat");
    const std::string gone_digest(32, 'a');
    write_file(out + "/versions.dat", small_line + "+ " + gone_digest + " gone.img 5368709120\n" + "+ " +
                                          std::string(32, 'b') + " largest.img 18446744073709551615\n");
    const auto r = run_updctl({"publish", src, out});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(read_file(out + "/versions.dat"), "- " + gone_digest + " gone.img 5368709120\n- " + std::string(32, 'b') +
                                                    " largest.img 18446744073709551615\n" + small_line);
    EXPECT_NE(r.out.find("removed  gone.img\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("removed  largest.img\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(0 compressed, 1 unchanged, 2 removed)"), std::string::npos) << r.out;
}

}  // namespace
