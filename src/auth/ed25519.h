// Ed25519 and BLAKE2b-512 through libcrypto's EVP interface, for the signed
// releases.  Self-contained (libcrypto only), so that the publishing tool
// can build it in as well.  Internal.
#ifndef UPD_AUTH_ED25519_H
#define UPD_AUTH_ED25519_H

#include <stddef.h>

namespace upd {

constexpr size_t kEd25519SeedBytes = 32;  // the private key as EVP holds it
constexpr size_t kEd25519PublicBytes = 32;
constexpr size_t kEd25519SignatureBytes = 64;
constexpr size_t kBlake2b512Bytes = 64;

// True when signature is a valid Ed25519 signature of the message by the
// public key.
bool ed25519_verify(const unsigned char public_key[kEd25519PublicBytes], const unsigned char *message, size_t length,
                    const unsigned char signature[kEd25519SignatureBytes]);

// Signs the message with the private key given by its seed; false when
// libcrypto fails.
bool ed25519_sign(const unsigned char seed[kEd25519SeedBytes], const unsigned char *message, size_t length,
                  unsigned char signature[kEd25519SignatureBytes]);

// The public key of a seed; false when libcrypto fails.
bool ed25519_public_key(const unsigned char seed[kEd25519SeedBytes], unsigned char public_key[kEd25519PublicBytes]);

// A new key pair from the system's random source; false when it fails.
bool ed25519_generate(unsigned char seed[kEd25519SeedBytes], unsigned char public_key[kEd25519PublicBytes]);

// BLAKE2b with 64 bytes of output over the data; false when libcrypto fails.
bool blake2b512(const unsigned char *data, size_t length, unsigned char digest[kBlake2b512Bytes]);

// Incremental BLAKE2b-512, for data read in blocks (a prehashed signature
// over a file).
class Blake2b512 {
public:
    Blake2b512();
    ~Blake2b512();
    Blake2b512(const Blake2b512 &) = delete;
    Blake2b512 &operator=(const Blake2b512 &) = delete;
    bool update(const unsigned char *data, size_t length);
    bool finish(unsigned char digest[kBlake2b512Bytes]);

private:
    void *m_context;  // EVP_MD_CTX, null when it could not be made
    bool m_failed;
};

}  // namespace upd

#endif
