// Digests, gzip and deterministic data, computed independently of the library.
#include "support/servers.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdexcept>
#include <vector>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

namespace updtest {

// Makes test data and the values to compare it with: MD5 digests, base64, gzip streams, sparse
// files and seeded pseudo-random bytes. OpenSSL and zlib do the digests and encodings, and files
// are handled through plain descriptors. The functions share no state and can be called in any
// order. Failures surface in two ways: md5_of_file and unbase64 return a string that is not the
// wanted result, while md5_hex, make_sparse_file and gzip_bytes throw.
std::string md5_hex(const std::string &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr)) throw std::runtime_error("MD5 failed");
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// The 64-bit forms of open, ftruncate and pwrite: these helpers make and
// read files past 2 GiB in the 32-bit build too.
std::string md5_of_file(const std::string &path)
{
    const int fd = open64(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The message takes the place of the digest. It can never equal 32 hex digits, so a comparison
    // fails and shows the path.
    if (fd < 0) return "cannot open " + path;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    // One 1 MiB block is reused, so a file past 2 GiB is never held in memory.
    std::vector<char> block(1 << 20);
    ssize_t got;
    // Stops at 0 for the end of the file or -1 for an error; got keeps that value until the
    // descriptor and context are released.
    while ((got = read(fd, block.data(), block.size())) > 0)
        EVP_DigestUpdate(context, block.data(), static_cast<size_t>(got));
    close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    if (got < 0) return "cannot read " + path;
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

// Sets the length first and then writes each mark at its offset, so the ranges between marks read
// as zeros. Where marks overlap, the later one wins, and a mark that reaches past size makes the
// file longer.
void make_sparse_file(const std::string &path, uint64_t size,
                      const std::vector<std::pair<uint64_t, std::string>> &marks)
{
    const int fd = open64(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(path + ": " + strerror(errno));
    bool written = ftruncate64(fd, static_cast<off64_t>(size)) == 0;
    for (const auto &mark : marks) {
        if (!written) break;
        written = pwrite64(fd, mark.second.data(), mark.second.size(), static_cast<off64_t>(mark.first)) ==
                  static_cast<ssize_t>(mark.second.size());
    }
    // Saved before close, which may set errno itself; an earlier error takes precedence over one
    // from close.
    const std::string error = written ? "" : strerror(errno);
    if (close(fd) != 0 && written) throw std::runtime_error(path + ": " + strerror(errno));
    if (!written) throw std::runtime_error(path + ": " + error);
}

std::string base64(const std::string &bytes)
{
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // appends: 4 bytes need 4 * 2 + 1 = 9, and the resize cuts that to 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                                  reinterpret_cast<const unsigned char *>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string unbase64(const std::string &text)
{
    std::string out(3 * (text.size() / 4) + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                                  reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return "";
    size_t size = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    if (!text.empty() && text.back() == '=') --size;
    // The second padding character takes off another byte: "QQ==" decodes to 3 bytes, and the two
    // steps leave 1, the letter A.
    if (text.size() > 1 && text[text.size() - 2] == '=') --size;
    out.resize(size);
    return out;
}

std::string gzip_bytes(const std::string &data)
{
    z_stream zs{};
    // windowBits 15 + 16 selects the gzip wrapper.
    if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out;
    // Asked after deflateInit2 because the bound depends on the stream's settings. A buffer this
    // large lets one deflate call with Z_FINISH complete.
    out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef *>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    size_t produced = out.size() - zs.avail_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    out.resize(produced);
    return out;
}

std::string random_bytes(size_t n, unsigned seed)
{
    // xorshift32: the same seed gives the same bytes on every build.
    uint32_t x = seed * 2654435761u + 0x9e3779b9u;
    // Xorshift turns zero into zero, so that state would yield nothing but zero bytes.
    if (x == 0) x = 1;
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

}  // namespace updtest
