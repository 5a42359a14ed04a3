// Signing for the signed-release tests: Ed25519 keys, minisign signature
// files in the prehashed form, and a published tree with its release
// document, written under a directory that nginx serves.
#ifndef UPD_TESTS_UPDATE_RELEASE_FIXTURE_H
#define UPD_TESTS_UPDATE_RELEASE_FIXTURE_H

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <string>

#include "auth/ed25519.h"
#include "auth/minisign_format.h"
#include "update/release_doc.h"
#include "update_helpers.h"

namespace updtest {

// SHA-256 through libcrypto directly, not through the library.
inline std::string sha256_bytes(const std::string &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
        throw std::runtime_error("SHA-256 failed");
    }
    return std::string(reinterpret_cast<const char *>(digest), length);
}

struct SigningKey {
    unsigned char seed[upd::kEd25519SeedBytes];
    upd::MinisignPublicKey public_key;

    // The text of its .pub file, as a host gives it to option 104.
    std::string public_text() const { return upd::format_public_key(public_key); }
};

// A new key; its id is given so that tests can make two keys share one.
inline SigningKey make_key(const std::string &key_id)
{
    SigningKey key;
    if (key_id.size() != upd::kKeyIdBytes || !upd::ed25519_generate(key.seed, key.public_key.key)) {
        throw std::runtime_error("cannot make a key");
    }
    memcpy(key.public_key.key_id, key_id.data(), upd::kKeyIdBytes);
    return key;
}

// A .minisig file for data, as minisign -S writes one by default
// (prehashed), with the trusted comment given.
inline std::string sign_text(const SigningKey &key, const std::string &data,
                             const std::string &trusted_comment = "timestamp:1766642400\tfile:versions.release\thashed")
{
    upd::MinisignSignature signature;
    signature.prehashed = true;
    memcpy(signature.key_id, key.public_key.key_id, upd::kKeyIdBytes);
    unsigned char hash[upd::kBlake2b512Bytes];
    if (!upd::blake2b512(reinterpret_cast<const unsigned char *>(data.data()), data.size(), hash) ||
        !upd::ed25519_sign(key.seed, hash, sizeof hash, signature.signature)) {
        throw std::runtime_error("cannot sign");
    }
    signature.trusted_comment = trusted_comment;
    std::string global(reinterpret_cast<const char *>(signature.signature), upd::kEd25519SignatureBytes);
    global += trusted_comment;
    if (!upd::ed25519_sign(key.seed, reinterpret_cast<const unsigned char *>(global.data()), global.size(),
                           signature.global_signature)) {
        throw std::runtime_error("cannot sign");
    }
    return upd::format_signature(signature, "signature from a test key");
}

// Every entry below dir with its type, permission bits and contents (the
// target of a link): two snapshots are equal only when nothing changed.
inline std::map<std::string, std::string> tree_snapshot(const std::string &dir)
{
    std::map<std::string, std::string> entries;
    for (const std::string &name : files_under(dir)) {
        const std::string path = dir + "/" + name;
        struct stat info;
        if (lstat(path.c_str(), &info) != 0) continue;
        std::string state = std::to_string(info.st_mode) + " ";
        if (S_ISLNK(info.st_mode)) {
            char target[4096];
            const ssize_t length = readlink(path.c_str(), target, sizeof target);
            state += std::string(target, length > 0 ? static_cast<size_t>(length) : 0);
        } else if (S_ISREG(info.st_mode)) {
            state += read_file(path);
        }
        entries[name] = state;
    }
    return entries;
}

// A published tree and the release that names it.
class SignedTree {
public:
    explicit SignedTree(const std::string &root) : root_(root), tree_(root)
    {
        const int64_t now = static_cast<int64_t>(time(nullptr));
        release.serial = 1;
        release.created = now - 60;
        release.expires = now + 3600;
    }

    // An index line and its payload, and for '+' and '0' the release's file.
    void add(const std::string &name, const std::string &content, char action = '+', uint32_t mode = 0644)
    {
        tree_.add(name, content, action);
        if (action == '-') return;
        upd::ReleaseFile file;
        file.name = name;
        file.mode = mode;
        file.size = content.size();
        memcpy(file.sha256, sha256_bytes(content).data(), upd::kSha256Bytes);
        release.files.push_back(file);
    }
    // An index line that the release does not know of.
    void line(const std::string &text) { tree_.line(text); }

    // Writes versions.dat, then the release naming its bytes and the
    // release's signature by key.
    void publish(const SigningKey &key)
    {
        tree_.publish();
        const std::string index = read_file(root_ + "/versions.dat");
        release.index_size = index.size();
        memcpy(release.index_sha256, sha256_bytes(index).data(), upd::kSha256Bytes);
        publish_release(key, upd::format_release(release));
    }
    // A release text of the test's making, signed by key.
    void publish_release(const SigningKey &key, const std::string &text) const
    {
        write_file(root_ + "/" + upd::kReleaseName, text);
        write_file(root_ + "/" + upd::kReleaseSignatureName, sign_text(key, text));
    }

    std::string path(const std::string &name) const { return root_ + "/" + name; }

    upd::Release release;

private:
    std::string root_;
    PublishedTree tree_;
};

}  // namespace updtest

#endif
