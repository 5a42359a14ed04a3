// Signed releases installed with several payloads at once: the signed
// modes, deletions only at the commit step, and a refusal that leaves the
// tree as it was, without the directories made for its files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "release_fixture.h"

namespace {

using updtest::Host;
using Names = std::vector<std::string>;

// Every entry below dir (directories too): contents and permission bits.
std::map<std::string, std::pair<std::string, mode_t>> everything_under(const std::string &dir)
{
    std::map<std::string, std::pair<std::string, mode_t>> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st;
        if (lstat(it->path().c_str(), &st) != 0) continue;
        const std::string name = std::filesystem::relative(it->path(), dir).string();
        // A directory gets the mark "<dir>" in place of contents, so even an empty one left behind
        // makes two snapshots differ. The mask 07777 keeps the setuid, setgid and sticky bits in
        // the comparison.
        found[name] = {S_ISDIR(st.st_mode) ? "<dir>" : updtest::read_or_empty(it->path()), st.st_mode & 07777};
    }
    return found;
}

TEST(ParallelReleaseRun, SignedModesDeferredDeletionsAndCleanRefusals)
{
    const updtest::SigningKey key = updtest::make_key("parallel");
    struct Case {
        const char *what;
        uint32_t parallel;
        bool forged;  // one payload listed in the middle is not the signed file
        int answer;
    } cases[] = {
        {"one at a time", 1, false, UPD_OK},
        {"eight at once", 8, false, UPD_OK},
        {"one at a time, forged payload", 1, true, UPD_BAD_DIGEST},
        {"eight at once, forged payload", 8, true, UPD_BAD_DIGEST},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row builds its own signed tree, server and local directory, since a forged payload
        // or an installed file would otherwise carry over into the next row.
        updtest::TempDir server_root;
        updtest::SignedTree tree(server_root.path());
        std::map<std::string, std::pair<std::string, uint32_t>> files;
        for (int i = 0; i < 8; ++i) {
            const std::string n = std::to_string(i);
            // The contents grow with i, from just "a0" to "a7" and 14000 random bytes, so the
            // transfers are of unequal length. Neither new nor bin exists locally, and several
            // files need the same missing directory.
            files["new/a/f" + n] = {"a" + n + updtest::random_bytes(static_cast<size_t>(2000 * i), i), 0644};
            files["bin/t" + n] = {"tool " + n, 0755};
        }
        files["private"] = {"secret", 0600};
        for (const auto &f : files) tree.add(f.first, f.second.first, '+', f.second.second);
        tree.add("new/dir/bad", "honest");
        tree.add("doomed", "", '-');
        tree.publish(key);
        // The payload is replaced after publishing, so the signed index still holds the digest of
        // "honest"; what arrives unpacks to "forged" and the run answers UPD_BAD_DIGEST.
        if (c.forged) updtest::write_file(tree.path("kiv/new/dir/bad.gzip"), updtest::gzip_bytes("forged"));
        updtest::Nginx nginx(server_root.path());

        updtest::TempDir local;
        updtest::write_file(local.file("doomed"), "removed only at the commit step");
        updtest::write_file(local.file("private"), "old");
        // Taken before the check, so that anything the check or the run leaves behind shows in the
        // comparison after a refusal.
        const auto before = everything_under(local.path());
        Host host(nginx.url("/"), local.path());
        UpdSet(host.s, UPD_OPT_TRUSTED_KEY, key.public_text().c_str());
        UpdSet(host.s, UPD_OPT_PARALLEL, c.parallel);
        ASSERT_EQ(UpdCheck(host.s), UPD_OK);
        EXPECT_EQ(UpdRun(host.s), c.answer);
        // Stands before the branch because neither outcome may leave work files.
        EXPECT_EQ(updtest::work_files_under(local.path()), Names());
        if (c.answer != UPD_OK) {
            // Nothing installed or removed, and no directory left made.
            EXPECT_EQ(everything_under(local.path()), before);
            continue;
        }
        for (const auto &f : files) {
            struct stat st;
            ASSERT_EQ(stat(local.file(f.first).c_str(), &st), 0) << f.first;
            // The mode has to equal the signed one bit for bit, whatever the umask of the process
            // or, for "private", the mode of the file it replaces.
            EXPECT_EQ(st.st_mode & 07777, f.second.second) << f.first;
            EXPECT_EQ(updtest::read_file(local.file(f.first)), f.second.first) << f.first;
        }
        EXPECT_EQ(updtest::read_file(local.file("new/dir/bad")), "honest");
        EXPECT_FALSE(updtest::path_exists(local.file("doomed")));
    }
}

}  // namespace
