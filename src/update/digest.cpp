// MD5 digests (RFC 1321) of files and memory blocks, written as 32 lowercase
// hexadecimal digits, and the SHA-256 of staged files beside them.
#include <errno.h>
#include <openssl/evp.h>

#include <optional>

#include "update/digest.h"

#include "upd/update.h"

namespace {

const int kHashBlock = 4096;
const unsigned int kSha256Size = 32;

// One EVP digest computation; a failure at any step is kept and reported
// by Finish.
class Digest {
public:
    explicit Digest(const EVP_MD *type) : m_context(EVP_MD_CTX_new())
    {
        m_good = m_context && EVP_DigestInit_ex(m_context, type, nullptr) == 1;
    }
    ~Digest() { EVP_MD_CTX_free(m_context); }
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;

    void Update(const void *data, size_t length)
    {
        if (m_good && length > 0) m_good = EVP_DigestUpdate(m_context, data, length) == 1;
    }
    // False when the digest could not be computed or is not size bytes.
    bool Finish(unsigned char *out, unsigned int size)
    {
        unsigned int length = 0;
        if (!m_good || EVP_DigestFinal_ex(m_context, out, &length) != 1) return false;
        return length == size;
    }

private:
    EVP_MD_CTX *m_context;
    bool m_good;
};

}  // namespace

void md5_hex(const unsigned char digest[16], char text[33])
{
    static const char kDigits[] = "0123456789abcdef";
    if (!digest || !text) return;
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 0x0f];
    }
    text[32] = '\0';
}

void do_md5_string(const void *data, uint32_t length, char text[33])
{
    if (!text) return;
    if (!data) length = 0;
    unsigned char digest[16];
    Digest md5(EVP_md5());
    md5.Update(data, length);
    if (!md5.Finish(digest, sizeof digest)) {
        text[0] = '\0';
        return;
    }
    md5_hex(digest, text);
}

bool upd::md5_of_handle(int handle, uint64_t most, char text[33], uint64_t *hashed)
{
    return digests_of_handle(handle, most, text, nullptr, hashed);
}

bool upd::digests_of_handle(int handle, uint64_t most, char text[33], unsigned char *sha256, uint64_t *hashed)
{
    Digest md5(EVP_md5());
    // Only started when asked for: an unsigned run pays for MD5 alone.
    std::optional<Digest> sha;
    if (sha256) sha.emplace(EVP_sha256());
    uint64_t total = 0;
    char block[kHashBlock];
    while (total < most) {
        const uint64_t left = most - total;
        const int want = left < static_cast<uint64_t>(kHashBlock) ? static_cast<int>(left) : kHashBlock;
        const int got = SysRead(handle, block, want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;  // the file ends (or shrank): the digest covers what is there
        md5.Update(block, static_cast<size_t>(got));
        if (sha) sha->Update(block, static_cast<size_t>(got));
        total += static_cast<uint64_t>(got);
    }
    unsigned char raw[16];
    if (!md5.Finish(raw, sizeof raw)) return false;
    if (sha && !sha->Finish(sha256, kSha256Size)) return false;
    md5_hex(raw, text);
    *hashed = total;
    return true;
}

int VerDoMd5File(const char *path, char digest[33])
{
    if (!path || !digest) return 0;
    // Only a regular file has a digest; opening a pipe placed under a listed
    // name would wait for a writer for ever.
    SysSize64 examined;
    if (!SysFsFileSize(path, &examined)) return 0;
    int handle = -1;
    if (!SysCreateFile(path, "r", &handle)) return 0;
    const SysSize64 size = SysFileSize(handle);
    const uint64_t length = (static_cast<uint64_t>(size.high) << 32) | size.low;
    // An empty file has no digest, nor has an unreadable one (a directory,
    // an I/O error).
    uint64_t hashed = 0;
    const bool computed = length != 0 && upd::md5_of_handle(handle, length, digest, &hashed);
    SysClose(handle);
    return computed ? 1 : 0;
}
