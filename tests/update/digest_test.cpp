// MD5 digests of memory blocks and files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/servers.h"
#include "upd/upd.h"

namespace {

// Checks MD5 from three sides: known vectors through do_md5_string, the raw-to-hex step alone, and
// whole files through VerDoMd5File. File digests are compared both with the in-memory result and
// with the test support's md5_hex. The file tests also pin the return contract: 1 with the text
// written, 0 with the caller's buffer unchanged.
struct Vector {
    const char *data;
    const char *digest;
};

// RFC 1321, appendix A.5.
const Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Digest, Rfc1321Vectors)
{
    for (const Vector &v : kRfc1321) {
        // 32 hex digits and the terminating zero.
        char text[33];
        std::string data(v.data);
        do_md5_string(data.data(), static_cast<uint32_t>(data.size()), text);
        EXPECT_STREQ(text, v.digest) << '"' << v.data << '"';
    }
}

TEST(Digest, HexIsLowercaseHighHalfFirst)
{
    const unsigned char raw[16] = {0x00, 0x01, 0x0f, 0x10, 0x7f, 0x80, 0xab, 0xcd,
                                   0xef, 0xf0, 0xfe, 0xff, 0x12, 0x34, 0x56, 0x9a};
    char text[34];
    // The digits fill text[0] to text[31] and the zero goes to text[32], so a changed mark at 33
    // shows a write one byte too far.
    text[33] = '#';
    md5_hex(raw, text);
    // 0x0f must give "0f": a dropped leading zero or swapped halves would change the string.
    EXPECT_STREQ(text, "00010f107f80abcdeff0feff1234569a");
    EXPECT_EQ(text[33], '#');
}

TEST(Digest, FileAndMemoryAgree)
{
    updtest::TempDir dir;
    // Sizes around the 4096-byte read block.
    for (size_t size : {1u, 4095u, 4096u, 4097u, 8192u, 100000u}) {
        const std::string data = updtest::random_bytes(size, static_cast<unsigned>(size));
        const std::string path = dir.file("f" + std::to_string(size));
        updtest::write_file(path, data);
        char from_file[33] = "untouched";
        char from_memory[33];
        ASSERT_EQ(VerDoMd5File(path.c_str(), from_file), 1) << size;
        do_md5_string(data.data(), static_cast<uint32_t>(data.size()), from_memory);
        EXPECT_STREQ(from_file, from_memory) << size;
        // The two library results could agree and both be wrong, hence the comparison with a
        // digest worked out elsewhere.
        EXPECT_EQ(std::string(from_file), updtest::md5_hex(data)) << size;
    }
}

TEST(Digest, FilesWithoutDigestLeaveTheBufferAlone)
{
    updtest::TempDir dir;
    updtest::write_file(dir.file("empty"), "");
    ASSERT_EQ(mkdir(dir.file("subdir").c_str(), 0755), 0);
    // A pipe without a writer would block an open for reading for ever.
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    // An empty file counts as having no digest here, although do_md5_string gives d41d8cd9... for
    // empty data.
    for (const std::string &path : {dir.file("empty"), dir.file("missing"), dir.file("subdir"), dir.file("pipe")}) {
        // Set afresh for each path, so a write in one case cannot carry over into the next.
        char text[33] = "untouched";
        EXPECT_EQ(VerDoMd5File(path.c_str(), text), 0) << path;
        EXPECT_STREQ(text, "untouched") << path;
    }
    char text[33] = "untouched";
    EXPECT_EQ(VerDoMd5File(nullptr, text), 0);
    EXPECT_STREQ(text, "untouched");
}

}  // namespace
