// Runs of a session with a trusted key, against nginx: files are fetched only
// when the release accepted for their location names them, unpacked no
// further than their signed size, installed only with their signed size and
// SHA-256 and given their signed permission bits.  The release is put into
// the location's state as a successful check would leave it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "auth/ed25519.h"
#include "auth/minisign_format.h"
#include "update/release_doc.h"
#include "update/release_store.h"
#include "update_helpers.h"

namespace {

using updtest::Host;
using updtest::PublishedTree;
using Names = std::vector<std::string>;

std::string sha256_of(const std::string &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
        throw std::runtime_error("SHA-256 failed");
    }
    return std::string(reinterpret_cast<const char *>(digest), length);
}

// What the release says of one file.
struct Signed {
    std::string name;
    uint32_t mode;
    uint64_t size;
    std::string sha256;  // 32 raw bytes
};

Signed signed_as(const std::string &name, const std::string &content, uint32_t mode = 0644)
{
    return {name, mode, content.size(), sha256_of(content)};
}

// Every entry below dir, directories too, with its type, permission bits
// and contents: two snapshots are equal only when nothing changed.
std::map<std::string, std::string> snapshot(const std::string &dir)
{
    std::map<std::string, std::string> seen;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st;
        const std::string path = it->path().string();
        if (lstat(path.c_str(), &st) != 0) continue;
        std::string what = std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode)) what += ":" + updtest::read_file(path);
        seen[std::filesystem::relative(it->path(), dir).string()] = what;
    }
    return seen;
}

// A gzip stream of total zero bytes (a multiple of 1 MiB, at least 3 MiB) made without
// compressing all of them: after the first block every block of zeros
// compresses to the same bytes, since the window before it holds zeros only.
std::string gzip_of_zeros(uint64_t total)
{
    const size_t kChunk = 1 << 20;
    const std::string zeros(kChunk, '\0');
    z_stream z;
    memset(&z, 0, sizeof z);
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    auto chunk = [&](int flush) {
        std::string out(kChunk, '\0');
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
        z.avail_in = static_cast<uInt>(kChunk);
        z.next_out = reinterpret_cast<Bytef *>(&out[0]);
        z.avail_out = static_cast<uInt>(out.size());
        const int made = deflate(&z, flush);
        if (z.avail_in != 0 || (made != Z_OK && made != Z_STREAM_END)) throw std::runtime_error("deflate");
        out.resize(out.size() - z.avail_out);
        return out;
    };
    const uint64_t chunks = total / kChunk;
    std::string stream("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10);
    stream += chunk(Z_SYNC_FLUSH);
    const std::string repeated = chunk(Z_SYNC_FLUSH);
    for (uint64_t i = 1; i + 1 < chunks; ++i) stream += repeated;
    stream += chunk(Z_FINISH);
    deflateEnd(&z);
    uLong crc = crc32(0, nullptr, 0);
    for (uint64_t i = 0; i < chunks; ++i) crc = crc32(crc, reinterpret_cast<const Bytef *>(zeros.data()), kChunk);
    for (uint32_t word : {static_cast<uint32_t>(crc), static_cast<uint32_t>(total)}) {
        for (int i = 0; i < 4; ++i) stream += static_cast<char>((word >> (8 * i)) & 0xff);
    }
    return stream;
}

class ReleaseRun : public testing::Test {
protected:
    ReleaseRun() : tree(server_root.path()), nginx(new updtest::Nginx(server_root.path())) {}

    std::string local(const std::string &name) const { return local_dir.file(name); }

    // A host of dir (the local directory by default) whose session trusts
    // a fresh key.
    std::unique_ptr<Host> signed_host(const std::string &dir = "")
    {
        std::unique_ptr<Host> host(new Host(nginx->url("/"), dir.empty() ? local_dir.path() : dir));
        upd::MinisignPublicKey key;
        unsigned char seed[upd::kEd25519SeedBytes];
        EXPECT_TRUE(upd::ed25519_generate(seed, key.key));
        for (size_t i = 0; i < upd::kKeyIdBytes; ++i) key.key_id[i] = static_cast<unsigned char>(0xa0 + i);
        UpdSet(host->s, UPD_OPT_TRUSTED_KEY, upd::format_public_key(key).c_str());
        return host;
    }

    // The release that a check accepted for the host's location.
    static void accept(const Host &host, const std::vector<Signed> &files)
    {
        upd::Release release;
        release.serial = 7;
        release.created = time(nullptr);
        release.expires = release.created + 86400;
        for (const Signed &s : files) {
            upd::ReleaseFile file;
            file.name = s.name;
            file.mode = s.mode;
            file.size = s.size;
            memcpy(file.sha256, s.sha256.data(), sizeof file.sha256);
            release.files.push_back(file);
        }
        std::sort(release.files.begin(), release.files.end(),
                  [](const upd::ReleaseFile &a, const upd::ReleaseFile &b) { return a.name < b.name; });
        ASSERT_TRUE(upd::accept_release(host.location(), std::make_shared<const upd::Release>(release)));
    }

    // An entry as an index line would give it: the MD5 of md5_of, size bytes.
    static void list(const Host &host, const std::string &name, const std::string &md5_of, uint64_t size,
                     char action = '+')
    {
        SysSize64 listed;
        listed.high = static_cast<uint32_t>(size >> 32);
        listed.low = static_cast<uint32_t>(size);
        ASSERT_EQ(VerAddFile(host.location(), name.c_str(), listed, action, updtest::md5_hex(md5_of).c_str()), 1);
    }

    updtest::TempDir server_root;
    updtest::TempDir local_dir;
    PublishedTree tree;
    std::unique_ptr<updtest::Nginx> nginx;
};

TEST_F(ReleaseRun, InstallsWithTheSignedModes)
{
    updtest::write_file(local("replaced"), "old replaced");
    ASSERT_EQ(chmod(local("replaced").c_str(), 0644), 0);
    updtest::write_file(local("was_setuid"), "old");
    ASSERT_EQ(chmod(local("was_setuid").c_str(), 04755), 0);
    updtest::write_file(local("doomed"), "unsigned deletions stay as they are");
    struct File {
        const char *name;
        std::string content;
        uint32_t mode;
    } files[] = {
        {"bin/tool", updtest::random_bytes(70000, 5), 0755},  // several unpack buffers
        {"private", "secret", 0600},
        {"doc", "read me", 0644},
        {"replaced", "new replaced", 0755},
        {"was_setuid", "new", 0644},
    };
    std::vector<Signed> release;
    for (const File &f : files) {
        tree.payload(f.name, updtest::gzip_bytes(f.content));
        release.push_back(signed_as(f.name, f.content, f.mode));
    }
    std::unique_ptr<Host> host = signed_host();
    for (const File &f : files) list(*host, f.name, f.content, f.content.size());
    list(*host, "doomed", "", 0, '-');
    accept(*host, release);

    // The signed bits, whatever the process's mask would give a new file.
    const mode_t old_mask = umask(077);
    const int ran = UpdRun(host->s);
    umask(old_mask);
    ASSERT_EQ(ran, UPD_OK);
    for (const File &f : files) {
        struct stat st;
        ASSERT_EQ(stat(local(f.name).c_str(), &st), 0) << f.name;
        EXPECT_EQ(st.st_mode & 07777, f.mode) << f.name;
        EXPECT_EQ(updtest::read_file(local(f.name)), f.content) << f.name;
    }
    EXPECT_FALSE(updtest::path_exists(local("doomed")));
    EXPECT_EQ(updtest::work_files_under(local_dir.path()), Names());
}

TEST_F(ReleaseRun, RefusalsLeaveTheTreeAsItWas)
{
    // "good" is fetched and staged before the new file "new/dir/bad" fails:
    // neither is installed, and no directory is left made for it.
    const std::string good = "good new content";
    const std::string hundred(100, 'x');
    struct Case {
        const char *what;
        std::string served;     // unpacked content of the payload on the server
        std::string md5_of;     // what the entry's MD5 is the digest of
        bool in_release;        // the release names the file
        std::string signed_of;  // what the release's SHA-256 is the digest of
        uint64_t signed_size;
        int answer;
    } cases[] = {
        {"not in the release", "payload", "payload", false, "", 0, UPD_RELEASE_NOT_LISTED},
        {"MD5 agrees, SHA-256 does not", "forged!", "forged!", true, "honest!", 7, UPD_PAYLOAD_MISMATCH},
        {"shorter than its signed size", "content", "content", true, "content", 8, UPD_PAYLOAD_MISMATCH},
        {"longer than its signed size", hundred, hundred, true, hundred.substr(0, 50), 50, UPD_PAYLOAD_MISMATCH},
        {"signed, but not the index's MD5", "content", "another", true, "content", 7, UPD_BAD_DIGEST},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        updtest::TempDir dir;
        updtest::write_file(dir.file("good"), "good old");
        ASSERT_EQ(chmod(dir.file("good").c_str(), 0640), 0);
        tree.payload("good", updtest::gzip_bytes(good));
        tree.payload("new/dir/bad", updtest::gzip_bytes(c.served));
        const std::map<std::string, std::string> before = snapshot(dir.path());

        std::unique_ptr<Host> host = signed_host(dir.path());
        list(*host, "good", good, good.size());
        list(*host, "new/dir/bad", c.md5_of, c.served.size());
        std::vector<Signed> release = {signed_as("good", good)};
        if (c.in_release) release.push_back({"new/dir/bad", 0644, c.signed_size, sha256_of(c.signed_of)});
        accept(*host, release);

        const size_t logged = nginx->access_log().size();
        EXPECT_EQ(UpdRun(host->s), c.answer);
        EXPECT_EQ(snapshot(dir.path()), before);
        EXPECT_EQ(updtest::work_files_under(dir.path()), Names());
        // Refused by the release alone: nothing was fetched, not even the
        // file that it covers.
        if (!c.in_release) {
            EXPECT_EQ(nginx->access_log().find("/kiv/", logged), std::string::npos);
        }
        // The same list and release answer the same again.
        EXPECT_EQ(UpdRun(host->s), c.answer);
    }
}

TEST_F(ReleaseRun, NothingIsFetchedWithoutAnAcceptedRelease)
{
    updtest::write_file(local("a"), "old");
    tree.payload("a", updtest::gzip_bytes("new"));
    std::unique_ptr<Host> host = signed_host();
    list(*host, "a", "new", 3);  // as VerAddFile gives a host's own entry
    const std::map<std::string, std::string> before = snapshot(local_dir.path());
    EXPECT_EQ(UpdRun(host->s), UPD_RELEASE_NOT_LISTED);
    EXPECT_EQ(snapshot(local_dir.path()), before);
    EXPECT_EQ(nginx->access_log().find("/kiv/"), std::string::npos);
}

TEST_F(ReleaseRun, UnpackingStopsAtTheSignedSize)
{
    // 1 GiB of zeros in about 1 MiB of gzip, listed by a forged index at
    // its full size; the release signs 2 MiB.  The process may write no
    // file past 8 MiB during the run, so the run can only succeed in
    // refusing it if it never wrote past the signed size.
    const uint64_t unpacked = uint64_t(1) << 30;
    const uint64_t signed_size = 2u << 20;
    const rlim_t most = 8u << 20;
    const std::string bomb = gzip_of_zeros(unpacked);
    ASSERT_LT(bomb.size(), signed_size);
    tree.payload("bomb", bomb);
    updtest::write_file(local("bomb"), "old");
    const std::map<std::string, std::string> before = snapshot(local_dir.path());

    std::unique_ptr<Host> host = signed_host();
    list(*host, "bomb", "anything", unpacked);
    accept(*host, {{"bomb", 0644, signed_size, sha256_of(std::string(signed_size, '\0'))}});

    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit limit = old_limit;
    limit.rlim_cur = most;
    // Past the limit a write fails with EFBIG instead of ending the process.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const int ran = UpdRun(host->s);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);

    EXPECT_EQ(ran, UPD_PAYLOAD_MISMATCH);
    EXPECT_EQ(snapshot(local_dir.path()), before);
    EXPECT_EQ(updtest::work_files_under(local_dir.path()), Names());
}

TEST_F(ReleaseRun, UnreadableKeyTouchesNothing)
{
    updtest::write_file(local("a"), "old");
    tree.payload("a", updtest::gzip_bytes("new"));
    Host host(nginx->url("/"), local_dir.path());
    UpdSet(host.s, UPD_OPT_TRUSTED_KEY, "untrusted comment: not a key\nAAAA\n");
    list(host, "a", "new", 3);
    const std::map<std::string, std::string> before = snapshot(local_dir.path());
    // Held elsewhere: a run that took the directory's lock would answer
    // UPD_BUSY instead.
    const int held = open(local_dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(UpdRun(host.s), UPD_BAD_TRUSTED_KEY);
    close(held);
    EXPECT_EQ(UpdRun(host.s), UPD_BAD_TRUSTED_KEY);
    EXPECT_EQ(snapshot(local_dir.path()), before);
    EXPECT_EQ(nginx->access_log().find("/kiv/"), std::string::npos);
}

}  // namespace
