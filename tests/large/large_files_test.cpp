// A file over 4 GiB from source tree to installed copy: published by
// updctl, served by nginx, checked, downloaded, unpacked, verified and
// installed by the library, and replaced when the local copy differs.
// Built only where file offsets are 64 bits wide.  The source files are
// sparse; every installed copy takes its full size on disk for a while.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tool_runner.h"
#include "update/update_helpers.h"

namespace {

using updtest::Host;
using Names = std::vector<std::string>;

const uint64_t kGiB = uint64_t(1) << 30;

uint64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

TEST(LargeFiles, AFileOverFourGiBIsPublishedInstalledAndReplaced)
{
    updtest::TempDir dir;
    const std::string src = dir.file("src"), www = dir.file("www"), local = dir.file("local");
    const uint64_t size = kGiB * 4 + 4097;
    updtest::write_file(src + "/small.txt", "small\n");
    ASSERT_NO_THROW(updtest::make_sparse_file(
        src + "/big.img", size, {{kGiB * 2 - 3, "two GiB"}, {kGiB * 4 - 2, "four GiB"}, {size - 4, "end!"}}));
    const std::string digest = updtest::md5_of_file(src + "/big.img");
    ASSERT_EQ(digest.size(), 32u) << digest;

    const tooltest::ToolResult published = tooltest::run_updctl({"publish", src, www}, 1800);
    ASSERT_EQ(published.status, 0) << published.describe();
    EXPECT_NE(published.err.find("updctl publish: warning: big.img is " + std::to_string(size) +
                                 " bytes: 32-bit clients cannot take files of 2 GiB or more\n"),
              std::string::npos)
        << published.err;
    EXPECT_EQ(published.err.find("small.txt"), std::string::npos) << published.err;
    const std::string index = updtest::read_file(www + "/versions.dat");
    EXPECT_NE(index.find("+ " + digest + " big.img " + std::to_string(size) + "\n"), std::string::npos) << index;

    updtest::Nginx nginx(www);
    ASSERT_EQ(mkdir(local.c_str(), 0755), 0);
    Host host(nginx.url("/"), local);
    ASSERT_EQ(UpdCheck(host.s), UPD_OK);
    ASSERT_EQ(host.listed(), Names({"+big.img", "+small.txt"}));
    EXPECT_EQ(host.location()->files->size.high, static_cast<uint32_t>(size >> 32));
    EXPECT_EQ(host.location()->files->size.low, static_cast<uint32_t>(size));
    ASSERT_EQ(UpdRun(host.s), UPD_OK);
    EXPECT_EQ(file_size(local + "/big.img"), size);
    char computed[33] = "";
    ASSERT_EQ(VerDoMd5File((local + "/big.img").c_str(), computed), 1);
    EXPECT_EQ(std::string(computed), digest);
    EXPECT_EQ(updtest::read_file(local + "/small.txt"), "small\n");
    EXPECT_EQ(updtest::work_files_under(local), Names());

    // Up to date: the installed copy's digest is the listed one.
    EXPECT_EQ(UpdCheck(host.s), UPD_NOTHING_TO_DO);
    EXPECT_EQ(host.location()->file_count, 0);

    // A local copy of the same size that differs only past 4 GiB.
    ASSERT_EQ(unlink((local + "/big.img").c_str()), 0);
    ASSERT_NO_THROW(updtest::make_sparse_file(
        local + "/big.img", size, {{kGiB * 2 - 3, "two GiB"}, {kGiB * 4 - 2, "four GiB"}, {size - 4, "END!"}}));
    ASSERT_EQ(UpdCheck(host.s), UPD_OK);
    ASSERT_EQ(host.listed(), Names({"+big.img"}));
    ASSERT_EQ(UpdRun(host.s), UPD_OK);
    EXPECT_EQ(file_size(local + "/big.img"), size);
    EXPECT_EQ(updtest::md5_of_file(local + "/big.img"), digest);
    EXPECT_EQ(updtest::work_files_under(local), Names());
}

}  // namespace
