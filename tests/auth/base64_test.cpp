// CBase64: RFC 4648 vectors, the lenient decoding rules and the bounds.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "upd/auth.h"

namespace {

// Encode clears twice the input length and closes its text with CR LF and a NUL. The extra 8 bytes
// matter for short inputs: one byte of input needs 4 + 2 + 1 = 7, more than twice its length.
std::string encode(const std::string &in)
{
    std::vector<char> out(2 * in.size() + 8, 'Z');
    CBase64 codec;
    const int n =
        codec.Encode(reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()), out.data());
    EXPECT_EQ(n, static_cast<int>(strlen(out.data())));
    return std::string(out.data(), static_cast<size_t>(n));
}

struct Decoded {
    int result;
    std::string bytes;  // the output up to the first byte never written
};

// Decodes into a buffer of canaries; bytes reports what was written (the
// cleared region included), so a test sees whether anything was touched.
Decoded decode(const std::string &text, int length = -2)
{
    // 0xEE marks a byte as never written, so a test text must not decode to that value, or the
    // count below stops early.
    std::vector<unsigned char> out(text.size() + 64, 0xEE);
    CBase64 codec;
    // A length of -2 stands for the text's own size, which leaves 0 and lengths beyond the text
    // free as real arguments.
    const int r = codec.Decode(text.c_str(), length == -2 ? static_cast<int>(text.size()) : length, out.data());
    size_t touched = 0;
    while (touched < out.size() && out[touched] != 0xEE) touched++;
    return {r, std::string(reinterpret_cast<char *>(out.data()), touched)};
}

// RFC 4648, section 10.
TEST(Base64, Rfc4648Vectors)
{
    const char *const vectors[][2] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto &v : vectors) {
        EXPECT_EQ(encode(v[0]), std::string(v[1]) + "\r\n") << v[0];
        if (*v[1] != '\0') {
            const Decoded d = decode(v[1]);
            EXPECT_EQ(d.result, static_cast<int>(strlen(v[0]))) << v[1];
            // bytes includes the cleared zeros, so just its front is compared: "Zg==" reports five
            // bytes, 'f' and four zeros.
            EXPECT_EQ(d.bytes.substr(0, strlen(v[0])), v[0]);
        }
    }
}

TEST(Base64, EncodeLengthsAndSingleLine)
{
    EXPECT_EQ(encode("").size(), 2u);
    EXPECT_EQ(encode("a").size(), 6u);
    EXPECT_EQ(encode("ab").size(), 6u);
    EXPECT_EQ(encode("abc").size(), 6u);
    // 32 bytes make eleven groups, 44 characters, plus CR LF. The last group holds two bytes,
    // hence the single '=' at index 43.
    const std::string e32 = encode(std::string(32, '\x01'));
    EXPECT_EQ(e32.size(), 46u);
    EXPECT_EQ(e32.substr(43), "=\r\n");
    // A long input stays one line; every byte value round-trips.
    std::string all;
    // 31 is odd, so the low byte passes through all 256 values in each run of 256 steps.
    for (int i = 0; i < 3000; i++) all.push_back(static_cast<char>(i * 31 + 7));
    const std::string e = encode(all);
    EXPECT_EQ(e.size(), 4000u + 2);
    EXPECT_EQ(e.find_first_of("\r\n"), 4000u);
    CBase64 codec;
    // Decode clears the text length plus one, so 1601 bytes are needed although 1200 come out.
    std::vector<unsigned char> back(1601);
    // Decode refuses texts of 2000 characters or more, so a front part is read back. 1600 is a
    // multiple of four and ends on a whole group.
    EXPECT_EQ(codec.Decode(e.substr(0, 1600).c_str(), 1600, back.data()), 1200);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(back.data()), 1200), all.substr(0, 1200));
}

TEST(Base64, EncodeClearsTwiceTheInputAndRefusesBadArguments)
{
    std::vector<char> out(64, 'Z');
    CBase64 codec;
    const unsigned char in[20] = {0};
    // 20 bytes give 28 characters, and CR LF makes 30. The NUL sits at index 30 and the cleared
    // bytes run on to index 39.
    EXPECT_EQ(codec.Encode(in, 20, out.data()), 30);
    for (int i = 31; i < 40; i++) EXPECT_EQ(out[i], '\0') << i;
    EXPECT_EQ(out[40], 'Z') << "2 * n bytes cleared, no more";

    std::vector<char> untouched(16, 'Z');
    EXPECT_EQ(codec.Encode(nullptr, 3, untouched.data()), 0);
    EXPECT_EQ(codec.Encode(in, -1, untouched.data()), 0);
    EXPECT_EQ(codec.Encode(in, 3, nullptr), 0);
    EXPECT_EQ(std::string(untouched.data(), 16), std::string(16, 'Z'));
    EXPECT_EQ(codec.GetMLL(), 57);
}

// The lenient decoder: what each text gives and its answer.
struct DecodeCase {
    const char *name;
    std::string text;
    // Zero when decoding stopped at a foreign character, although the bytes before it are already
    // in the output; the buffer alone does not tell success from failure.
    int result;
    std::string bytes;  // the meaningful decoded bytes
};

TEST(Base64, LenientDecodingTable)
{
    // The top bit is dropped for letters, digits and '=', but a line break or NUL with that bit
    // set is not taken for the plain one and stops decoding. "Zm9vY" carries 30 bits: three bytes,
    // and six bits that are dropped.
    const DecodeCase cases[] = {
        {"crlf closing", "Zm9vYmFy\r\n", 6, "foobar"},
        {"line breaks anywhere", "Zm\n9v\rYm\r\nFy", 6, "foobar"},
        {"padding kept", "Zg==", 1, "f"},
        {"padding dropped", "Zg", 1, "f"},
        {"misplaced padding", "Z=m=9=v", 3, "foo"},
        {"extra padding", "Zm9v====", 3, "foo"},
        {"top bit alphabet", "\xDA\xED\xB9\xF6", 3, "foo"},  // 'Z' 'm' '9' 'v' | 0x80
        {"top bit padding", "Zg\xBD\xBD", 1, "f"},           // '=' | 0x80
        {"space stops", "Zm9v YmFy", 0, "foo"},
        {"tab stops", "Zm9v\tYmFy", 0, "foo"},
        {"top bit line feed stops", "Zm9v\x8AYmFy", 0, "foo"},
        {"top bit carriage return stops", "Zm9v\x8DYmFy", 0, "foo"},
        {"top bit NUL stops", "Zm9v\x80YmFy", 0, "foo"},
        {"dash stops", "Zm9v-", 0, "foo"},
        {"only padding", "====", 0, ""},
        {"only breaks", "\r\n", 0, ""},
        {"leftover bits dropped", "Zm9vY", 3, "foo"},
    };
    for (const DecodeCase &c : cases) {
        const Decoded d = decode(c.text);
        EXPECT_EQ(d.result, c.result) << c.name;
        // Fatal, because the substr calls below throw when fewer bytes were written than the case
        // expects.
        ASSERT_GE(d.bytes.size(), c.text.size() + 1) << c.name << ": cleared text length + 1";
        EXPECT_EQ(d.bytes.size(), c.text.size() + 1) << c.name << ": nothing past that";
        EXPECT_EQ(d.bytes.substr(0, c.bytes.size()), c.bytes) << c.name;
        EXPECT_EQ(d.bytes.substr(c.bytes.size()), std::string(d.bytes.size() - c.bytes.size(), '\0'))
            << c.name << ": the rest is cleared";
    }
}

TEST(Base64, DecodeEmptyAndNull)
{
    unsigned char out[8];
    memset(out, 0xEE, sizeof out);
    CBase64 codec;
    EXPECT_EQ(codec.Decode("", 0, out), 0);
    EXPECT_EQ(codec.Decode(nullptr, 4, out), 0);
    EXPECT_EQ(codec.Decode("Zm9v", 4, nullptr), 0);
    for (unsigned char c : out) EXPECT_EQ(c, 0xEE) << "output untouched";
}

TEST(Base64, DecodeHonoursTheLengthGiven)
{
    // The text is read up to its NUL or the length, whichever comes first.
    const Decoded shorter = decode("Zm9vYmFy", 4);
    EXPECT_EQ(shorter.result, 3);
    EXPECT_EQ(shorter.bytes, std::string("foo\0\0", 5));
    // The clearing follows the four characters found, not the 100 claimed.
    const Decoded longer = decode("Zm9v", 100);
    EXPECT_EQ(longer.result, 3);
    EXPECT_EQ(longer.bytes.size(), 5u);
    EXPECT_EQ(decode("Zm9v", 0).result, 0);
}

TEST(Base64, DecodeRefusesTextsBeyondItsLimit)
{
    // 1999 characters decode; 2000 are refused before anything is written.
    const std::string ok(1999, 'A');
    const Decoded fits = decode(ok);
    // 1999 characters carry 11994 bits: 1499 whole bytes, with two bits left over and dropped.
    EXPECT_EQ(fits.result, 1999 * 6 / 8);
    EXPECT_EQ(fits.bytes.size(), 2000u);

    for (size_t n : {size_t(2000), size_t(5000)}) {
        const std::string big(n, 'A');
        const Decoded refused = decode(big);
        EXPECT_EQ(refused.result, 0) << n;
        EXPECT_EQ(refused.bytes.size(), 0u) << n << ": nothing written";
        // A length argument does not let an over-long text through either.
        EXPECT_EQ(decode(big, 10).result, 0) << n;
    }
}

TEST(Base64, BitAccumulator)
{
    CBase64 codec;
    const unsigned char in[2] = {0xAB, 0xCD};
    // The fields are set by hand to drive read_bits directly. The codec is given a pointer into
    // the array, so the array has to stay alive while bits are read.
    codec.m_sInput = in;
    codec.m_nInputLength = 2;
    codec.m_nBitCount = 0;
    int pos = 0, got = -1;
    // Bits come from the top of each byte: 0xAB 0xCD reads as A, then BC across the byte boundary,
    // then D. Asking for six bits when 1101 is left gives 110100, 0x34, and got reports that four
    // were real.
    EXPECT_EQ(codec.read_bits(4, &got, &pos), 0xAu);
    EXPECT_EQ(got, 4);
    EXPECT_EQ(codec.read_bits(8, &got, &pos), 0xBCu);
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(codec.read_bits(6, &got, &pos), 0x34u) << "the last 4 bits at the top, zeros after";
    EXPECT_EQ(got, 4);
    EXPECT_EQ(codec.read_bits(6, &got, &pos), 0u);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(codec.read_bits(9, &got, &pos), 0u) << "no width beyond 8";
    EXPECT_EQ(got, 0);

    unsigned char out[4] = {0, 0, 0, 0};
    int written = 0;
    // Reading and writing share m_nBitCount, so it goes back to zero before the direction changes.
    codec.m_nBitCount = 0;
    // Six ones wait in the accumulator until the bits 10 complete 11111110, 0xFE; written counts
    // finished bytes.
    codec.write_bits(0x3F, 6, out, &written);
    EXPECT_EQ(written, 0);
    codec.write_bits(0x2, 2, out, &written);
    EXPECT_EQ(written, 1);
    EXPECT_EQ(out[0], 0xFE);
    codec.write_bits(0xFFF, 4, out, &written);  // only the low 4 bits count
    codec.write_bits(0x0, 4, out, &written);
    EXPECT_EQ(written, 2);
    EXPECT_EQ(out[1], 0xF0);
    codec.write_bits(1, 12, out, &written);
    EXPECT_EQ(written, 2) << "no width beyond 8";

    EXPECT_STREQ(CBase64::m_sBase64Alphabet, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    for (int k = 0; k <= 8; k++) EXPECT_EQ(CBase64::m_nMask[k], (1 << k) - 1);
}

}  // namespace
