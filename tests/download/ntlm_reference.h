// An independent NTLM version 1 reference for the test peers: the type-2
// challenge message a server sends and the LM and NT responses a client
// must answer with, from libcrypto's MD4 and DES directly.
#ifndef UPD_TESTS_DOWNLOAD_NTLM_REFERENCE_H
#define UPD_TESTS_DOWNLOAD_NTLM_REFERENCE_H

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>
#include <openssl/md4.h>

#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include <string>

namespace dltest {

// Builds the server's challenge message and works out the answers a client should give to it. The
// put and get helpers handle fields byte by byte, low byte first, so the host's byte order does
// not matter. Both responses take one path: the password becomes 16 bytes at the start of a zeroed
// 21-byte buffer, which response_from_hash splits into three DES keys that encrypt the same
// challenge. A test must pass type2_message and the response functions the same challenge, or the
// results cannot match.
inline void put16(std::string &m, size_t at, uint16_t v)
{
    m[at] = static_cast<char>(v & 0xff);
    m[at + 1] = static_cast<char>(v >> 8);
}

inline void put32(std::string &m, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) m[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

inline uint32_t get32(const std::string &m, size_t at)
{
    uint32_t v = 0;
    // Reads from the highest byte down; the unsigned cast keeps bytes from 0x80 up from
    // sign-extending into v.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(m[at + static_cast<size_t>(i)]);
    return v;
}

inline uint16_t get16(const std::string &m, size_t at)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(m[at]) | (static_cast<unsigned char>(m[at + 1]) << 8));
}

// The type-2 message: flags 0xA0818205, target name "DOM" at offset 48.
inline std::string type2_message(const unsigned char challenge[8], uint32_t flags = 0xA0818205u)
{
    // 48 bytes of fixed fields plus 6 of name; fields not written below stay zero.
    std::string m(54, '\0');
    memcpy(&m[0], "NTLMSSP", 8);
    put32(m, 8, 2);
    // Target name buffer: length 6, space 6, offset 48.
    put16(m, 12, 6);
    put16(m, 14, 6);
    put32(m, 16, 48);
    put32(m, 20, flags);
    memcpy(&m[24], challenge, 8);
    // An empty second buffer, whose offset 54 is the end of the message.
    put16(m, 40, 0);
    put16(m, 42, 0);
    put32(m, 44, 54);
    const char name[] = {'D', 0, 'O', 0, 'M', 0};
    memcpy(&m[48], name, 6);
    return m;
}

inline void des_encrypt(const unsigned char key7[7], const unsigned char in[8], unsigned char out[8])
{
    DES_cblock key;
    // Spreads 56 key bits over eight bytes, seven in the top bits of each; DES_set_odd_parity then
    // sets the low bit. Key bytes ff 00 begin as ff 80.
    key[0] = key7[0];
    key[1] = static_cast<unsigned char>((key7[0] << 7) | (key7[1] >> 1));
    key[2] = static_cast<unsigned char>((key7[1] << 6) | (key7[2] >> 2));
    key[3] = static_cast<unsigned char>((key7[2] << 5) | (key7[3] >> 3));
    key[4] = static_cast<unsigned char>((key7[3] << 4) | (key7[4] >> 4));
    key[5] = static_cast<unsigned char>((key7[4] << 3) | (key7[5] >> 5));
    key[6] = static_cast<unsigned char>((key7[5] << 2) | (key7[6] >> 6));
    key[7] = static_cast<unsigned char>(key7[6] << 1);
    DES_set_odd_parity(&key);
    DES_key_schedule schedule;
    DES_set_key_unchecked(&key, &schedule);
    DES_cblock input;
    memcpy(input, in, 8);
    DES_cblock output;
    DES_ecb_encrypt(&input, &output, &schedule, DES_ENCRYPT);
    memcpy(out, output, 8);
}

inline std::string response_from_hash(const unsigned char hash[21], const unsigned char challenge[8])
{
    unsigned char out[24];
    // The keys start at bytes 0, 7 and 14, so the third has two hash bytes and five zeros.
    for (int i = 0; i < 3; ++i) des_encrypt(hash + 7 * i, challenge, out + 8 * i);
    return std::string(reinterpret_cast<char *>(out), 24);
}

inline std::string widen(const std::string &text)
{
    std::string wide;
    for (char c : text) {
        wide.push_back(c);
        wide.push_back('\0');
    }
    return wide;
}

inline std::string nt_response(const std::string &password, const unsigned char challenge[8])
{
    const std::string wide = widen(password);
    unsigned char hash[21] = {0};
    MD4(reinterpret_cast<const unsigned char *>(wide.data()), wide.size(), hash);
    return response_from_hash(hash, challenge);
}

inline std::string lm_response(const std::string &password, const unsigned char challenge[8])
{
    unsigned char upper[14] = {0};
    // Characters after the 14th are ignored; shorter passwords stay zero-padded.
    for (size_t i = 0; i < password.size() && i < 14; ++i)
        upper[i] = static_cast<unsigned char>(toupper(static_cast<unsigned char>(password[i])));
    static const unsigned char magic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    unsigned char hash[21] = {0};
    des_encrypt(upper, magic, hash);
    des_encrypt(upper + 7, magic, hash + 8);
    return response_from_hash(hash, challenge);
}

// The bytes a security buffer at `at` of message m points to; "" when it
// points outside the message.
inline std::string security_buffer(const std::string &m, size_t at)
{
    if (m.size() < at + 8) return "";
    const size_t length = get16(m, at);
    const size_t offset = get32(m, at + 4);
    // Testing offset first keeps the subtraction from wrapping. In a 54-byte message, offset 48
    // with length 6 passes and length 7 gives "".
    if (offset > m.size() || length > m.size() - offset) return "";
    return m.substr(offset, length);
}

}  // namespace dltest

#pragma GCC diagnostic pop

#endif
