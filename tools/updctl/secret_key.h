// minisign secret key files, read and written by updctl (keygen, publish
// --sign), so that keys made by the minisign tool sign our releases and
// ours sign with minisign.
//
//   "untrusted comment: ...\n" then one Base64 line of 158 bytes:
//   "Ed" | kdf ("Sc" scrypt, or two zero bytes: not encrypted) | "B2"
//   | salt (32) | opslimit (8, LE) | memlimit (8, LE)
//   | key id (8) | seed (32) | public key (32) | checksum (32)
//
// The last 104 bytes are XORed with scrypt(password, salt) when the key is
// encrypted; the checksum is BLAKE2b-256 of "Ed" | key id | seed | public
// key.
#ifndef UPDCTL_SECRET_KEY_H
#define UPDCTL_SECRET_KEY_H

#include <string>

#include "auth/minisign_format.h"

namespace updctl {

// A key pair in memory; the secret half is wiped when it goes.
struct SecretKey {
    unsigned char key_id[upd::kKeyIdBytes] = {};
    unsigned char seed[upd::kEd25519SeedBytes] = {};
    unsigned char public_key[upd::kEd25519PublicBytes] = {};

    SecretKey() = default;
    ~SecretKey();
    SecretKey(const SecretKey &) = delete;
    SecretKey &operator=(const SecretKey &) = delete;

    upd::MinisignPublicKey public_half() const;
};

// A password that is wiped when it goes.
class Password {
public:
    Password() = default;
    ~Password() { clear(); }
    Password(const Password &) = delete;
    Password &operator=(const Password &) = delete;

    bool given() const { return m_given; }
    const std::string &text() const { return m_text; }
    void set(const std::string &text);
    void clear();

private:
    std::string m_text;
    bool m_given = false;
};

// The password from `password_file` when it is not empty, else from the
// environment variable UPDCTL_KEY_PASSWORD when it is set; neither leaves
// `password` not given. The file's first line is the password (its line end
// dropped); a file that others may read or change, or that is not a regular
// file, is refused.
bool read_password(const std::string &password_file, Password &password, std::string &error);

// A new key pair from the system's random source.
bool generate_key(SecretKey &key, std::string &error);

// Reads the secret key file at `path` (at most 4 KiB). An encrypted key
// needs `password`; an unencrypted one ignores it. Every field is checked,
// and the public key must be the seed's own.
bool load_secret_key(const std::string &path, const Password &password, SecretKey &key, std::string &error);

// The text of a secret key file: encrypted with minisign's default scrypt
// limits (which take 1 GiB of memory and a few seconds) when `password` is
// given, else unencrypted as "minisign -G -W" writes one.
bool format_secret_key(const SecretKey &key, const Password &password, std::string &text, std::string &error);

}  // namespace updctl

#endif
