// The MD5 reader that the digest functions and the run share, with the
// SHA-256 that signed releases name.  Internal.
#ifndef UPD_UPDATE_DIGEST_H
#define UPD_UPDATE_DIGEST_H

#include <stddef.h>
#include <stdint.h>

namespace upd {

// Bytes asked of each read while hashing: far fewer reads than 4096-byte
// ones, and a block that stays in the processor's cache between the copy
// from the page cache and the hashing (measured against 128 KiB, 256 KiB
// and 1 MiB on trees of 100 KiB files, it was the fastest).  One buffer of
// this size per hashing thread bounds the memory whatever the file's size.
const size_t kHashRead = 64 * 1024;

// The read buffer of one hashing thread, kept from file to file so that
// hashing many files asks the allocator for nothing after the first: files
// of up to 4096 bytes are read into the block itself, larger ones into
// kHashRead bytes taken from the heap once (never a large stack buffer).
class HashBlock {
public:
    HashBlock() = default;
    ~HashBlock();
    HashBlock(const HashBlock &) = delete;
    HashBlock &operator=(const HashBlock &) = delete;

    // A buffer for reads of want bytes: *size is its size, at least want
    // bytes or kHashRead, fewer only when memory runs short; never null.
    unsigned char *get(size_t want, size_t *size);

private:
    unsigned char *m_data = nullptr;
    size_t m_size = 0;
    unsigned char m_fallback[4096];
};

// Feeds the open file behind handle, from where it stands, to an MD5
// computation in large reads until most bytes are read or the file ends,
// and writes the digest as md5_hex does; *hashed is the number of bytes it
// covers.  False when a read fails (a digest of part of the data would name
// the wrong contents) or the digest cannot be computed.
bool md5_of_handle(int handle, uint64_t most, char text[33], uint64_t *hashed);

// As md5_of_handle, and in the same pass over the data the SHA-256 of the
// same bytes into sha256 (32 bytes) when it is not null: a file read twice
// could change between the readings.
bool digests_of_handle(int handle, uint64_t most, char text[33], unsigned char *sha256, uint64_t *hashed);

// VerDoMd5File's answer, with block as the read buffer: true and the digest
// in text for a regular file (a symbolic link is followed) of one byte or
// more that reads to its end; false for anything else, text untouched.  A
// stat, one open and one fstat, no seeks: a pipe or device under the name
// is refused by its type before it is opened, never opened or read.
bool md5_of_path(const char *path, char text[33], HashBlock *block);

// As md5_of_path for path taken from the directory open as dir (or from
// the working directory for AT_FDCWD): a check walks only the names below
// its local directory, not the directory's own path, for each file.
bool md5_of_path_at(int dir, const char *path, char text[33], HashBlock *block);

}  // namespace upd

#endif
