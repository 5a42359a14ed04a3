// minisign's public key and signature files.  Everything read here comes
// from outside (a server, a file an operator pasted), so the readers are
// strict: fixed line counts, exact Base64 lengths, bounded comments, and
// nothing after the last line.
#include "auth/minisign_format.h"

#include <openssl/evp.h>

#include <stdio.h>
#include <string.h>

#include <vector>

namespace upd {

namespace {

const char kUntrustedPrefix[] = "untrusted comment: ";
const char kTrustedPrefix[] = "trusted comment: ";
const size_t kUntrustedPrefixLength = sizeof kUntrustedPrefix - 1;
const size_t kTrustedPrefixLength = sizeof kTrustedPrefix - 1;

// "Ed" | key id | key, and algorithm | key id | signature.
const size_t kPublicKeyBytes = 2 + kKeyIdBytes + kEd25519PublicBytes;
const size_t kSignatureLineBytes = 2 + kKeyIdBytes + kEd25519SignatureBytes;

struct Line {
    const char *text;
    size_t length;
};

// Splits text into lines at "\n"; a final line without "\n" counts, an
// empty text after the last "\n" does not.  A "\r" that ends a line is
// dropped, as minisign drops it.  Stops (false) past max_lines lines.
bool split_lines(const char *text, size_t length, Line *lines, size_t max_lines, size_t *count)
{
    size_t n = 0;
    size_t start = 0;
    while (start < length) {
        const void *found = memchr(text + start, '\n', length - start);
        size_t end = found != nullptr ? static_cast<size_t>(static_cast<const char *>(found) - text) : length;
        if (n == max_lines) return false;
        size_t line_length = end - start;
        if (line_length > 0 && text[start + line_length - 1] == '\r') line_length--;
        lines[n].text = text + start;
        lines[n].length = line_length;
        n++;
        start = end + 1;
    }
    *count = n;
    return true;
}

bool is_base64_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : 63;
}

// Decodes exactly `expected` bytes from a canonical Base64 text: a length
// that is a multiple of four, only alphabet characters, '=' only as the
// padding the length calls for, and zero bits under the padding.
// EVP_DecodeBlock alone would skip surrounding blanks and count the padding
// into its answer, so the form is checked here first.
bool decode_exact(const char *text, size_t length, unsigned char *out, size_t expected)
{
    size_t want_chars = (expected + 2) / 3 * 4;
    if (length != want_chars) return false;
    size_t padding = (3 - expected % 3) % 3;
    for (size_t i = 0; i < length; i++) {
        if (i >= length - padding) {
            if (text[i] != '=') return false;
        } else if (!is_base64_char(text[i])) {
            return false;
        }
    }
    if (padding > 0) {
        // The last data character carries 2 (one '=') or 4 (two '=') unused
        // bits; minisign writes them as zeros, and any other text would be a
        // second spelling of the same key or signature.
        int last = base64_value(text[length - padding - 1]);
        int unused_mask = padding == 1 ? 0x3 : 0xf;
        if ((last & unused_mask) != 0) return false;
    }
    std::vector<unsigned char> buffer(length / 4 * 3 + 1);
    int decoded =
        EVP_DecodeBlock(buffer.data(), reinterpret_cast<const unsigned char *>(text), static_cast<int>(length));
    if (decoded < 0 || static_cast<size_t>(decoded) != expected + padding) return false;
    memcpy(out, buffer.data(), expected);
    return true;
}

std::string encode(const unsigned char *data, size_t length)
{
    std::vector<unsigned char> buffer((length + 2) / 3 * 4 + 1);
    int written = EVP_EncodeBlock(buffer.data(), data, static_cast<int>(length));
    if (written < 0) return std::string();
    return std::string(reinterpret_cast<const char *>(buffer.data()), static_cast<size_t>(written));
}

bool has_prefix(const Line &line, const char *prefix, size_t prefix_length)
{
    return line.length >= prefix_length && memcmp(line.text, prefix, prefix_length) == 0;
}

// A comment line: its prefix, then at most max bytes of text, no NUL (a C
// reader such as minisign would see a shorter comment than we sign) and no
// "\r" (readers that trim line ends would see another comment).
bool comment_line(const Line &line, const char *prefix, size_t prefix_length, size_t max, std::string *text)
{
    if (!has_prefix(line, prefix, prefix_length)) return false;
    size_t length = line.length - prefix_length;
    if (length > max) return false;
    const char *start = line.text + prefix_length;
    if (memchr(start, '\0', length) != nullptr || memchr(start, '\r', length) != nullptr) return false;
    if (text != nullptr) text->assign(start, length);
    return true;
}

bool key_line(const Line &line, MinisignPublicKey *key)
{
    unsigned char raw[kPublicKeyBytes];
    if (!decode_exact(line.text, line.length, raw, sizeof raw)) return false;
    if (raw[0] != 'E' || raw[1] != 'd') return false;
    memcpy(key->key_id, raw + 2, kKeyIdBytes);
    memcpy(key->key, raw + 2 + kKeyIdBytes, kEd25519PublicBytes);
    return true;
}

// Comments are written on one line: a line break inside one would make a
// file that no reader takes.
std::string one_line(const std::string &text)
{
    std::string out = text;
    for (char &c : out) {
        if (c == '\n' || c == '\r' || c == '\0') c = ' ';
    }
    return out;
}

bool verify_with(const MinisignPublicKey &key, const MinisignSignature &signature, const unsigned char *data,
                 size_t data_length)
{
    if (signature.prehashed) {
        unsigned char digest[kBlake2b512Bytes];
        if (!blake2b512(data, data_length, digest)) return false;
        if (!ed25519_verify(key.key, digest, sizeof digest, signature.signature)) return false;
    } else if (!ed25519_verify(key.key, data, data_length, signature.signature)) {
        return false;
    }
    // The global signature binds the trusted comment to this signature.
    std::vector<unsigned char> global(kEd25519SignatureBytes + signature.trusted_comment.size());
    memcpy(global.data(), signature.signature, kEd25519SignatureBytes);
    if (!signature.trusted_comment.empty())
        memcpy(global.data() + kEd25519SignatureBytes, signature.trusted_comment.data(),
               signature.trusted_comment.size());
    return ed25519_verify(key.key, global.data(), global.size(), signature.global_signature);
}

}  // namespace

bool parse_public_key(const char *text, size_t length, MinisignPublicKey *key)
{
    if (text == nullptr || key == nullptr || length > kPublicKeyTextMax) return false;
    Line lines[2];
    size_t count = 0;
    if (!split_lines(text, length, lines, 2, &count) || count == 0) return false;
    MinisignPublicKey parsed;
    if (count == 1) {
        if (!key_line(lines[0], &parsed)) return false;
    } else {
        if (!comment_line(lines[0], kUntrustedPrefix, kUntrustedPrefixLength, kUntrustedCommentMax, nullptr))
            return false;
        if (!key_line(lines[1], &parsed)) return false;
    }
    *key = parsed;
    return true;
}

std::string format_public_key(const MinisignPublicKey &key)
{
    unsigned char raw[kPublicKeyBytes];
    raw[0] = 'E';
    raw[1] = 'd';
    memcpy(raw + 2, key.key_id, kKeyIdBytes);
    memcpy(raw + 2 + kKeyIdBytes, key.key, kEd25519PublicBytes);
    // minisign prints the id in this comment without leading zeros.
    std::string id = key_id_text(key.key_id);
    size_t zeros = id.find_first_not_of('0');
    id.erase(0, zeros == std::string::npos ? id.size() - 1 : zeros);
    return std::string(kUntrustedPrefix) + "minisign public key " + id + "\n" + encode(raw, sizeof raw) + "\n";
}

std::string key_id_text(const unsigned char key_id[kKeyIdBytes])
{
    unsigned long long value = 0;
    for (size_t i = kKeyIdBytes; i-- > 0;) value = (value << 8) | key_id[i];
    char text[17];
    snprintf(text, sizeof text, "%016llX", value);
    return std::string(text, 16);
}

bool parse_signature(const char *text, size_t length, MinisignSignature *signature)
{
    if (text == nullptr || signature == nullptr || length > kSignatureTextMax) return false;
    Line lines[4];
    size_t count = 0;
    if (!split_lines(text, length, lines, 4, &count) || count != 4) return false;
    if (!comment_line(lines[0], kUntrustedPrefix, kUntrustedPrefixLength, kUntrustedCommentMax, nullptr)) return false;

    MinisignSignature parsed;
    unsigned char raw[kSignatureLineBytes];
    if (!decode_exact(lines[1].text, lines[1].length, raw, sizeof raw)) return false;
    if (raw[0] == 'E' && raw[1] == 'D') {
        parsed.prehashed = true;
    } else if (raw[0] == 'E' && raw[1] == 'd') {
        parsed.prehashed = false;
    } else {
        return false;
    }
    memcpy(parsed.key_id, raw + 2, kKeyIdBytes);
    memcpy(parsed.signature, raw + 2 + kKeyIdBytes, kEd25519SignatureBytes);

    if (!comment_line(lines[2], kTrustedPrefix, kTrustedPrefixLength, kTrustedCommentMax, &parsed.trusted_comment))
        return false;
    if (!decode_exact(lines[3].text, lines[3].length, parsed.global_signature, kEd25519SignatureBytes)) return false;
    *signature = parsed;
    return true;
}

std::string format_signature(const MinisignSignature &signature, const std::string &untrusted_comment)
{
    unsigned char raw[kSignatureLineBytes];
    raw[0] = 'E';
    raw[1] = signature.prehashed ? 'D' : 'd';
    memcpy(raw + 2, signature.key_id, kKeyIdBytes);
    memcpy(raw + 2 + kKeyIdBytes, signature.signature, kEd25519SignatureBytes);
    std::string text = std::string(kUntrustedPrefix) + one_line(untrusted_comment) + "\n";
    text += encode(raw, sizeof raw) + "\n";
    text += std::string(kTrustedPrefix) + signature.trusted_comment + "\n";
    text += encode(signature.global_signature, kEd25519SignatureBytes) + "\n";
    return text;
}

SignatureCheck check_signature(const char *signature_text, size_t signature_length, const unsigned char *data,
                               size_t data_length, const MinisignPublicKey *keys, size_t count, size_t *which)
{
    MinisignSignature signature;
    if (!parse_signature(signature_text, signature_length, &signature)) return SignatureCheck::kMalformed;
    bool known = false;
    for (size_t i = 0; keys != nullptr && i < count; i++) {
        if (memcmp(keys[i].key_id, signature.key_id, kKeyIdBytes) != 0) continue;
        known = true;
        // Two trusted keys may share an id (ids are not secret and not
        // checked for collisions): each is tried.
        if (verify_with(keys[i], signature, data, data_length)) {
            if (which != nullptr) *which = i;
            return SignatureCheck::kGood;
        }
    }
    return known ? SignatureCheck::kBad : SignatureCheck::kUntrustedKey;
}

}  // namespace upd
