// MD5 digests (RFC 1321) of files and memory blocks, written as 32 lowercase
// hexadecimal digits, and the SHA-256 of staged files beside them.
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "update/digest.h"

#include "upd/update.h"

namespace {

const unsigned int kSha256Size = 32;

// The algorithm fetched from the providers once: naming it by EVP_md5()
// makes every computation look it up anew, which costs as much as hashing
// a small file.  The built-in object where the fetch fails.
const EVP_MD *fetched(const char *name, const EVP_MD *builtin)
{
    const EVP_MD *found = EVP_MD_fetch(nullptr, name, nullptr);
    return found ? found : builtin;
}

const EVP_MD *md5_type()
{
    static const EVP_MD *const type = fetched("MD5", EVP_md5());
    return type;
}

const EVP_MD *sha256_type()
{
    static const EVP_MD *const type = fetched("SHA2-256", EVP_sha256());
    return type;
}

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
    Digest md5(md5_type());
    md5.Update(data, length);
    if (!md5.Finish(digest, sizeof digest)) {
        text[0] = '\0';
        return;
    }
    md5_hex(digest, text);
}

namespace {

// The digests of at most most bytes read from handle, as digests_of_handle
// says, through block.
bool hash_handle(int handle, uint64_t most, char text[33], unsigned char *sha256, uint64_t *hashed,
                 upd::HashBlock *block)
{
    Digest md5(md5_type());
    // Only started when asked for: an unsigned run pays for MD5 alone.
    std::optional<Digest> sha;
    if (sha256) sha.emplace(sha256_type());
    // A file of known size is read whole in one read when it fits.
    const uint64_t wanted = most < upd::kHashRead ? most : upd::kHashRead;
    size_t size = 0;
    unsigned char *buffer = block->get(static_cast<size_t>(wanted), &size);
    uint64_t total = 0;
    while (total < most) {
        const uint64_t left = most - total;
        const size_t want = left < size ? static_cast<size_t>(left) : size;
        const ssize_t got = read(handle, buffer, want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;  // the file ends (or shrank): the digest covers what is there
        md5.Update(buffer, static_cast<size_t>(got));
        if (sha) sha->Update(buffer, static_cast<size_t>(got));
        total += static_cast<uint64_t>(got);
    }
    unsigned char raw[16];
    if (!md5.Finish(raw, sizeof raw)) return false;
    if (sha && !sha->Finish(sha256, kSha256Size)) return false;
    md5_hex(raw, text);
    *hashed = total;
    return true;
}

}  // namespace

upd::HashBlock::~HashBlock()
{
    free(m_data);
}

unsigned char *upd::HashBlock::get(size_t want, size_t *size)
{
    if (!m_data && want > sizeof m_fallback) {
        m_data = static_cast<unsigned char *>(malloc(kHashRead));
        if (m_data) m_size = kHashRead;
    }
    // Once made, the block is larger than the fallback.
    if (m_data) {
        *size = m_size;
        return m_data;
    }
    *size = sizeof m_fallback;
    return m_fallback;
}

bool upd::md5_of_handle(int handle, uint64_t most, char text[33], uint64_t *hashed)
{
    return digests_of_handle(handle, most, text, nullptr, hashed);
}

bool upd::digests_of_handle(int handle, uint64_t most, char text[33], unsigned char *sha256, uint64_t *hashed)
{
    HashBlock block;
    return hash_handle(handle, most, text, sha256, hashed, &block);
}

bool upd::md5_of_path(const char *path, char text[33], HashBlock *block)
{
    return md5_of_path_at(AT_FDCWD, path, text, block);
}

bool upd::md5_of_path_at(int dir, const char *path, char text[33], HashBlock *block)
{
    // Only a regular file has a digest, and an empty one has none.  What
    // stands under the name is looked at before it is opened: opening a
    // device (a watchdog, a tape) can act on it, and a name, or a symbolic
    // link under it, may lead to one.
    struct stat st;
    if (fstatat(dir, path, &st, 0) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
    // Should the name change in between, O_NONBLOCK keeps the open of a pipe
    // from waiting for a writer for ever, and what was opened is examined
    // again; a regular file reads the same either way.
    const int handle = openat(dir, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (handle < 0) return false;
    bool computed = false;
    if (fstat(handle, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        uint64_t hashed = 0;
        computed = hash_handle(handle, static_cast<uint64_t>(st.st_size), text, nullptr, &hashed, block);
    }
    close(handle);
    return computed;
}

int VerDoMd5File(const char *path, char digest[33])
{
    if (!path || !digest) return 0;
    upd::HashBlock block;
    return upd::md5_of_path(path, digest, &block) ? 1 : 0;
}
