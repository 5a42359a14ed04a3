// NTLM version 1 hashes and responses against the published worked example
// and against python3-impacket over a table of passwords and challenges.
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ntlm_oracle.h"
#include "upd/auth.h"

namespace {

using ntlmoracle::hex;

std::string lm_hash_of(const std::string &password)
{
    unsigned char lm_password[14];
    unsigned char hash[21];
    memset(hash, 0xEE, sizeof hash);
    EXPECT_EQ(setuplanmanager(password.c_str(), lm_password), 0);
    EXPECT_EQ(createlanmanagerhpass(lm_password, hash), 0);
    EXPECT_EQ(hex(hash + 16, 5), "0000000000");
    return hex(hash, 16);
}

std::string nt_hash_of(const std::string &password)
{
    unsigned char hash[21];
    memset(hash, 0xEE, sizeof hash);
    EXPECT_EQ(createnthpass(password.c_str(), hash), 0);
    EXPECT_EQ(hex(hash + 16, 5), "0000000000");
    return hex(hash, 16);
}

std::string response_of(const unsigned char hash[21], const unsigned char challenge[8])
{
    unsigned char out[24];
    calc_resp(hash, challenge, out);
    return hex(out, 24);
}

TEST(NtlmHashes, PublishedWorkedExample)
{
    EXPECT_EQ(lm_hash_of("Password"), "e52cac67419a9a224a3b108f3fa6cb6d");
    EXPECT_EQ(nt_hash_of("Password"), "a4f49c406510bdcab6824ee7c30fd852");

    const unsigned char challenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    unsigned char lm_password[14], lm[21], nt[21];
    setuplanmanager("Password", lm_password);
    createlanmanagerhpass(lm_password, lm);
    createnthpass("Password", nt);
    EXPECT_EQ(response_of(lm, challenge), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    EXPECT_EQ(response_of(nt, challenge), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
}

TEST(NtlmHashes, EmptyPassword)
{
    // Fourteen zero bytes for LM; the MD4 of no input for NT.
    EXPECT_EQ(lm_hash_of(""), "aad3b435b51404eeaad3b435b51404ee");
    EXPECT_EQ(nt_hash_of(""), "31d6cfe0d16ae931b73c59d7e0c089c0");
    unsigned char a[21], b[21];
    createnthpass(nullptr, a);
    createnthpass("", b);
    EXPECT_EQ(hex(a, 21), hex(b, 21)) << "null is the empty password";
}

TEST(NtlmHashes, LmPasswordIsFirstFourteenBytesUpperCased)
{
    unsigned char out[14];
    setuplanmanager("abcdefghijklmnopq", out);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 14), "ABCDEFGHIJKLMN");
    setuplanmanager("aB1\xe9", out);
    EXPECT_EQ(hex(out, 4), "414231e9") << "bytes above 0x7F unchanged in the C locale";
    EXPECT_EQ(hex(out + 4, 10), "00000000000000000000");
    // The LM hash ignores everything past 14 bytes and the case; NT does not.
    EXPECT_EQ(lm_hash_of("abcdefghijklmnXYZ"), lm_hash_of("ABCDEFGHIJKLMN"));
    EXPECT_NE(nt_hash_of("abcdefghijklmnXYZ"), nt_hash_of("abcdefghijklmn"));
    EXPECT_NE(nt_hash_of("password"), nt_hash_of("PASSWORD"));
}

TEST(NtlmHashes, NtPasswordLimit)
{
    unsigned char hash[21];
    const std::string longest(500, 'p');
    EXPECT_EQ(createnthpass(longest.c_str(), hash), 0);
    const std::string too_long(501, 'p');
    memset(hash, 0xEE, sizeof hash);
    EXPECT_EQ(createnthpass(too_long.c_str(), hash), -1);
    EXPECT_EQ(hex(hash, 21), std::string(42, 'e')) << "refused, nothing written";
}

TEST(NtlmDes, ZeroKeyEncryptsTheLmConstant)
{
    // An all-zero hash: each 7-byte key spreads to eight odd-parity bytes
    // 0x01, whose encryption of "KGS!@#$%" is the empty password's LM half.
    const unsigned char hash[21] = {0};
    const unsigned char constant[8] = {0x4B, 0x47, 0x53, 0x21, 0x40, 0x23, 0x24, 0x25};
    EXPECT_EQ(response_of(hash, constant), "aad3b435b51404eeaad3b435b51404eeaad3b435b51404ee");
}

TEST(NtlmWide, WideningAndLength)
{
    unsigned short wide[8];
    memset(wide, 0xEE, sizeof wide);
    EXPECT_EQ(convert_to_unicode("a\xe9Z", wide), 0);
    EXPECT_EQ(wide[0], 0x0061);
    EXPECT_EQ(wide[1], 0x00E9) << "a byte above 0x7F becomes the unit of the same value";
    EXPECT_EQ(wide[2], 0x005A);
    EXPECT_EQ(wide[3], 0);
    EXPECT_EQ(wide[4], 0xEEEE);
    EXPECT_EQ(unic_strlen(wide), 3);
    EXPECT_EQ(convert_to_unicode("", wide), 0);
    EXPECT_EQ(unic_strlen(wide), 0);
    EXPECT_EQ(unic_strlen(nullptr), 0);
}

// Passwords of every kind against impacket.  The bytes above 0x7F are ones
// that are upper case already, so that Python's upper-casing of the LM
// password agrees with the C locale's.
TEST(NtlmOracle, HashesAndResponsesAgreeWithImpacket)
{
    const std::vector<std::string> passwords = {
        "",
        "a",
        "Password",
        "secret01",
        "exactly14bytes",
        "exactly 14 chr",
        "fifteen bytes!!",
        "a much longer password with spaces, digits 0123456789 and symbols !@#$%^&*()",
        "\xc9\xc0\xd6l\xc0ve",
        "\x80\x9f\xa9\xbf\xde",
        std::string(500, 'x'),
    };
    std::mt19937 rng(20240611);
    std::vector<std::string> requests;
    std::vector<std::string> expected;
    for (const std::string &p : passwords) {
        requests.push_back("lm " + hex(p));
        expected.push_back(lm_hash_of(p));
        requests.push_back("nt " + hex(p));
        expected.push_back(nt_hash_of(p));

        unsigned char lm_password[14], lm[21], nt[21], challenge[8];
        setuplanmanager(p.c_str(), lm_password);
        createlanmanagerhpass(lm_password, lm);
        createnthpass(p.c_str(), nt);
        for (unsigned char &c : challenge) c = static_cast<unsigned char>(rng());
        requests.push_back("resp " + hex(lm, 21) + " " + hex(challenge, 8));
        expected.push_back(response_of(lm, challenge));
        requests.push_back("resp " + hex(nt, 21) + " " + hex(challenge, 8));
        expected.push_back(response_of(nt, challenge));
    }
    std::string error;
    const std::vector<std::string> answers = ntlmoracle::ask(requests, &error);
    ASSERT_EQ(answers.size(), requests.size()) << error;
    for (size_t i = 0; i < answers.size(); i++) EXPECT_EQ(expected[i], answers[i]) << requests[i].substr(0, 80);
}

// Case-changing bytes above 0x7F: the NT hash keeps them as they are, and
// impacket widens them the same way.
TEST(NtlmOracle, NtHashOfLowerCaseHighBytes)
{
    const std::vector<std::string> passwords = {"\xe9t\xe9", "\xff\xe0\xdf"};
    std::vector<std::string> requests;
    for (const std::string &p : passwords) requests.push_back("nt " + hex(p));
    std::string error;
    const std::vector<std::string> answers = ntlmoracle::ask(requests, &error);
    ASSERT_EQ(answers.size(), requests.size()) << error;
    for (size_t i = 0; i < passwords.size(); i++) EXPECT_EQ(nt_hash_of(passwords[i]), answers[i]);
}

}  // namespace
