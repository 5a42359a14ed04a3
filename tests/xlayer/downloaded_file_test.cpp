// CDownloadedFile: fresh and resumed target files and their byte count.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "support/servers.h"
#include "upd/download.h"

namespace {

using updtest::read_file;
using updtest::TempDir;
using updtest::write_file;

// Runs CDownloadedFile on real files in temporary directories and checks the file content, the
// byte count in m_nOffset and the answers of WriteData. The constructor opens the target and, on a
// resume, cuts it back; writes then append and advance the count. The resume test takes its rows
// from kResumeCases. Texts are built from the repeating alphabet, so a missing or shifted stretch
// shows in the comparison.
std::string pattern(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++) s.push_back(static_cast<char>('a' + i % 26));
    return s;
}

struct ResumeCase {
    size_t existing;  // bytes of the file before the transfer; npos: no file
    int resume;
    int offset;  // m_nOffset after construction
};

const size_t kNoFile = std::string::npos;

// A resumed file loses its last 8096 bytes; anything else starts empty.
const ResumeCase kResumeCases[] = {
    {8096 + 100, 1, 100}, {5, 1, 0},       {8096, 1, 0},  {8097, 1, 1},
    {20000, 1, 11904},    {kNoFile, 1, 0}, {20000, 0, 0}, {kNoFile, 0, 0},
};

class ResumeTest : public ::testing::TestWithParam<ResumeCase> {};

// The expected offset is the old size less 8096, but never below 0: 20000 leaves 11904, 8097
// leaves 1 and 5 leaves 0. Without resume, 20000 bytes are dropped entirely.
TEST_P(ResumeTest, CutsBackAndAppends)
{
    const ResumeCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.file("target");
    const std::string before = c.existing == kNoFile ? "" : pattern(c.existing);
    if (c.existing != kNoFile) write_file(path, before);

    CDownloadedFile file(path.c_str(), c.resume);
    ASSERT_NE(file.m_hFile, nullptr);
    EXPECT_EQ(file.m_sFileName, path.c_str()) << "the path is borrowed";
    EXPECT_EQ(file.m_nOffset, c.offset);
    EXPECT_EQ(read_file(path), before.substr(0, c.offset)) << "cut before any write";

    EXPECT_EQ(file.WriteData("XYZ", 3), UPD_DL_OK);
    EXPECT_EQ(file.WriteData("", 0), UPD_DL_OK);
    EXPECT_EQ(file.m_nOffset, c.offset + 3);
    // The file object is still open here, so the bytes must have reached the file already and not
    // wait in a buffer until the close.
    EXPECT_EQ(read_file(path), before.substr(0, c.offset) + "XYZ");
}

INSTANTIATE_TEST_SUITE_P(Cases, ResumeTest, ::testing::ValuesIn(kResumeCases));

// Covers two ways to fail, a directory as the target and a missing parent directory. The object
// can still be used: writes answer an error and the count stays 0.
TEST(DownloadedFile, UnopenableTargetAnswersNotOpen)
{
    TempDir dir;
    for (int resume : {0, 1}) {
        CDownloadedFile on_dir(dir.path().c_str(), resume);
        EXPECT_EQ(on_dir.m_hFile, nullptr);
        EXPECT_EQ(on_dir.m_nOffset, 0);
        EXPECT_EQ(on_dir.WriteData("x", 1), UPD_DL_FILE_NOT_OPEN);
        EXPECT_EQ(on_dir.m_nOffset, 0);

        const std::string missing_dir = dir.file("no/such/file");
        CDownloadedFile nowhere(missing_dir.c_str(), resume);
        EXPECT_EQ(nowhere.m_hFile, nullptr);
        EXPECT_EQ(nowhere.WriteData("x", 1), UPD_DL_FILE_NOT_OPEN);
    }
}

TEST(DownloadedFile, FailedWriteIsReported)
{
    // A file size limit makes the system write short and then fail.
    TempDir dir;
    const std::string path = dir.file("t");
    CDownloadedFile file(path.c_str(), 0);
    ASSERT_NE(file.m_hFile, nullptr);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Once it is
    // ignored, the write call fails with an error instead.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered; the hard limit stays, so the old value can be restored
    // without privileges.
    small.rlim_cur = 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int answer = file.WriteData(pattern(20).data(), 20);
    // Restored before the checks, because the limit holds for the whole process and could cut
    // other output too.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);

    EXPECT_EQ(answer, UPD_DL_WRITE);
    // Of the 20 bytes, 10 fit under the limit. They count although the call fails, so the count
    // agrees with the file.
    EXPECT_EQ(file.m_nOffset, 10) << "the bytes the file holds";
    EXPECT_EQ(read_file(path), pattern(10));
    EXPECT_EQ(file.WriteData(nullptr, 4), UPD_DL_WRITE);
    EXPECT_EQ(file.WriteData("abc", -1), UPD_DL_WRITE);
    EXPECT_EQ(file.m_nOffset, 10);
}

TEST(DownloadedFile, LargeWritesAreCompleteAndCounted)
{
    TempDir dir;
    const std::string path = dir.file("t");
    const std::string chunk = pattern(8096);
    {
        CDownloadedFile file(path.c_str(), 0);
        for (int i = 0; i < 5; i++) ASSERT_EQ(file.WriteData(chunk.data(), 8096), UPD_DL_OK);
        EXPECT_EQ(file.m_nOffset, 5 * 8096);
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5 * 8096) << "closed, not removed";
    CDownloadedFile resumed(path.c_str(), 1);
    // The five chunks make 40480 bytes; resuming drops 8096 and leaves 32384, exactly four chunks.
    EXPECT_EQ(resumed.m_nOffset, 4 * 8096);
}

}  // namespace
