// The largest file a build can write, lowered here through the transfer's
// limits so that small files from nginx show every way a response passes
// it: a length or a 206's total refused after the header (the target
// without a body byte, a resumed one as it was), a body without a length
// written up to the limit and ended there, and the host's UPD_TAG_MAX_SIZE
// answered first when it is the lower bound.  Also the cut-back of a part
// file past 2 GiB, whose offset the int member cannot hold.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "download/resume_target.h"
#include "download/transfer_limits.h"
#include "support/servers.h"
#include "upd/download.h"

namespace {

using updtest::Nginx;
using updtest::TempDir;

// 10000 bytes, as nginx's echo_duplicate below makes them.
std::string echoed()
{
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "abcdefghij";
    return text;
}

struct LimitCase {
    const char *name;
    const char *path;
    size_t part;        // bytes of the source already in the target (resumed); 0: a target holding "old"
    uint64_t max_size;  // UPD_TAG_MAX_SIZE, 0 for none
    int64_t largest;    // the largest file the build could write
    int code;
    size_t kept;  // the target afterwards: this much of the source
};

const LimitCase kLimitCases[] = {
    {"length past the limit", "/data.bin", 0, 0, 99999, UPD_DL_FILE_TOO_LARGE, 0},
    {"length at the limit", "/data.bin", 0, 0, 100000, UPD_DL_OK, 100000},
    {"206 past the limit", "/data.bin", 50000, 0, 99999, UPD_DL_FILE_TOO_LARGE, 50000},
    {"206 at the limit", "/data.bin", 50000, 0, 100000, UPD_DL_OK, 100000},
    {"chunked past the limit", "/chunked", 0, 0, 4000, UPD_DL_FILE_TOO_LARGE, 4000},
    {"chunked at the limit", "/chunked", 0, 0, 10000, UPD_DL_OK, 10000},
    {"close-delimited past the limit", "/unframed", 0, 0, 4000, UPD_DL_FILE_TOO_LARGE, 4000},
    {"host's size below the limit", "/chunked", 0, 3000, 4000, UPD_DL_TOO_LARGE, 3000},
    {"host's size above the limit", "/chunked", 0, 5000, 4000, UPD_DL_FILE_TOO_LARGE, 4000},
    {"length past both, the host's first", "/data.bin", 0, 99999, 99999, UPD_DL_TOO_LARGE, 0},
};

TEST(FileLimit, AResponsePastTheLargestFileIsRefusedOrEndedThere)
{
    TempDir dir;
    const std::string data = updtest::random_bytes(100000, 38);
    updtest::write_file(dir.file("www/data.bin"), data);
    Nginx nginx(dir.file("www"),
                "    location = /chunked { echo_duplicate 1000 \"abcdefghij\"; }\n"
                "    location = /unframed { chunked_transfer_encoding off;"
                " echo_duplicate 1000 \"abcdefghij\"; }\n");

    for (const LimitCase &c : kLimitCases) {
        SCOPED_TRACE(c.name);
        const std::string source = std::string(c.path) == "/data.bin" ? data : echoed();
        const std::string target = dir.file("target");
        updtest::write_file(target, c.part == 0 ? "old" : source.substr(0, c.part));
        upd::TransferLimits limits;
        limits.max_size = c.max_size;
        limits.largest_file = c.largest;
        const upd::ScopedTransferLimits scoped(limits);
        const std::string url = nginx.url(c.path);
        int code = -1;
        {
            CDownloadManager manager(url.c_str(), target.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     c.part != 0 ? 1 : 0);
            code = manager.DownloadFile();
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(updtest::read_file(target), source.substr(0, c.kept));
    }
}

TEST(FileLimit, TheCodeHasItsText)
{
    EXPECT_EQ(UPD_DL_FILE_TOO_LARGE, 38);
    EXPECT_STREQ(UpdDlStrError(UPD_DL_FILE_TOO_LARGE), "file too large for this system");
}

#ifdef __LP64__

// A part file past 2 GiB (sparse): cut back by 8096 bytes from its real end
// and continued there, the offset held in full inside and at INT_MAX in the
// member.
TEST(FileLimit, APartFilePastTwoGiBIsCutBackFromItsEnd)
{
    TempDir dir;
    const std::string path = dir.file("part");
    // Keeping INT_MAX - 1 bytes, 2 GiB, and more than 4 GiB.
    const int64_t sizes[] = {(int64_t(1) << 31) + 8094, (int64_t(1) << 31) + 8096, (int64_t(1) << 32) + 12345};
    for (const int64_t size : sizes) {
        SCOPED_TRACE(size);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(ftruncate(fd, size), 0) << strerror(errno);
        ASSERT_EQ(pwrite(fd, "KEPT", 4, size - 8100), 4);
        ASSERT_EQ(pwrite(fd, "CUT", 3, size - 3), 3);
        ASSERT_EQ(close(fd), 0);
        const int64_t kept = size - 8096;
        EXPECT_EQ(upd::resume_offset_of(path.c_str()), kept);
        {
            CDownloadedFile file(path.c_str(), 1);
            ASSERT_NE(file.m_hFile, nullptr);
            EXPECT_EQ(file.m_nOffset, kept > INT_MAX ? INT_MAX : static_cast<int>(kept));
            EXPECT_EQ(upd::file_offset(&file), kept);
            EXPECT_EQ(file.WriteData("NEW", 3), UPD_DL_OK);
            EXPECT_EQ(upd::file_offset(&file), kept + 3);
        }
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, kept + 3);
        char tail[8] = "";
        const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in, 0);
        EXPECT_EQ(pread(in, tail, 7, kept - 4), 7);
        close(in);
        EXPECT_EQ(std::string(tail, 7), "KEPTNEW");
        unlink(path.c_str());
    }
}

#endif

}  // namespace
