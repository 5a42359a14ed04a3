// Sizes of 2 GiB and more where no big file has to be written: sparse files
// that are only measured, and indexes that list such sizes.  Runs in every
// build; what a build answers follows from the width of its file offsets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "update/update_helpers.h"

namespace {

using updtest::Host;
using Names = std::vector<std::string>;

const uint64_t kGiB = uint64_t(1) << 30;

// The library is built without _FILE_OFFSET_BITS=64, so its off_t is a
// long: 64 bits on x86_64, 32 bits on 32-bit x86, where no file of 2 GiB or
// more can be opened or written.  (This program itself has 64-bit offsets,
// so that it can make files of any size.)
const bool kNarrowOffsets = sizeof(long) < 8;

bool library_takes(uint64_t size)
{
    return !kNarrowOffsets || size <= uint64_t(INT32_MAX);
}

// A sparse file of `size` bytes: nothing but its length is written.
void make_sparse(const std::string &path, uint64_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0) << path << ": " << strerror(errno);
    ASSERT_EQ(close(fd), 0);
}

uint64_t whole(SysSize64 size)
{
    return (static_cast<uint64_t>(size.high) << 32) | size.low;
}

TEST(LargeSizes, FileSizesCarryTheHighWord)
{
    updtest::TempDir dir;
    const uint64_t sizes[] = {10,       kGiB * 2 - 1, kGiB * 2,         kGiB * 4 - 1,
                              kGiB * 4, kGiB * 4 + 1, kGiB * 5 + 12345, (uint64_t(1) << 40) + 7};
    for (const uint64_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string path = dir.file("sparse");
        make_sparse(path, size);
        const bool fits = library_takes(size);

        SysSize64 by_path = {0xdead, 0xbeef};
        EXPECT_EQ(SysFsFileSize(path.c_str(), &by_path), fits ? 1 : 0);
        if (fits) {
            EXPECT_EQ(by_path.high, static_cast<uint32_t>(size >> 32));
            EXPECT_EQ(by_path.low, static_cast<uint32_t>(size));
        } else {
            // A size that the system cannot answer leaves the place alone.
            EXPECT_EQ(by_path.high, 0xdeadu);
            EXPECT_EQ(by_path.low, 0xbeefu);
        }

        int handle = -1;
        const int opened = SysCreateFile(path.c_str(), "r", &handle);
        ASSERT_EQ(opened, fits ? 1 : 0);
        if (!fits) continue;
        ASSERT_EQ(SysSeek(handle, 5, SEEK_SET).low, 5);
        const SysSize64 by_handle = SysFileSize(handle);
        EXPECT_EQ(by_handle.high, static_cast<uint32_t>(size >> 32));
        EXPECT_EQ(by_handle.low, static_cast<uint32_t>(size));
        EXPECT_EQ(whole(by_handle), size);
        const SysOffset64 position = SysSeek(handle, 0, SEEK_CUR);
        EXPECT_EQ(position.low, 5) << "SysFileSize moved the position";
        EXPECT_EQ(position.high, 0u);
        SysClose(handle);
    }
}

class LargeIndex : public testing::Test {
protected:
    LargeIndex() : nginx(new updtest::Nginx(server_root.path())) {}

    updtest::TempDir server_root;
    std::unique_ptr<updtest::Nginx> nginx;
};

TEST_F(LargeIndex, CheckListsTheWholeSize)
{
    struct Case {
        const char *name;
        const char *field;
        uint64_t size;
    } cases[] = {
        {"zero", "0", 0},
        {"two_gib", "2147483648", kGiB * 2},
        {"four_gib_less_one", "4294967295", kGiB * 4 - 1},
        {"four_gib", "4294967296", kGiB * 4},
        {"past_four_gib", "4294967297", kGiB * 4 + 1},
        {"large", "1099511627783", (uint64_t(1) << 40) + 7},
        {"largest", "18446744073709551615", UINT64_MAX},
        {"past_largest", "18446744073709551616", UINT64_MAX},
        {"far_past_largest", "123456789012345678901234567890", UINT64_MAX},
    };
    const std::string digest = updtest::md5_hex("anything");
    std::string index;
    Names expected;
    for (const Case &c : cases) {
        index += std::string("+ ") + digest + " " + c.name + " " + c.field + "\n";
        expected.push_back(std::string("+") + c.name);
    }
    updtest::write_file(server_root.file("app/versions.dat"), index);
    updtest::TempDir local_dir;
    Host host(nginx->url("/app/"), local_dir.path());
    ASSERT_EQ(UpdCheckVer(host.s, host.location()), UPD_OK);
    ASSERT_EQ(host.listed(), expected);
    const VerFileEntry *entry = host.location()->files;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->size.high, static_cast<uint32_t>(c.size >> 32));
        EXPECT_EQ(entry->size.low, static_cast<uint32_t>(c.size));
        entry = entry->next;
    }
}

// An entry whose listed size this build cannot write is refused before
// anything is fetched or removed; where offsets are 64 bits wide the listed
// size is only the bound of a payload, and the file arrives.
TEST_F(LargeIndex, RunRefusesWhatTheBuildCannotWrite)
{
    const uint64_t listed_sizes[] = {kGiB * 2 - 1, kGiB * 2, kGiB * 3, kGiB * 5, UINT64_MAX};
    const std::string content = "a small file listed with a large size\n";
    int n = 0;
    for (const uint64_t listed : listed_sizes) {
        SCOPED_TRACE(listed);
        const std::string dir = "/case" + std::to_string(++n) + "/";
        updtest::PublishedTree tree(server_root.path() + dir);
        tree.line("- " + std::string(32, '0') + " doomed 0");
        tree.line("+ " + updtest::md5_hex(content) + " big " + std::to_string(listed));
        tree.payload("big", updtest::gzip_bytes(content));
        tree.publish();

        updtest::TempDir local_dir;
        updtest::write_file(local_dir.file("doomed"), "still here");
        Host host(nginx->url(dir), local_dir.path());
        ASSERT_EQ(UpdCheck(host.s), UPD_OK);
        ASSERT_EQ(host.listed(), Names({"-doomed", "+big"}));
        nginx->wait_access_log(dir + "versions.dat");

        const int result = UpdRun(host.s);
        if (!library_takes(listed)) {
            EXPECT_EQ(result, UPD_FILE_TOO_LARGE);
            EXPECT_EQ(updtest::files_under(local_dir.path()), Names({"doomed"}));
            EXPECT_EQ(updtest::read_or_empty(local_dir.file("doomed")), "still here");
            EXPECT_EQ(nginx->access_log().find(dir + "kiv/"), std::string::npos) << "a payload was requested";
        } else {
            EXPECT_EQ(result, UPD_OK);
            EXPECT_EQ(updtest::files_under(local_dir.path()), Names({"big"}));
            EXPECT_EQ(updtest::read_or_empty(local_dir.file("big")), content);
        }
    }
}

#if __SIZEOF_LONG__ == 4
// With 32-bit offsets: a payload that would grow past 2 GiB - 1 although its
// file's listed size is below that ends the run with the same code, which
// the download answered before writing any of it.  (Where offsets are 64
// bits wide the same payload would simply be downloaded.)
TEST_F(LargeIndex, RunAnswersAPayloadTooLargeForTheSystem)
{
    const std::string content = "listed just below 2 GiB";
    updtest::PublishedTree tree(server_root.path() + "/app/");
    tree.line("+ " + updtest::md5_hex(content) + " big " + std::to_string(kGiB * 2 - 1000));
    tree.publish();
    updtest::write_file(server_root.file("app/kiv/big.gzip"), "");
    make_sparse(server_root.file("app/kiv/big.gzip"), kGiB * 2 + 1000);
    ASSERT_FALSE(HasFatalFailure());

    updtest::TempDir local_dir;
    updtest::write_file(local_dir.file("kept"), "kept");
    Host host(nginx->url("/app/"), local_dir.path());
    ASSERT_EQ(UpdCheck(host.s), UPD_OK);
    ASSERT_EQ(host.listed(), Names({"+big"}));
    EXPECT_EQ(UpdRun(host.s), UPD_FILE_TOO_LARGE);
    EXPECT_NE(nginx->wait_access_log("/app/kiv/big.gzip").find("/app/kiv/big.gzip"), std::string::npos);
    EXPECT_EQ(updtest::files_under(local_dir.path()), Names({"kept"}));
}
#endif

}  // namespace
