// Building and signing the release document of a publication.
#include "release_signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <upd/update.h>

#include "auth/ed25519.h"
#include "auth/minisign_format.h"
#include "text.h"

namespace updctl {

namespace {

// A previous release larger than this is not one of ours.
constexpr size_t kReleaseTextMax = 64u << 20;

// Frees the context on every way out of digest_file. The context may be null when allocation
// fails, so it must be tested before use. Objects must not be copied, as both copies would free
// the same context.
struct DigestContext {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

bool sha256(const std::string &data, unsigned char out[upd::kSha256Bytes])
{
    unsigned int length = 0;
    return EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr) == 1 &&
           length == upd::kSha256Bytes;
}

// MD5 (as hex), SHA-256, size and permission bits of a file, in one pass.
bool digest_file(const std::string &path, std::string &md5, unsigned char sha[upd::kSha256Bytes], uint64_t &size,
                 uint32_t &mode, std::string &error)
{
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link. The checks that
    // follow use the open descriptor, so type and mode belong to the very file that is read, even
    // if the path is replaced meanwhile.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "cannot read " + visible(path) + (fd < 0 ? std::string(": ") + strerror(errno) : "");
        if (fd >= 0) close(fd);
        return false;
    }
    // Keeps only the read, write and execute bits: a file with mode 04755 is recorded as 0755.
    mode = static_cast<uint32_t>(info.st_mode & 0777);
    DigestContext m, s;
    bool ok = m.ctx && s.ctx && EVP_DigestInit_ex(m.ctx, EVP_md5(), nullptr) == 1 &&
              EVP_DigestInit_ex(s.ctx, EVP_sha256(), nullptr) == 1;
    size = 0;
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[1 << 16]);
    // Both digests are fed from the same buffer, so a matching MD5 shows that the SHA-256 was
    // taken over the content the index describes. Reading the file once per digest would lose that
    // link.
    while (ok) {
        const ssize_t n = read(fd, buffer.get(), 1 << 16);
        // A read interrupted by a signal has delivered nothing, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The message is built before close, which could overwrite errno.
            error = "cannot read " + visible(path) + ": " + strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        size += static_cast<uint64_t>(n);
        ok = EVP_DigestUpdate(m.ctx, buffer.get(), static_cast<size_t>(n)) == 1 &&
             EVP_DigestUpdate(s.ctx, buffer.get(), static_cast<size_t>(n)) == 1;
    }
    close(fd);
    unsigned char md5_bytes[16];
    unsigned int md5_length = 0, sha_length = 0;
    // `ok` is tested first, so a context that could not be allocated never reaches the final
    // calls. The outputs may be partly filled on failure and count only when the answer is true.
    if (!ok || EVP_DigestFinal_ex(m.ctx, md5_bytes, &md5_length) != 1 ||
        EVP_DigestFinal_ex(s.ctx, sha, &sha_length) != 1 || md5_length != 16 || sha_length != upd::kSha256Bytes) {
        error = "cannot compute the digests of " + visible(path) + ": libcrypto failed";
        return false;
    }
    char md5_text[33];
    md5_hex(md5_bytes, md5_text);
    md5 = md5_text;
    return true;
}

}  // namespace

bool parse_duration(const std::string &text, int64_t &seconds, std::string &error)
{
    // Sets the general message up front, so the plain `return false` exits below need none of
    // their own. It is cleared on success.
    error = "the duration '" + visible(text) + "' is not a number of days, hours, minutes or seconds (30d, 12h, " +
            "90m, 3600s) of at most " + std::to_string(kMaxValidity / 86400) + " days";
    // At least one digit and the unit are needed, so "d" alone is refused.
    if (text.size() < 2 || text.size() > 12) return false;
    int64_t unit = 0;
    switch (text.back()) {
    case 'd': unit = 86400; break;
    case 'h': unit = 3600; break;
    case 'm': unit = 60; break;
    case 's': unit = 1; break;
    default: return false;
    }
    int64_t count = 0;
    // Stops before the last character, which is the unit. Signs, spaces and decimal points fail
    // the digit test.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        count = count * 10 + (c - '0');
        // Checked after every digit, so `count` stays far too small to overflow, whatever the
        // number of digits.
        if (count > kMaxValidity) return false;
    }
    // Dividing the limit avoids multiplying first. For days the limit is 316224000 / 86400 = 3660,
    // so "3660d" passes and "3661d" is refused. "12h" passes and gives 12 * 3600 = 43200 seconds.
    if (count == 0 || count > kMaxValidity / unit) {
        if (count == 0) error = "the duration '" + visible(text) + "' is zero: a release must be valid for a while";
        return false;
    }
    seconds = count * unit;
    error.clear();
    return true;
}

bool next_serial(const std::string &path, uint32_t &serial, std::string &error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Only a missing file starts the count at 1. Any other failure, such as a lack of permission,
    // is refused below, because a release may well be there.
    if (fd < 0 && errno == ENOENT) {
        serial = 1;
        return true;
    }
    const std::string refused = "the previous release " + visible(path) + " cannot be read";
    const std::string advice =
        " (move it away to start again at serial 1; clients that accepted a later "
        "serial then refuse the new releases)";
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = refused + (fd < 0 ? std::string(": ") + strerror(errno) : ": not a regular file") + advice;
        if (fd >= 0) close(fd);
        return false;
    }
    std::string text;
    char buffer[65536];
    bool failed = false;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed = n < 0;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
        // Tested after each block, so an oversized file costs at most one 64 KiB buffer beyond the
        // limit before reading stops.
        if (text.size() > kReleaseTextMax) {
            failed = true;
            break;
        }
    }
    close(fd);
    upd::Release previous;
    if (failed || !upd::parse_release(text.data(), text.size(), &previous)) {
        error = refused + ": it is not a release document" + advice;
        return false;
    }
    // Adding one to the largest 32-bit value would wrap round to 0, which is lower than every
    // serial already given out.
    if (previous.serial == 0xffffffffU) {
        error = "the previous release " + visible(path) + " has the last serial there is (4294967295)";
        return false;
    }
    serial = previous.serial + 1;
    return true;
}

bool build_release(uint32_t serial, int64_t now, int64_t validity, const std::string &index_text,
                   const std::vector<PublishedFile> &files, upd::Release &release, std::string &error)
{
    // Starts from an empty release so that no file entries from an earlier use remain. After a
    // failure it is only partly filled and must not be signed.
    release = upd::Release();
    release.serial = serial;
    release.created = now;
    release.expires = now + validity;
    // Size and digest are taken from the text in memory, so `index_text` must be byte for byte
    // what is staged as the index.
    release.index_size = index_text.size();
    if (!sha256(index_text, release.index_sha256)) {
        error = "cannot compute the SHA-256 of the index: libcrypto failed";
        return false;
    }
    for (const PublishedFile &p : files) {
        upd::ReleaseFile file;
        file.name = p.file.name;
        std::string md5;
        if (!digest_file(p.file.path, md5, file.sha256, file.size, file.mode, error)) return false;
        // The MD5 serves only for this comparison and does not go into the release. Without it, an
        // edit made after take_digests would give a release that contradicts the index and
        // payloads.
        if (md5 != p.digest || file.size != p.size) {
            error = visible(p.file.path) + " changed while it was published";
            return false;
        }
        release.files.push_back(file);
    }
    return true;
}

bool sign_release(const std::string &document, const SecretKey &key, int64_t now, std::string &signature,
                  std::string &error)
{
    upd::MinisignSignature sig;
    // Must agree with what is signed below: the BLAKE2b-512 hash of the document, not the document
    // itself.
    sig.prehashed = true;
    // The key id tells a verifier which public key the signature belongs to.
    std::memcpy(sig.key_id, key.key_id, sizeof sig.key_id);
    sig.trusted_comment = "timestamp:" + std::to_string(now) + "\tfile:" + std::string(upd::kReleaseName) + "\thashed";
    unsigned char hash[upd::kBlake2b512Bytes];
    std::string global;
    bool ok = upd::blake2b512(reinterpret_cast<const unsigned char *>(document.data()), document.size(), hash) &&
              upd::ed25519_sign(key.seed, hash, sizeof hash, sig.signature);
    if (ok) {
        // The global signature covers the signature and the trusted comment.
        global.assign(reinterpret_cast<const char *>(sig.signature), sizeof sig.signature);
        global += sig.trusted_comment;
        ok = upd::ed25519_sign(key.seed, reinterpret_cast<const unsigned char *>(global.data()), global.size(),
                               sig.global_signature);
    }
    if (!ok) {
        error = "cannot sign the release: libcrypto failed";
        return false;
    }
    signature = upd::format_signature(sig, "signature from updctl secret key");
    const upd::MinisignPublicKey pub = key.public_half();
    // Verifies the finished text just as a reader would parse it. This also catches a key whose
    // seed and public half do not belong together. `signature` is already filled by then, so
    // callers may use it only when the answer is true.
    if (upd::check_signature(signature.data(), signature.size(),
                             reinterpret_cast<const unsigned char *>(document.data()), document.size(), &pub, 1,
                             nullptr) != upd::SignatureCheck::kGood) {
        error = "the new signature does not verify with the key's public half; nothing was written";
        return false;
    }
    return true;
}

}  // namespace updctl
