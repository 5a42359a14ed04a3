// Hashing local files: the answers for every kind of path, reads across the
// read block's edges, the pool that runs hashing on several threads, and
// checks whose lists are the same on any number of threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "update/digest.h"
#include "update/hash_pool.h"
#include "update_helpers.h"

namespace {

using updtest::Host;
using updtest::PublishedTree;
using Names = std::vector<std::string>;

const size_t kBlock = upd::kHashRead;

// The digest a file has by the rule hosts rely on, worked out here apart
// from the library: a path that stat follows to a regular file of one byte
// or more that can be opened for reading.  Nothing is opened otherwise (a
// pipe would block).
std::optional<std::string> reference_digest(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return std::nullopt;
    const int handle = open(path.c_str(), O_RDONLY);
    if (handle < 0) return std::nullopt;
    close(handle);
    return updtest::md5_of_file(path);
}

std::string sha256_hex(const std::string &data)
{
    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), raw, &length, EVP_sha256(), nullptr), 1);
    std::string text;
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        text += kDigits[raw[i] >> 4];
        text += kDigits[raw[i] & 0x0f];
    }
    return text;
}

std::string hex(const unsigned char *raw, size_t length)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += kDigits[raw[i] >> 4];
        text += kDigits[raw[i] & 0x0f];
    }
    return text;
}

enum Kind {
    kRegular,        // size bytes
    kEmpty,          // no bytes
    kMissing,        // nothing under the name
    kDirectory,      // a directory
    kFifo,           // a pipe without a writer
    kLinkToRegular,  // a symbolic link to a regular file of size bytes
    kLinkDangling,   // a symbolic link to nothing
    kLinkToFifo,     // a symbolic link to a pipe
    kLinkToDevice,   // a symbolic link to /dev/null
    kLinkLoop,       // a symbolic link to itself
    kThroughFile,    // a path that continues below a regular file
    kUnreadable,     // mode 000 (readable for root all the same)
};

struct PathCase {
    const char *name;
    Kind kind;
    size_t size;
};

// Makes the case's entry at path (below dir); the contents of a regular file
// depend on its name.
void make_entry(const updtest::TempDir &dir, const PathCase &c, std::string *path)
{
    *path = dir.file(c.name);
    const std::string data = updtest::random_bytes(c.size, static_cast<unsigned>(c.size * 7 + 1));
    switch (c.kind) {
    case kRegular:
    case kUnreadable: updtest::write_file(*path, data); break;
    case kEmpty: updtest::write_file(*path, ""); break;
    case kMissing: break;
    case kDirectory: ASSERT_EQ(mkdir(path->c_str(), 0755), 0); break;
    case kFifo: ASSERT_EQ(mkfifo(path->c_str(), 0600), 0); break;
    case kLinkToRegular:
        updtest::write_file(*path + ".target", data);
        ASSERT_EQ(symlink((*path + ".target").c_str(), path->c_str()), 0);
        break;
    case kLinkDangling: ASSERT_EQ(symlink((*path + ".nowhere").c_str(), path->c_str()), 0); break;
    case kLinkToFifo:
        ASSERT_EQ(mkfifo((*path + ".pipe").c_str(), 0600), 0);
        ASSERT_EQ(symlink((*path + ".pipe").c_str(), path->c_str()), 0);
        break;
    case kLinkToDevice: ASSERT_EQ(symlink("/dev/null", path->c_str()), 0); break;
    case kLinkLoop: ASSERT_EQ(symlink(path->c_str(), path->c_str()), 0); break;
    case kThroughFile:
        updtest::write_file(*path, "a file, not a directory");
        *path += "/below";
        break;
    }
    if (c.kind == kUnreadable) {
        ASSERT_EQ(chmod(path->c_str(), 0), 0);
    }
}

// Whether the case's path has a digest, by its construction.
bool has_digest(const PathCase &c)
{
    switch (c.kind) {
    case kRegular:
    case kLinkToRegular: return c.size > 0;
    case kUnreadable: return geteuid() == 0;
    default: return false;
    }
}

// Regular files around the read block's edges, larger ones before smaller
// and after them, so a buffer kept from file to file meets every order.
const PathCase kPathCases[] = {
    {"one_byte", kRegular, 1},
    {"block_and_more", kRegular, kBlock * 3 + 5},
    {"page_less_one", kRegular, 4095},
    {"page", kRegular, 4096},
    {"page_and_one", kRegular, 4097},
    {"block_less_one", kRegular, kBlock - 1},
    {"small_after_large", kRegular, 8000},
    {"block", kRegular, kBlock},
    {"block_and_one", kRegular, kBlock + 1},
    {"step_and_one", kRegular, 64 * 1024 + 1},
    {"empty", kEmpty, 0},
    {"missing", kMissing, 0},
    {"directory", kDirectory, 0},
    {"pipe", kFifo, 0},
    {"link_to_file", kLinkToRegular, 70000},
    {"link_to_empty", kLinkToRegular, 0},
    {"dangling_link", kLinkDangling, 0},
    {"link_to_pipe", kLinkToFifo, 0},
    {"link_to_device", kLinkToDevice, 0},
    {"link_loop", kLinkLoop, 0},
    {"through_file", kThroughFile, 0},
    {"unreadable", kUnreadable, 5000},
};

TEST(HashFiles, EveryKindOfPathAnswersAsBefore)
{
    if (geteuid() == 0) {
        std::cout << "note: running as root, the mode-000 row reads its file (root is not refused), so it checks "
                     "the digest of a file whose mode forbids reading; the rows that fail for root too are the "
                     "missing, looping and through-a-file paths\n";
    }
    updtest::TempDir dir;
    upd::HashBlock kept;  // one buffer for every row, as a check's thread keeps it
    for (const PathCase &c : kPathCases) {
        std::string path;
        make_entry(dir, c, &path);
        const std::optional<std::string> expected = reference_digest(path);
        EXPECT_EQ(expected.has_value(), has_digest(c)) << c.name << ": the reference rule disagrees with the case";

        char text[33] = "untouched";
        EXPECT_EQ(VerDoMd5File(path.c_str(), text), expected ? 1 : 0) << c.name;
        EXPECT_STREQ(text, expected ? expected->c_str() : "untouched") << c.name;

        char kept_text[33] = "untouched";
        EXPECT_EQ(upd::md5_of_path(path.c_str(), kept_text, &kept), expected.has_value()) << c.name;
        EXPECT_STREQ(kept_text, expected ? expected->c_str() : "untouched") << c.name;
    }
}

// A pipe or device is refused before it is opened: opening one can act on
// it (a watchdog arms at its open).  inotify reports every open of the pipe,
// whether reached under its own name or through a symbolic link.
TEST(HashFiles, PipeOrDeviceIsNeverOpened)
{
    updtest::TempDir dir;
    const std::string pipe = dir.path() + "/outside.fifo";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::string link = dir.path() + "/listed";
    ASSERT_EQ(symlink(pipe.c_str(), link.c_str()), 0);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, pipe.c_str(), IN_OPEN), 0);
    upd::HashBlock block;
    for (const std::string &path : {pipe, link}) {
        char text[33] = "untouched";
        EXPECT_EQ(VerDoMd5File(path.c_str(), text), 0) << path;
        EXPECT_FALSE(upd::md5_of_path(path.c_str(), text, &block)) << path;
        EXPECT_STREQ(text, "untouched") << path;
    }
    char events[4096];
    EXPECT_LT(read(watch, events, sizeof events), 0) << "the pipe was opened";
    EXPECT_EQ(errno, EAGAIN);
    close(watch);
}

TEST(HashFiles, HandleReadsFromWhereItStandsUpToTheLimit)
{
    updtest::TempDir dir;
    const size_t size = kBlock * 2 + 1000;
    const std::string data = updtest::random_bytes(size, 11);
    updtest::write_file(dir.file("data"), data);
    struct Case {
        uint64_t offset;
        uint64_t most;
    } cases[] = {
        {0, UINT64_MAX},
        {0, 0},
        {0, 1},
        {0, kBlock - 1},
        {0, kBlock},
        {0, kBlock + 1},
        {0, size},
        {0, size + 1},
        {1000, 300000},
        {kBlock, UINT64_MAX},
        {kBlock - 1, 2},
        {size - 1, 10},
        {size, UINT64_MAX},
        {size + 50, UINT64_MAX},
    };
    for (const Case &c : cases) {
        const int handle = open(dir.file("data").c_str(), O_RDONLY);
        ASSERT_GE(handle, 0);
        ASSERT_EQ(lseek(handle, static_cast<off_t>(c.offset), SEEK_SET), static_cast<off_t>(c.offset));
        const std::string expected =
            c.offset >= size ? "" : data.substr(c.offset, static_cast<size_t>(std::min<uint64_t>(c.most, size)));
        char md5[33] = "";
        unsigned char sha[32];
        uint64_t hashed = 12345;
        EXPECT_TRUE(upd::digests_of_handle(handle, c.most, md5, sha, &hashed)) << c.offset << "+" << c.most;
        EXPECT_EQ(hashed, expected.size()) << c.offset << "+" << c.most;
        EXPECT_EQ(std::string(md5), updtest::md5_hex(expected)) << c.offset << "+" << c.most;
        EXPECT_EQ(hex(sha, sizeof sha), sha256_hex(expected)) << c.offset << "+" << c.most;
        // The data after what was hashed is where the handle now stands.
        EXPECT_EQ(lseek(handle, 0, SEEK_CUR), static_cast<off_t>(c.offset + (c.offset >= size ? 0 : hashed)));

        ASSERT_EQ(lseek(handle, static_cast<off_t>(c.offset), SEEK_SET), static_cast<off_t>(c.offset));
        char alone[33] = "";
        EXPECT_TRUE(upd::md5_of_handle(handle, c.most, alone, &hashed));
        EXPECT_STREQ(alone, md5);
        close(handle);
    }
}

TEST(HashFiles, ReadFailureHasNoDigest)
{
    // A directory opens but does not read.
    updtest::TempDir dir;
    const int handle = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(handle, 0);
    char text[33] = "untouched";
    uint64_t hashed = 7;
    EXPECT_FALSE(upd::md5_of_handle(handle, UINT64_MAX, text, &hashed));
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(hashed, 7u);
    close(handle);
}

// A task whose result depends on its input and which counts its runs: a
// pool that ran a task twice, skipped one, handed back another's result or
// let the caller read a result before it was written shows here (and under
// ThreadSanitizer, an unsynchronised hand-over).
struct DigestTask final : upd::HashPool::Task {
    std::string input;
    std::string result;
    int runs = 0;
    bool had_block = false;

    void run(upd::HashBlock *block) override
    {
        ++runs;
        had_block = block != nullptr;
        result = updtest::md5_hex(input);
    }
};

TEST(HashPool, ResultsComeBackInOrderOnAnyNumberOfThreads)
{
    const size_t kTasks = 300;
    for (unsigned threads : {1u, 2u, 4u, 8u}) {
        for (size_t window : {size_t{1}, size_t{3}, size_t{8} * threads}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + ", window " + std::to_string(window));
            upd::HashPool pool(threads, window);
            ASSERT_EQ(pool.window(), window);
            upd::HashBlock block;
            std::vector<DigestTask> slots(window);
            std::vector<std::string> results;
            std::vector<int> runs;
            size_t submitted = 0;
            size_t applied = 0;
            auto apply_oldest = [&] {
                DigestTask &task = slots[applied % window];
                pool.wait(&task, &block);
                results.push_back(task.result);
                runs.push_back(task.runs);
                EXPECT_TRUE(task.had_block);
                ++applied;
            };
            for (; submitted < kTasks; ++submitted) {
                if (submitted - applied == window) apply_oldest();
                DigestTask &task = slots[submitted % window];
                // Uneven work, so that later tasks often end first.
                task.input = std::to_string(submitted) + std::string((submitted * 7919) % 20000, 'x');
                task.runs = 0;
                pool.submit(&task);
            }
            while (applied < submitted) apply_oldest();
            ASSERT_EQ(results.size(), kTasks);
            for (size_t i = 0; i < kTasks; ++i) {
                EXPECT_EQ(results[i], updtest::md5_hex(std::to_string(i) + std::string((i * 7919) % 20000, 'x'))) << i;
                EXPECT_EQ(runs[i], 1) << i;
            }
        }
    }
}

// Checks of one tree with every line kind, on several thread counts.
class HashThreadsCheck : public testing::Test {
protected:
    HashThreadsCheck() : tree(server_root.path()), nginx(server_root.path()) {}

    std::string local(const std::string &name) const { return local_dir.file(name); }

    // Lists the tree on the given number of threads.
    Names check_with(uint32_t threads)
    {
        Host host(nginx.url("/"), local_dir.path());
        EXPECT_EQ(UpdSet(host.s, UPD_OPT_HASH_THREADS, threads), 1);
        const int code = UpdCheckVer(host.s, host.location());
        const Names listed = host.listed();
        EXPECT_EQ(code, listed.empty() ? UPD_NOTHING_TO_DO : UPD_OK) << threads << " threads";
        EXPECT_EQ(host.location()->file_count, static_cast<int32_t>(listed.size()));
        return listed;
    }

    updtest::TempDir server_root;
    updtest::TempDir local_dir;
    PublishedTree tree;
    updtest::Nginx nginx;
};

TEST_F(HashThreadsCheck, ListsAreThoseOfOneThread)
{
    // Local states for a line; the index always names new contents.
    enum Local { kSame, kDiffers, kNone, kEmptyFile, kStandIn, kPipe, kDir, kLinkSame };
    struct LineKind {
        char action;
        Local local;
        bool listed;
    };
    const LineKind kinds[] = {
        {'+', kSame, false},     {'+', kDiffers, true}, {'+', kNone, true},  {'+', kEmptyFile, true},
        {'+', kStandIn, false},  {'+', kPipe, true},    {'+', kDir, true},   {'+', kLinkSame, false},
        {'0', kSame, false},     {'0', kDiffers, true}, {'0', kNone, false}, {'0', kPipe, false},
        {'0', kLinkSame, false}, {'-', kDiffers, true}, {'-', kNone, false}, {'-', kDir, false},
    };
    const size_t sizes[] = {1, 100, 4096, 8000, 70000, kBlock + 1, 3000};
    const size_t kLines = 240;  // several times the window of the largest pool
    Names expected;
    for (size_t i = 0; i < kLines; ++i) {
        const LineKind &k = kinds[i % (sizeof kinds / sizeof kinds[0])];
        const std::string name = "d" + std::to_string(i % 5) + "/f" + std::to_string(i);
        const std::string content =
            updtest::random_bytes(sizes[i % (sizeof sizes / sizeof sizes[0])], static_cast<unsigned>(i));
        tree.line(std::string(1, k.action) + " " + updtest::md5_hex(content) + " " + name + " " +
                  std::to_string(content.size()));
        switch (k.local) {
        case kSame: updtest::write_file(local(name), content); break;
        case kDiffers: updtest::write_file(local(name), content + "!"); break;
        case kNone: break;
        case kEmptyFile: updtest::write_file(local(name), ""); break;
        case kStandIn:
            updtest::write_file(local(name), "old");
            updtest::write_file(local(name) + ".kivpnd", content);
            break;
        case kPipe:
            std::filesystem::create_directories(std::filesystem::path(local(name)).parent_path());
            ASSERT_EQ(mkfifo(local(name).c_str(), 0600), 0);
            break;
        case kDir: ASSERT_TRUE(std::filesystem::create_directories(local(name))); break;
        case kLinkSame:
            updtest::write_file(local(name) + ".target", content);
            ASSERT_EQ(symlink((local(name) + ".target").c_str(), local(name).c_str()), 0);
            break;
        }
        if (k.listed) expected.push_back(std::string(1, k.action) + name);
        // Lines that take no part: a repeated name and one the engine skips.
        if (i % 9 == 0) tree.line("+ " + updtest::md5_hex("again") + " " + name + " 5");
        if (i % 13 == 0) tree.line("# " + updtest::md5_hex("x") + " skipped" + std::to_string(i) + " 1");
    }
    tree.publish();

    const Names one = check_with(1);
    EXPECT_EQ(one, expected);
    for (uint32_t threads : {2u, 4u, 8u, UPD_HASH_THREADS_MAX}) {
        EXPECT_EQ(check_with(threads), one) << threads << " threads";
    }
}

TEST_F(HashThreadsCheck, MoreThreadsThanLines)
{
    const std::string content = "only line";
    tree.line("+ " + updtest::md5_hex(content) + " only 9");
    tree.publish();
    struct Case {
        uint32_t threads;
        const char *local;
        Names listed;
    } cases[] = {
        {8, "other", {"+only"}},
        {8, "only line", {}},
        {UPD_HASH_THREADS_MAX, "other", {"+only"}},
    };
    for (const Case &c : cases) {
        updtest::write_file(local("only"), c.local);
        EXPECT_EQ(check_with(c.threads), c.listed) << c.threads << " threads, local " << c.local;
    }
}

}  // namespace
