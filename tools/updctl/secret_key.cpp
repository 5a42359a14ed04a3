// Reading and writing minisign secret key files: Base64 through libcrypto,
// scrypt through EVP_PBE_scrypt with the parameters libsodium derives from
// the file's limits, and the BLAKE2b-256 checksum through libsodium.
#include "secret_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "text.h"

namespace updctl {

namespace {

// Turns the text of a minisign secret key file into a SecretKey and back, and obtains the password
// for it. Loading goes from a bounded read through line splitting and strict Base64 decoding to
// the algorithm tags, then removes the scrypt key stream from an encrypted key, and last compares
// the checksum and the public key. Formatting runs the other way and must take the checksum before
// the encryption covers it. Wiped and WipedText cleanse their contents on leaving scope, so the
// early returns need no cleanup for them.
constexpr size_t kSecretKeyTextMax = 4096;
constexpr size_t kPasswordFileMax = 4096;
constexpr char kCommentPrefix[] = "untrusted comment: ";

// The layout of the decoded key line.
constexpr size_t kAlgBytes = 2;
constexpr size_t kSaltBytes = 32;
constexpr size_t kChecksumBytes = 32;
constexpr size_t kSecretBytes = upd::kEd25519SeedBytes + upd::kEd25519PublicBytes;
constexpr size_t kKeynumBytes = upd::kKeyIdBytes + kSecretBytes + kChecksumBytes;  // 104
// Three two-byte tags come first, so the salt starts at 6, the limits at 38 and 46, and the
// encrypted part at 54.
constexpr size_t kSaltAt = 3 * kAlgBytes;
constexpr size_t kOpsAt = kSaltAt + kSaltBytes;
constexpr size_t kMemAt = kOpsAt + 8;
constexpr size_t kKeynumAt = kMemAt + 8;
constexpr size_t kKeyBytes = kKeynumAt + kKeynumBytes;  // 158
// The offsets from here on (54, 62, 94, 126) lie in the XORed part, so an encrypted key has usable
// values there only after apply_key_stream.
constexpr size_t kKeyIdAt = kKeynumAt;
constexpr size_t kSeedAt = kKeyIdAt + upd::kKeyIdBytes;
constexpr size_t kPublicAt = kSeedAt + upd::kEd25519SeedBytes;
constexpr size_t kChecksumAt = kPublicAt + upd::kEd25519PublicBytes;

// minisign's defaults: scrypt with N = 2^20, r = 8, p = 1.
constexpr uint64_t kDefaultOpsLimit = 33554432;
constexpr uint64_t kDefaultMemLimit = 1073741824;
// Above these a key would take more than 2 GiB or minutes to open.
constexpr uint32_t kMaxScryptLog2N = 21;
constexpr uint64_t kMaxScryptP = 64;

// A buffer of secret bytes, wiped when it goes.
struct Wiped {
    // The spare bytes leave room for EVP_DecodeBlock, which writes padding out as zero bytes: a
    // line of 158 bytes decodes to 159.
    unsigned char bytes[kKeyBytes + 2] = {};
    ~Wiped() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Text cleansed over its current length when it goes. Code that shortens the string has to cleanse
// the dropped end itself, as read_small_file does.
struct WipedText {
    std::string text;
    ~WipedText()
    {
        if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    }
};

// Goes from the last, most significant byte down, so the result does not depend on the byte order
// of the machine: 00 80 followed by six zero bytes gives 32768.
uint64_t read_le64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void write_le64(unsigned char *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Exactly `length` bytes from canonical Base64 text: no white space, the
// padding it must have and no other.
bool decode_base64(const std::string &text, unsigned char *out, size_t length)
{
    // Each started group of 3 bytes takes 4 characters, so 158 bytes need 4 * 53 = 212.
    const size_t encoded = 4 * ((length + 2) / 3);
    if (text.size() != encoded) return false;
    Wiped decoded;
    std::string again(encoded + 1, '\0');
    // Has to come before the decoding, which writes whole groups: 212 characters put 159 bytes
    // into the 160 of the buffer.
    if (encoded / 4 * 3 > sizeof decoded.bytes) return false;
    if (EVP_DecodeBlock(decoded.bytes, reinterpret_cast<const unsigned char *>(text.data()),
                        static_cast<int>(text.size())) != static_cast<int>(encoded / 4 * 3))
        return false;
    // Re-encoding gives the same text only for the canonical form.
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&again[0]), decoded.bytes, static_cast<int>(length));
    again.resize(encoded);
    const bool same = again == text;
    OPENSSL_cleanse(&again[0], again.size());
    // The caller's buffer is written only after the whole text has passed.
    if (same) std::memcpy(out, decoded.bytes, length);
    return same;
}

std::string encode_base64(const unsigned char *data, size_t length)
{
    // The extra character takes the NUL that EVP_EncodeBlock puts after its output; the resize
    // below drops it again.
    std::string text(4 * ((length + 2) / 3) + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&text[0]), data, static_cast<int>(length));
    text.resize(text.size() - 1);
    return text;
}

// BLAKE2b-256 of "Ed" | key id | seed | public key.
bool key_checksum(const unsigned char *key_line, unsigned char checksum[kChecksumBytes])
{
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure and repeated calls are fine.
    if (sodium_init() < 0) return false;
    unsigned char input[kAlgBytes + upd::kKeyIdBytes + kSecretBytes];
    std::memcpy(input, key_line, kAlgBytes);
    // Key id, seed and public key are adjacent, so one copy takes all 72 bytes. They must be in
    // plain form here; the kdf tag, salt and limits are not part of the checksum.
    std::memcpy(input + kAlgBytes, key_line + kKeyIdAt, upd::kKeyIdBytes + kSecretBytes);
    const int rc = crypto_generichash(checksum, kChecksumBytes, input, sizeof input, nullptr, 0);
    OPENSSL_cleanse(input, sizeof input);
    return rc == 0;
}

// scrypt's N, r and p for the limits, as libsodium's scryptsalsa208sha256
// derives them (so that the key stream is the one minisign used).
bool scrypt_parameters(uint64_t opslimit, uint64_t memlimit, uint64_t &n, uint64_t &r, uint64_t &p)
{
    if (opslimit < 32768) opslimit = 32768;
    r = 8;
    uint32_t log2_n = 1;
    // When the operation limit is the tighter one it sets N and p stays 1. Otherwise memory sets
    // N, and the operations left over go into p.
    if (opslimit < memlimit / 32) {
        p = 1;
        const uint64_t max_n = opslimit / (r * 4);
        for (; log2_n < 63; ++log2_n)
            if ((uint64_t(1) << log2_n) > max_n / 2) break;
    } else {
        // The default limits come here, since 33554432 is not below 1073741824 / 32. max_n is
        // 1048576, the loop stops at 20 because 2^20 exceeds 524288, max_rp is 8388608 / 2^20 = 8,
        // and p is 1.
        const uint64_t max_n = memlimit / (r * 128);
        for (; log2_n < 63; ++log2_n)
            if ((uint64_t(1) << log2_n) > max_n / 2) break;
        uint64_t max_rp = (opslimit / 4) / (uint64_t(1) << log2_n);
        if (max_rp > 0x3fffffff) max_rp = 0x3fffffff;
        p = static_cast<uint32_t>(max_rp) / r;
    }
    // Tiny memory limits are refused too: a memlimit of 0 with the lowest opslimit gives N = 2 and
    // p = 4096 / 8 = 512, above kMaxScryptP.
    if (log2_n > kMaxScryptLog2N || p == 0 || p > kMaxScryptP) return false;
    n = uint64_t(1) << log2_n;
    return true;
}

// XORs the key id, secret key and checksum with scrypt(password, salt).
bool apply_key_stream(unsigned char *key_line, const Password &password, std::string &error)
{
    uint64_t n = 0, r = 0, p = 0;
    // The limits and the salt are read from the key line itself, so format_secret_key has to store
    // them before it calls this. XOR undoes itself, which is why the same function both encrypts
    // and decrypts.
    if (!scrypt_parameters(read_le64(key_line + kOpsAt), read_le64(key_line + kMemAt), n, r, p)) {
        error = "the key's scrypt limits need more memory or time than updctl allows";
        return false;
    }
    // scrypt works in about 128 * r * N bytes, 1 GiB for the default limits. OpenSSL refuses to go
    // beyond maxmem, and its built-in default is far too low for that, so the need is computed
    // here with 1 MiB to spare.
    const uint64_t maxmem = 128 * r * (n + 2) + 128 * r * p + (uint64_t(1) << 20);
    Wiped stream;
    const std::string &pw = password.text();
    if (EVP_PBE_scrypt(pw.data(), pw.size(), key_line + kSaltAt, kSaltBytes, n, r, p, maxmem, stream.bytes,
                       kKeynumBytes) != 1) {
        error = "scrypt failed (not enough memory?)";
        return false;
    }
    for (size_t i = 0; i < kKeynumBytes; ++i) key_line[kKeynumAt + i] ^= stream.bytes[i];
    return true;
}

bool read_small_file(const std::string &path, size_t max, WipedText &content, mode_t *mode, std::string &error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + visible(path) + ": " + strerror(errno);
        return false;
    }
    struct stat info;
    // Testing the open descriptor and not the path ties the type and the mode to the very file
    // that is read below.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        error = visible(path) + " is not a regular file";
        return false;
    }
    if (mode) *mode = info.st_mode;
    // One byte more than allowed is requested: if it gets filled the file is too long, and the
    // rest need not be read.
    content.text.assign(max + 1, '\0');
    size_t got = 0;
    while (got < content.text.size()) {
        const ssize_t n = read(fd, &content.text[got], content.text.size() - got);
        // A signal before any data arrived is no error. Short reads are normal as well, so the
        // loop runs until end of file or a full buffer.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + visible(path) + ": " + strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got > max) {
        error = visible(path) + " is longer than " + std::to_string(max) + " bytes";
        return false;
    }
    // Done before the resize, because the destructor of WipedText covers only the length that
    // remains.
    OPENSSL_cleanse(&content.text[got], content.text.size() - got);
    content.text.resize(got);
    return true;
}

// The comment line and the key line; a "\r" before a line end is dropped,
// the key line may lack its line end, nothing may follow it.
bool split_key_text(const std::string &text, std::string &key_line)
{
    const std::string::size_type end = text.find('\n');
    if (end == std::string::npos || text.compare(0, sizeof kCommentPrefix - 1, kCommentPrefix) != 0) return false;
    std::string rest = text.substr(end + 1);
    if (!rest.empty() && rest.back() == '\n') rest.pop_back();
    if (!rest.empty() && rest.back() == '\r') rest.pop_back();
    // A line end still present here means a further line or a stray carriage return.
    if (rest.find_first_of("\r\n") != std::string::npos) return false;
    key_line.swap(rest);
    // After the swap, rest holds whatever key_line held before the call.
    if (!rest.empty()) OPENSSL_cleanse(&rest[0], rest.size());
    return true;
}

}  // namespace

SecretKey::~SecretKey()
{
    OPENSSL_cleanse(seed, sizeof seed);
}

upd::MinisignPublicKey SecretKey::public_half() const
{
    upd::MinisignPublicKey pub;
    std::memcpy(pub.key_id, key_id, sizeof key_id);
    std::memcpy(pub.key, public_key, sizeof public_key);
    return pub;
}

void Password::set(const std::string &text)
{
    // Cleansing the old password first keeps its end from staying in memory behind a shorter new
    // one.
    clear();
    m_text.reserve(text.size() + 1);
    m_text.assign(text);
    // Set for an empty text too: an empty password is something other than no password.
    m_given = true;
}

void Password::clear()
{
    if (!m_text.empty()) OPENSSL_cleanse(&m_text[0], m_text.size());
    m_text.clear();
    m_given = false;
}

bool read_password(const std::string &password_file, Password &password, std::string &error)
{
    password.clear();
    if (password_file.empty()) {
        const char *env = std::getenv("UPDCTL_KEY_PASSWORD");
        // A variable that is set but empty gives an empty password that counts as given.
        if (env) password.set(env);
        return true;
    }
    WipedText content;
    mode_t mode = 0;
    if (!read_small_file(password_file, kPasswordFileMax, content, &mode, error)) return false;
    // Stricter than mode_keeps_secret: the group may have no access either, so 0640 is refused
    // here.
    if (mode & (S_IRWXG | S_IRWXO)) {
        error = "refusing the password file " + visible(password_file) +
                ": others may read or change it (make it 0600 or 0400)";
        return false;
    }
    std::string::size_type end = content.text.find('\n');
    if (end == std::string::npos) end = content.text.size();
    if (end > 0 && content.text[end - 1] == '\r') --end;
    WipedText line;
    line.text = content.text.substr(0, end);
    password.set(line.text);
    return true;
}

bool generate_key(SecretKey &key, std::string &error)
{
    if (RAND_bytes(key.key_id, sizeof key.key_id) != 1 || !upd::ed25519_generate(key.seed, key.public_key)) {
        error = "cannot make a key pair: the random source or libcrypto failed";
        return false;
    }
    return true;
}

bool load_secret_key(const std::string &path, const Password &password, SecretKey &key, std::string &error)
{
    WipedText text;
    if (!read_small_file(path, kSecretKeyTextMax, text, nullptr, error)) return false;
    const std::string damaged = visible(path) + " is not a minisign secret key: ";
    WipedText line;
    if (!split_key_text(text.text, line.text)) {
        error = damaged + "expected an untrusted comment line and one key line";
        return false;
    }
    Wiped raw;
    unsigned char *b = raw.bytes;
    if (!decode_base64(line.text, b, kKeyBytes)) {
        error = damaged + "the key line is not Base64 of " + std::to_string(kKeyBytes) + " bytes";
        return false;
    }
    // The tags lie outside the encrypted part, so they can be judged before the password and the
    // slow scrypt run are needed.
    if (std::memcmp(b, "Ed", 2) != 0 || std::memcmp(b + 4, "B2", 2) != 0) {
        error = damaged + "unknown signature or checksum algorithm";
        return false;
    }
    const bool encrypted = std::memcmp(b + 2, "Sc", 2) == 0;
    if (!encrypted && !(b[2] == 0 && b[3] == 0)) {
        error = damaged + "unknown key derivation";
        return false;
    }
    if (encrypted) {
        if (!password.given()) {
            error =
                visible(path) + " is encrypted: give its password with --password-file FILE or in UPDCTL_KEY_PASSWORD";
            return false;
        }
        std::string why;
        if (!apply_key_stream(b, password, why)) {
            error = "cannot open " + visible(path) + ": " + why;
            return false;
        }
    }
    unsigned char checksum[kChecksumBytes];
    // Computed over the decrypted bytes. A wrong password leaves noise there, and the mismatch of
    // the checksum is what reveals it, so the message below cannot tell it from a damaged file.
    if (!key_checksum(b, checksum)) {
        error = "cannot compute the checksum of " + visible(path);
        return false;
    }
    // minisign writes unencrypted keys with a checksum of zeros; the public
    // key check below still finds a damaged one.
    static const unsigned char zeros[kChecksumBytes] = {};
    const bool checksum_ok = std::memcmp(checksum, b + kChecksumAt, kChecksumBytes) == 0 ||
                             (!encrypted && std::memcmp(zeros, b + kChecksumAt, kChecksumBytes) == 0);
    OPENSSL_cleanse(checksum, sizeof checksum);
    if (!checksum_ok) {
        error = encrypted ? "cannot open " + visible(path) + ": wrong password or damaged key"
                          : damaged + "its checksum does not match (damaged key)";
        return false;
    }
    std::memcpy(key.key_id, b + kKeyIdAt, sizeof key.key_id);
    std::memcpy(key.seed, b + kSeedAt, sizeof key.seed);
    unsigned char derived[upd::kEd25519PublicBytes];
    if (!upd::ed25519_public_key(key.seed, derived) || std::memcmp(derived, b + kPublicAt, sizeof derived) != 0) {
        // The seed was already copied into the caller's key, so it is cleansed on refusal;
        // public_key is written only after the match.
        OPENSSL_cleanse(key.seed, sizeof key.seed);
        error = damaged + "its public key is not the one of its secret key (damaged key)";
        return false;
    }
    std::memcpy(key.public_key, derived, sizeof key.public_key);
    return true;
}

bool format_secret_key(const SecretKey &key, const Password &password, std::string &text, std::string &error)
{
    Wiped raw;
    unsigned char *b = raw.bytes;
    // The buffer starts as zeros. Without a password the kdf tag, salt and limits stay that way,
    // and load_secret_key takes two zero bytes in the tag for an unencrypted key.
    std::memcpy(b, "Ed", 2);
    std::memcpy(b + 4, "B2", 2);
    std::memcpy(b + kKeyIdAt, key.key_id, sizeof key.key_id);
    std::memcpy(b + kSeedAt, key.seed, sizeof key.seed);
    std::memcpy(b + kPublicAt, key.public_key, sizeof key.public_key);
    // Must precede apply_key_stream, which encrypts the checksum along with the key.
    if (!key_checksum(b, b + kChecksumAt)) {
        error = "cannot compute the key's checksum";
        return false;
    }
    if (password.given()) {
        std::memcpy(b + 2, "Sc", 2);
        write_le64(b + kOpsAt, kDefaultOpsLimit);
        write_le64(b + kMemAt, kDefaultMemLimit);
        // A new salt for each file makes the same password give a different key stream.
        if (RAND_bytes(b + kSaltAt, kSaltBytes) != 1) {
            error = "the random source failed";
            return false;
        }
        if (!apply_key_stream(b, password, error)) return false;
    }
    WipedText line;
    line.text = encode_base64(b, kKeyBytes);
    // What follows the prefix is free text; split_key_text looks at the prefix alone.
    text = std::string(kCommentPrefix) + (password.given() ? "updctl encrypted secret key" : "updctl secret key") +
           "\n" + line.text + "\n";
    return true;
}

}  // namespace updctl
