// CBase64: RFC 4648 Base64 through a small bit accumulator.  Encoding gives
// one line closed by "\r\n"; decoding skips line breaks and '=' and stops at
// the first character outside the alphabet.
#include <limits.h>
#include <stddef.h>
#include <string.h>

#include "upd/auth.h"

namespace {

// Longest text Decode takes, in characters.
const size_t kDecodeMaxText = 1999;

// Largest count Encode takes: its answer 4 * ceil(n / 3) + 2 and the bytes
// it clears (2 * n) and writes stay within an int.
const int kEncodeMaxCount = (INT_MAX / 4 - 1) * 3;

const signed char kInvalid = -2;
const signed char kIgnored = -1;

struct DecodeTable {
    signed char entry[128];
    DecodeTable()
    {
        for (signed char &e : entry) e = kInvalid;
        for (int i = 0; i < 64; i++)
            entry[static_cast<unsigned char>(CBase64::m_sBase64Alphabet[i])] = static_cast<signed char>(i);
        entry[static_cast<unsigned char>('=')] = kIgnored;
    }
};

const DecodeTable &decode_table()
{
    static const DecodeTable table;
    return table;
}

}  // namespace

const char *const CBase64::m_sBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const int CBase64::m_nMask[9] = {0, 1, 3, 7, 15, 31, 63, 127, 255};

CBase64::CBase64() : m_nInputLength(0), m_nBitCount(0), m_nBitBuffer(0), m_sInput(nullptr) {}

CBase64::~CBase64() {}

int CBase64::GetMLL()
{
    return 57;
}

unsigned int CBase64::read_bits(int wanted, int *delivered, int *position)
{
    if (wanted < 0 || wanted > 8 || position == nullptr) {
        if (delivered != nullptr) *delivered = 0;
        return 0;
    }
    while (m_nBitCount < wanted && *position < m_nInputLength && m_sInput != nullptr) {
        m_nBitBuffer = (m_nBitBuffer << 8) | m_sInput[*position];
        ++*position;
        m_nBitCount += 8;
    }
    unsigned int bits;
    int count;
    if (m_nBitCount >= wanted) {
        bits = (m_nBitBuffer >> (m_nBitCount - wanted)) & static_cast<unsigned int>(m_nMask[wanted]);
        count = wanted;
        m_nBitCount -= wanted;
    } else {
        // Input used up: the held bits at the top of the field, zeros after.
        bits = (m_nBitBuffer << (wanted - m_nBitCount)) & static_cast<unsigned int>(m_nMask[wanted]);
        count = m_nBitCount;
        m_nBitCount = 0;
    }
    if (delivered != nullptr) *delivered = count;
    return bits;
}

void CBase64::write_bits(unsigned int value, int width, unsigned char *output, int *written)
{
    if (width < 0 || width > 8 || output == nullptr || written == nullptr) return;
    m_nBitBuffer = (m_nBitBuffer << width) | (value & static_cast<unsigned int>(m_nMask[width]));
    m_nBitCount += width;
    while (m_nBitCount > 7) {
        output[*written] = static_cast<unsigned char>(m_nBitBuffer >> (m_nBitCount - 8));
        ++*written;
        m_nBitCount -= 8;
    }
}

int CBase64::Encode(const unsigned char *input, int count, char *output)
{
    if (input == nullptr || output == nullptr || count < 0 || count > kEncodeMaxCount) return 0;
    m_sInput = input;
    m_nInputLength = count;
    memset(output, 0, 2 * static_cast<size_t>(count));
    m_nBitCount = 0;

    int length = 0;
    int position = 0;
    int delivered = 0;
    unsigned int bits = read_bits(6, &delivered, &position);
    while (delivered > 0) {
        output[length++] = m_sBase64Alphabet[bits];
        bits = read_bits(delivered, &delivered, &position);
    }
    while (length % 4 != 0) output[length++] = '=';
    output[length++] = '\r';
    output[length++] = '\n';
    output[length] = '\0';
    return length;
}

int CBase64::Decode(const char *text, int length, unsigned char *output)
{
    if (text == nullptr || output == nullptr) return 0;
    // The text ends at its NUL, or earlier at the length given; a text
    // longer than the decoder takes is refused before anything is written.
    size_t extent = strnlen(text, kDecodeMaxText + 1);
    if (extent > kDecodeMaxText) return 0;
    if (length >= 0 && static_cast<size_t>(length) < extent) extent = static_cast<size_t>(length);
    if (extent == 0) return 0;

    m_nBitCount = 0;
    const DecodeTable &table = decode_table();
    memset(output, 0, extent + 1);
    int written = 0;
    for (size_t i = 0; i < extent; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n' || c == '\r') continue;
        const signed char value = table.entry[c & 0x7F];
        if (value == kInvalid) return 0;
        if (value == kIgnored) continue;
        write_bits(static_cast<unsigned int>(value), 6, output, &written);
    }
    return written;
}
