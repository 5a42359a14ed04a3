// NTLM version 1 hashes and responses: the LM password and hash, the NT
// hash (MD4) and the three-key DES response.  This is the one file that uses
// libcrypto's low-level MD4 and DES calls, which OpenSSL 3 marks deprecated
// but still offers without the legacy provider.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <ctype.h>
#include <string.h>

#include <openssl/des.h>
#include <openssl/md4.h>

#include "auth/ntlm_limits.h"
#include "upd/auth.h"

namespace {

// The published constant "KGS!@#$%" of the LM hash.
const unsigned char kLmMagic[8] = {0x4B, 0x47, 0x53, 0x21, 0x40, 0x23, 0x24, 0x25};

// Encrypts one block in ECB mode under seven raw key bytes, which setup_des_key spreads over DES's
// eight. Input is copied in before and output copied out after the encryption, so in and out may
// overlap.
void des_encrypt_block(const unsigned char key7[7], const unsigned char in[8], unsigned char out[8])
{
    DES_key_schedule schedule;
    setup_des_key(key7, &schedule);
    DES_cblock input;
    DES_cblock output;
    memcpy(input, in, 8);
    DES_ecb_encrypt(&input, &output, &schedule, DES_ENCRYPT);
    memcpy(out, output, 8);
}

}  // namespace

extern "C" {

UPD_EXPORT int setuplanmanager(const char *password, unsigned char lm_password[14])
{
    if (lm_password == nullptr) return -1;
    if (password == nullptr) password = "";
    const size_t n = strnlen(password, 14);
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // before the call.
    for (size_t i = 0; i < n; i++)
        lm_password[i] = static_cast<unsigned char>(toupper(static_cast<unsigned char>(password[i])));
    // Both DES keys need all 14 bytes: "Secret1" becomes SECRET1 and seven zeros. Bytes after the
    // fourteenth have no effect.
    memset(lm_password + n, 0, 14 - n);
    return 0;
}

UPD_EXPORT int createlanmanagerhpass(const unsigned char lm_password[14], unsigned char lm_hash[21])
{
    if (lm_password == nullptr || lm_hash == nullptr) return -1;
    // Each half of the password is a key of its own, so bytes 0 to 6 decide only the first eight
    // hash bytes.
    des_encrypt_block(lm_password, kLmMagic, lm_hash);
    des_encrypt_block(lm_password + 7, kLmMagic, lm_hash + 8);
    // calc_resp reads 21 bytes as three keys of seven, so the 16-byte hash is extended with zeros.
    memset(lm_hash + 16, 0, 5);
    return 0;
}

UPD_EXPORT int createnthpass(const char *password, unsigned char nt_hash[21])
{
    if (nt_hash == nullptr) return -1;
    if (password == nullptr) password = "";
    // Looking one byte past the limit tells 500 bytes, which are taken, from more, which are
    // refused before wide could overflow.
    const size_t n = strnlen(password, upd::kNtlmMaxPassword + 1);
    if (n > upd::kNtlmMaxPassword) return -1;
    unsigned char wide[2 * upd::kNtlmMaxPassword];
    for (size_t i = 0; i < n; i++) {
        // Each byte becomes a little-endian 16-bit unit: "ab" is hashed as 61 00 62 00.
        wide[2 * i] = static_cast<unsigned char>(password[i]);
        wide[2 * i + 1] = 0;
    }
    MD4(wide, 2 * n, nt_hash);
    memset(nt_hash + 16, 0, 5);
    return 0;
}

UPD_EXPORT void calc_resp(const unsigned char hash[21], const unsigned char challenge[8], unsigned char response[24])
{
    if (hash == nullptr || challenge == nullptr || response == nullptr) return;
    des_encrypt_block(hash, challenge, response);
    des_encrypt_block(hash + 7, challenge, response + 8);
    // The third key is the last two hash bytes followed by the five zeros.
    des_encrypt_block(hash + 14, challenge, response + 16);
}

UPD_EXPORT void setup_des_key(const unsigned char key[7], struct DES_ks *schedule)
{
    if (key == nullptr || schedule == nullptr) return;
    DES_cblock k;
    // Each byte of k takes the next seven key bits in its upper bits and leaves the lowest for
    // parity. With key[0] 0xFF and key[1] 0x00, k[0] is 0xFF and k[1] is 0x80; the parity step
    // then makes k[0] 0xFE.
    k[0] = key[0];
    k[1] = static_cast<unsigned char>((key[0] << 7) | (key[1] >> 1));
    k[2] = static_cast<unsigned char>((key[1] << 6) | (key[2] >> 2));
    k[3] = static_cast<unsigned char>((key[2] << 5) | (key[3] >> 3));
    k[4] = static_cast<unsigned char>((key[3] << 4) | (key[4] >> 4));
    k[5] = static_cast<unsigned char>((key[4] << 3) | (key[5] >> 5));
    k[6] = static_cast<unsigned char>((key[5] << 2) | (key[6] >> 6));
    k[7] = static_cast<unsigned char>(key[6] << 1);
    DES_set_odd_parity(&k);
    DES_set_key_unchecked(&k, schedule);
}

}  // extern "C"
