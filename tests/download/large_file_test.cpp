// Files of 2 GiB and more from nginx.  Where the library's file offsets are
// 64 bits wide (x86_64) a sparse source over 4 GiB arrives whole, and a part
// file over 4 GiB is resumed from its cut-back offset, with the progress
// counts held at INT_MAX.  Where they are 32 bits wide (32-bit x86) a 3 GiB
// file is refused with UPD_DL_FILE_TOO_LARGE before any body byte is
// written.  This program has 64-bit offsets of its own, so that it can make
// and measure files of any size.  Sources are sparse; every big file is
// removed as soon as it has been checked.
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
#include <utility>
#include <vector>

#include "support/servers.h"
#include "upd/download.h"

namespace {

using updtest::Nginx;
using updtest::TempDir;
using Marks = std::vector<std::pair<uint64_t, std::string>>;

const uint64_t kGiB = uint64_t(1) << 30;

// The size of the file, or -1 when it cannot be read.
int64_t size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// What the progress callback saw, without keeping every call of a long
// transfer: the counts must stay within what an int holds and never run
// backwards.
struct ProgressWatch {
    long calls = 0;
    int last_done = 0;
    int last_total = 0;
    bool done_negative = false;
    bool done_backwards = false;
    bool total_unexpected = false;  // neither -1 (before sending), 0 (awaiting the header) nor INT_MAX
    bool saw_exact_done = false;    // a count between 0 and INT_MAX, not yet held
    int previous_done = 0;

    static int callback(void *context, int done, int total, float, int *)
    {
        ProgressWatch *self = static_cast<ProgressWatch *>(context);
        ++self->calls;
        if (done < 0) self->done_negative = true;
        if (done < self->previous_done) self->done_backwards = true;
        if (total != -1 && total != 0 && total != INT_MAX) self->total_unexpected = true;
        if (done > 0 && done < INT_MAX) self->saw_exact_done = true;
        self->previous_done = done;
        self->last_done = done;
        self->last_total = total;
        return 0;
    }
};

int fetch(const std::string &url, const std::string &target, ProgressWatch *watch, bool resume)
{
    if (resume)
        return httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, target.c_str(), UPD_TAG_CALLBACK,
                           &ProgressWatch::callback, UPD_TAG_CONTEXT, watch, UPD_TAG_RESUME, UPD_TAG_END);
    return httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, target.c_str(), UPD_TAG_CALLBACK,
                       &ProgressWatch::callback, UPD_TAG_CONTEXT, watch, UPD_TAG_END);
}

// nginx serving dir/www, logging each request's Range field and status.
std::unique_ptr<Nginx> serve(const TempDir &dir)
{
    return std::unique_ptr<Nginx>(new Nginx(dir.file("www"), "    access_log " + dir.file("ranges.log") + " ranges;\n",
                                            "  log_format ranges \"$request_uri $status range=$http_range\";\n"));
}

#ifdef __LP64__

// Bytes on either side of 2 GiB and 4 GiB and at the end: a length cut to
// 31 or 32 bits, or a transfer that stops early, changes the digest.
const uint64_t kSourceSize = kGiB * 4 + 4097;
const Marks kSourceMarks = {{kGiB * 2 - 3, "two GiB"}, {kGiB * 4 - 2, "four GiB"}, {kSourceSize - 4, "end!"}};

class LargeFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir(dir.file("www").c_str(), 0755), 0);
        ASSERT_NO_THROW(updtest::make_sparse_file(source, kSourceSize, kSourceMarks));
        digest = updtest::md5_of_file(source);
        ASSERT_EQ(digest.size(), 32u) << digest;
        nginx = serve(dir);
    }

    void TearDown() override
    {
        unlink(target.c_str());
        unlink(source.c_str());
    }

    TempDir dir;
    const std::string source = dir.file("www/big.img");
    const std::string target = dir.file("big.img");
    std::string digest;
    std::unique_ptr<Nginx> nginx;
};

TEST_F(LargeFile, AFileOverFourGiBArrivesWholeWithItsCountsHeldAtIntMax)
{
    ProgressWatch watch;
    ASSERT_EQ(fetch(nginx->url("/big.img"), target, &watch, false), UPD_DL_OK);
    EXPECT_EQ(size_of(target), static_cast<int64_t>(kSourceSize));
    EXPECT_EQ(updtest::md5_of_file(target), digest);
    unlink(target.c_str());

    EXPECT_GT(watch.calls, 0);
    EXPECT_FALSE(watch.done_negative);
    EXPECT_FALSE(watch.done_backwards);
    EXPECT_FALSE(watch.total_unexpected);
    EXPECT_TRUE(watch.saw_exact_done) << "counted exactly below 2 GiB";
    EXPECT_EQ(watch.last_done, INT_MAX);
    EXPECT_EQ(watch.last_total, INT_MAX);
}

// The part kept and the offset asked for lie past 4 GiB; the bytes within
// the cut-back differ from the source's and are fetched again.
TEST_F(LargeFile, APartFileOverFourGiBIsResumedFromItsCutBackOffset)
{
    const uint64_t part = kGiB * 4 + 1000;
    ASSERT_NO_THROW(updtest::make_sparse_file(target, part, {{kGiB * 2 - 3, "two GiB"}, {part - 10, "not src"}}));
    const uint64_t offset = part - 8096;

    ProgressWatch watch;
    ASSERT_EQ(fetch(nginx->url("/big.img"), target, &watch, true), UPD_DL_OK);
    EXPECT_EQ(size_of(target), static_cast<int64_t>(kSourceSize));
    EXPECT_EQ(updtest::md5_of_file(target), digest);
    unlink(target.c_str());

    const std::string asked = "/big.img 206 range=bytes=" + std::to_string(offset) + "-\n";
    const std::string log = updtest::wait_for_text(dir.file("ranges.log"), asked, 5000);
    EXPECT_NE(log.find(asked), std::string::npos) << log;
    EXPECT_FALSE(watch.done_negative);
    EXPECT_FALSE(watch.done_backwards);
    EXPECT_FALSE(watch.total_unexpected);
    EXPECT_EQ(watch.last_done, INT_MAX);
    EXPECT_EQ(watch.last_total, INT_MAX);
}

#else

// The first count bytes of the file.
std::string head_of(const std::string &path, size_t count)
{
    std::string bytes(count, '\0');
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open " + path;
    const ssize_t got = read(fd, &bytes[0], count);
    close(fd);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

// The library's file offsets are 32 bits wide: no target may pass 2^31 - 1
// bytes, and a response that would make it larger is refused after its
// header, the target without a body byte (a resumed one as it was).
struct RefusedCase {
    const char *name;
    uint64_t existing;  // bytes of the target before; 0: a target that holds "old"
    bool resume;
    const char *range;  // the Range field nginx logs ("-" for none)
};

const RefusedCase kRefusedCases[] = {
    {"fresh target", 0, false, "-"},
    {"resumed from a small part", 100000, true, "bytes=91904-"},
    // A part file this build cannot open counts as nothing kept.
    {"resumed from a part too large to open", kGiB * 2 + 500, true, "bytes=0-"},
};

TEST(LargeFile, AThreeGiBFileIsRefusedWith38BeforeAnyBodyByte)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("www").c_str(), 0755), 0);
    const std::string source = dir.file("www/big.img");
    const uint64_t size = kGiB * 3;
    ASSERT_NO_THROW(updtest::make_sparse_file(source, size, {{0, "start of the source"}, {size - 4, "end!"}}));
    std::unique_ptr<Nginx> nginx = serve(dir);

    for (const RefusedCase &c : kRefusedCases) {
        SCOPED_TRACE(c.name);
        const std::string target = dir.file("target");
        if (c.existing == 0)
            updtest::write_file(target, "old");
        else
            ASSERT_NO_THROW(updtest::make_sparse_file(target, c.existing, {{0, "the part kept"}}));

        ProgressWatch watch;
        EXPECT_EQ(fetch(nginx->url("/big.img"), target, &watch, c.resume), UPD_DL_FILE_TOO_LARGE);
        if (c.existing == 0) {
            EXPECT_EQ(size_of(target), 0);
        } else {
            EXPECT_EQ(size_of(target), static_cast<int64_t>(c.existing));
            EXPECT_EQ(head_of(target, 13), "the part kept");
        }
        EXPECT_FALSE(watch.done_negative);
        EXPECT_FALSE(watch.total_unexpected);
        EXPECT_NE(watch.last_done, INT_MAX) << "no body byte counted";

        const std::string expected = std::string("/big.img ") + (c.resume ? "206" : "200") + " range=" + c.range + "\n";
        const std::string log = updtest::wait_for_text(dir.file("ranges.log"), expected, 5000);
        EXPECT_NE(log.find(expected), std::string::npos) << log;
        unlink(target.c_str());
    }
    EXPECT_STREQ(UpdDlStrError(UPD_DL_FILE_TOO_LARGE), "file too large for this system");
    nginx.reset();
    unlink(source.c_str());
}

#endif

}  // namespace
