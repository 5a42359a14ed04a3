// MD5 through libcrypto's EVP interface, gzip through zlib's deflate.
#include "payload.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <upd/update.h>
#include <zlib.h>

namespace updctl {

namespace {

// Size of each read and of the output buffer; it must stay within zlib's uInt, to which the
// lengths are cast.
constexpr size_t kBlock = 64 * 1024;

// A failure in any step is kept in m_ok, so callers can feed data without checking and learn of it
// from finish().
class Md5 {
public:
    Md5() : m_ctx(EVP_MD_CTX_new()) { m_ok = m_ctx && EVP_DigestInit_ex(m_ctx, EVP_md5(), nullptr) == 1; }
    ~Md5() { EVP_MD_CTX_free(m_ctx); }
    Md5(const Md5 &) = delete;
    Md5 &operator=(const Md5 &) = delete;
    void update(const void *data, size_t length)
    {
        if (m_ok) m_ok = EVP_DigestUpdate(m_ctx, data, length) == 1;
    }
    bool finish(std::string &hex)
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // The length must be 16 because `text` has room for just 16 * 2 hex digits and the final
        // NUL. `hex` is left alone on failure.
        if (!m_ok || EVP_DigestFinal_ex(m_ctx, digest, &length) != 1 || length != 16) return false;
        char text[33];
        md5_hex(digest, text);
        hex = text;
        return true;
    }

private:
    EVP_MD_CTX *m_ctx;
    bool m_ok = false;
};

class InputFile {
public:
    explicit InputFile(const std::string &path) : m_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~InputFile()
    {
        if (m_fd >= 0) close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    bool ok() const { return m_fd >= 0; }
    ssize_t read(void *buffer, size_t length)
    {
        for (;;) {
            const ssize_t n = ::read(m_fd, buffer, length);
            // A read interrupted by a signal is tried again; 0 means end of file, and a negative
            // answer leaves errno for the caller's message.
            if (n >= 0 || errno != EINTR) return n;
        }
    }

private:
    int m_fd;
};

}  // namespace

bool md5_file(const std::string &path, std::string &digest, uint64_t &size, std::string &error)
{
    InputFile in(path);
    if (!in.ok()) {
        error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    Md5 md5;
    std::vector<unsigned char> buffer(kBlock);
    // Counts the bytes that were really read and hashed, so size and digest describe the same
    // content even if the file grows meanwhile.
    size = 0;
    for (;;) {
        const ssize_t n = in.read(buffer.data(), buffer.size());
        if (n < 0) {
            error = "cannot read " + path + ": " + strerror(errno);
            return false;
        }
        if (n == 0) break;
        md5.update(buffer.data(), static_cast<size_t>(n));
        size += static_cast<uint64_t>(n);
    }
    if (!md5.finish(digest)) {
        error = "libcrypto cannot compute MD5";
        return false;
    }
    return true;
}

bool write_payload(const std::string &source, const std::string &target, AtomicFile &out, std::string &digest,
                   uint64_t &size, std::string &error)
{
    // The source is opened first, so an unreadable one fails before `out` is touched.
    InputFile in(source);
    if (!in.ok()) {
        error = "cannot open " + source + ": " + strerror(errno);
        return false;
    }
    if (!out.open(target, error)) return false;

    z_stream stream;
    // Null zalloc, zfree and opaque make zlib use its default allocator.
    memset(&stream, 0, sizeof stream);
    // windowBits 15 + 16: gzip wrapping; zlib's default header has no name
    // and the modification time 0.
    if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        error = "zlib cannot start compressing";
        return false;
    }
    // Frees the deflate state on every return below; it is created only now because deflateInit2
    // has to succeed first.
    std::unique_ptr<z_stream, int (*)(z_stream *)> guard(&stream, deflateEnd);

    Md5 md5;
    std::vector<unsigned char> input(kBlock), output(kBlock);
    size = 0;
    bool at_end = false;
    // The read that answers 0 still runs the body once, with no input and Z_FINISH, which writes
    // out what deflate holds back and the gzip trailer. An empty source thus also gives a complete
    // gzip stream.
    while (!at_end) {
        const ssize_t n = in.read(input.data(), input.size());
        if (n < 0) {
            error = "cannot read " + source + ": " + strerror(errno);
            return false;
        }
        at_end = n == 0;
        md5.update(input.data(), static_cast<size_t>(n));
        size += static_cast<uint64_t>(n);
        stream.next_in = input.data();
        stream.avail_in = static_cast<uInt>(n);
        int rc;
        // A full output buffer may mean that more is waiting, so deflate runs again until it
        // leaves room; only then is all the input consumed and the buffer free for the next read.
        // If a call produces 100 bytes, avail_out is 65436, 100 bytes are written and the loop
        // ends.
        do {
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            rc = deflate(&stream, at_end ? Z_FINISH : Z_NO_FLUSH);
            // Z_BUF_ERROR is not a failure here: it only says that no progress was possible, as
            // when the previous call had exactly filled the buffer.
            if (rc == Z_STREAM_ERROR) {
                error = "zlib failed while compressing " + source;
                return false;
            }
            if (!out.write(output.data(), output.size() - stream.avail_out, error)) return false;
        } while (stream.avail_out == 0);
        if (at_end && rc != Z_STREAM_END) {
            error = "zlib did not finish the stream of " + source;
            return false;
        }
    }
    if (!md5.finish(digest)) {
        error = "libcrypto cannot compute MD5";
        return false;
    }
    // Reached only once the stream is complete and its digest known; the earlier returns leave
    // `out` unfinished.
    return out.finish(error);
}

}  // namespace updctl
