// Ed25519 and BLAKE2b-512 through EVP.  No primitive is written here: every
// operation is one libcrypto call, so that a fault in this file shows up as a
// refused signature rather than a weak one.
#include "auth/ed25519.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string.h>

namespace upd {

namespace {

// EVP_DigestSign/Verify take non-const messages in older releases; our
// callers never hand over anything libcrypto may change.
EVP_PKEY *private_key_of(const unsigned char seed[kEd25519SeedBytes])
{
    // The caller owns the returned key and must release it with EVP_PKEY_free; null means
    // libcrypto could not build it.
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, kEd25519SeedBytes);
}

}  // namespace

bool ed25519_verify(const unsigned char public_key[kEd25519PublicBytes], const unsigned char *message, size_t length,
                    const unsigned char signature[kEd25519SignatureBytes])
{
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key, kEd25519PublicBytes);
    if (key == nullptr) return false;
    bool good = false;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    // The digest argument stays null because Ed25519 does its own hashing, so the message goes to
    // the one-shot call below whole and not through update calls.
    if (context != nullptr && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1) {
        static const unsigned char empty = 0;
        // EVP_DigestVerify answers 1 for a match, 0 for a mismatch and possibly a negative value
        // for other errors, so only a comparison with 1 keeps an error from counting as true. A
        // null message is swapped for a one-byte dummy, which means null may only come with length
        // 0.
        good = EVP_DigestVerify(context, signature, kEd25519SignatureBytes, message != nullptr ? message : &empty,
                                length) == 1;
    }
    // Both free calls accept null, so this path also serves a context that could not be made.
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return good;
}

bool ed25519_sign(const unsigned char seed[kEd25519SeedBytes], const unsigned char *message, size_t length,
                  unsigned char signature[kEd25519SignatureBytes])
{
    EVP_PKEY *key = private_key_of(seed);
    if (key == nullptr) return false;
    bool good = false;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    if (context != nullptr && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1) {
        static const unsigned char empty = 0;
        // Goes in as the room in signature and comes back as the bytes written; anything but 64
        // counts as failure.
        size_t written = kEd25519SignatureBytes;
        good = EVP_DigestSign(context, signature, &written, message != nullptr ? message : &empty, length) == 1 &&
               written == kEd25519SignatureBytes;
    }
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    // A failed signing leaves zeros, not partial output, in the caller's buffer.
    if (!good) memset(signature, 0, kEd25519SignatureBytes);
    return good;
}

bool ed25519_public_key(const unsigned char seed[kEd25519SeedBytes], unsigned char public_key[kEd25519PublicBytes])
{
    EVP_PKEY *key = private_key_of(seed);
    if (key == nullptr) return false;
    size_t written = kEd25519PublicBytes;
    // As in signing, written carries the capacity in and the size out, and both the status and the
    // size must match.
    bool good = EVP_PKEY_get_raw_public_key(key, public_key, &written) == 1 && written == kEd25519PublicBytes;
    EVP_PKEY_free(key);
    return good;
}

bool ed25519_generate(unsigned char seed[kEd25519SeedBytes], unsigned char public_key[kEd25519PublicBytes])
{
    if (RAND_bytes(seed, static_cast<int>(kEd25519SeedBytes)) != 1) return false;
    if (ed25519_public_key(seed, public_key)) return true;
    // Without its public key the fresh seed is of no use, so it is wiped and the caller is not
    // left with half a pair.
    memset(seed, 0, kEd25519SeedBytes);
    return false;
}

bool blake2b512(const unsigned char *data, size_t length, unsigned char digest[kBlake2b512Bytes])
{
    Blake2b512 hash;
    // A failed constructor shows up here too: update then returns false, even for empty data, and
    // finish is skipped.
    return hash.update(data, length) && hash.finish(digest);
}

Blake2b512::Blake2b512() : m_context(nullptr), m_failed(false)
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    if (context == nullptr) {
        m_failed = true;
        return;
    }
    const EVP_MD *md = EVP_get_digestbyname("BLAKE2B-512");
    if (md == nullptr || EVP_DigestInit_ex(context, md, nullptr) != 1) {
        EVP_MD_CTX_free(context);
        m_failed = true;
        return;
    }
    // Stored only once initialisation has succeeded, so a non-null m_context is one that was made
    // ready for hashing; the failure paths above free the local context themselves.
    m_context = context;
}

Blake2b512::~Blake2b512()
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(m_context));
}

bool Blake2b512::update(const unsigned char *data, size_t length)
{
    if (m_failed || m_context == nullptr) return false;
    // Empty input never reaches libcrypto, so data may be null here, but an object that has
    // already failed or finished still answers false.
    if (length == 0) return true;
    // Failure sticks: after one failed block, later update and finish calls return false, so no
    // digest can come from data with a gap.
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(m_context), data, length) != 1) m_failed = true;
    return !m_failed;
}

bool Blake2b512::finish(unsigned char digest[kBlake2b512Bytes])
{
    if (m_failed || m_context == nullptr) return false;
    unsigned int written = 0;
    bool good = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(m_context), digest, &written) == 1 &&
                written == kBlake2b512Bytes;
    // A finished context takes no more data: a second finish or update fails
    // rather than hashing from a stale state.
    m_failed = true;
    // The result is kept apart from m_failed, which is true by now even after a good digest.
    return good;
}

}  // namespace upd
