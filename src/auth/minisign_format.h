// The public key and signature files of the minisign tool, which sign and
// verify the releases, so that operators can use that tool as well as ours.
//
//   public key file:  "untrusted comment: ...\n" then one Base64 line of
//                     "Ed" | key id (8) | Ed25519 public key (32)
//   signature file:   "untrusted comment: ...\n"
//                     Base64 of algorithm (2) | key id (8) | signature (64)
//                     "trusted comment: TEXT\n"
//                     Base64 of the global signature (64) over
//                     signature | TEXT
//
// The algorithm "ED" signs the BLAKE2b-512 of the data (minisign's default,
// prehashed), "Ed" the data itself.  A key id is shown as the 8 bytes read
// as a little-endian number in 16 uppercase hex digits (the comment line of
// a .pub file that minisign writes leaves out leading zeros).
// Every parser takes outside input: sizes are bounded and every field is
// checked.  Self-contained (libcrypto only), so that the publishing tool
// can build it in.  Internal.
#ifndef UPD_AUTH_MINISIGN_FORMAT_H
#define UPD_AUTH_MINISIGN_FORMAT_H

#include <stddef.h>

#include <string>

#include "auth/ed25519.h"

namespace upd {

constexpr size_t kKeyIdBytes = 8;
// Larger files are refused unread.
constexpr size_t kPublicKeyTextMax = 4096;
constexpr size_t kSignatureTextMax = 16384;
// minisign's own limits on the comments it writes.
constexpr size_t kUntrustedCommentMax = 1024;
constexpr size_t kTrustedCommentMax = 8192;

struct MinisignPublicKey {
    unsigned char key_id[kKeyIdBytes];
    unsigned char key[kEd25519PublicBytes];
};

// Reads a public key from the text of a .pub file (an untrusted comment
// line, then the key line; a final newline or none) or from the key line
// alone (as minisign -P takes it).  False for anything else: other sizes,
// another algorithm, bad Base64, bytes after the key line.
bool parse_public_key(const char *text, size_t length, MinisignPublicKey *key);

// The text of a .pub file for the key, as minisign writes one.
std::string format_public_key(const MinisignPublicKey &key);

// "%016llX" of the key id read as a little-endian number.
std::string key_id_text(const unsigned char key_id[kKeyIdBytes]);

struct MinisignSignature {
    bool prehashed;  // "ED": the signature is over BLAKE2b-512 of the data
    unsigned char key_id[kKeyIdBytes];
    unsigned char signature[kEd25519SignatureBytes];
    std::string trusted_comment;  // the text after "trusted comment: "
    unsigned char global_signature[kEd25519SignatureBytes];
};

// Reads a .minisig file: exactly the four lines above, each ended by "\n"
// (the last may lack it; a "\r" before a "\n" is dropped), nothing after
// them.  False for anything else, including a text over kSignatureTextMax.
bool parse_signature(const char *text, size_t length, MinisignSignature *signature);

// The text of a .minisig file, four lines each ended by "\n".
std::string format_signature(const MinisignSignature &signature, const std::string &untrusted_comment);

enum class SignatureCheck {
    kGood,          // signed by keys[*which], both signatures valid
    kMalformed,     // the signature file cannot be read
    kUntrustedKey,  // well formed, but its key id is none of the keys'
    kBad,           // the key id is trusted, but a signature does not verify
};

// Checks a .minisig text against the data and the trusted keys (count of
// them at keys).  On kGood, *which (when not null) is the index of the key.
SignatureCheck check_signature(const char *signature_text, size_t signature_length, const unsigned char *data,
                               size_t data_length, const MinisignPublicKey *keys, size_t count, size_t *which);

}  // namespace upd

#endif
