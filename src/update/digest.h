// The MD5 reader that the digest functions and the run share, with the
// SHA-256 that signed releases name.  Internal.
#ifndef UPD_UPDATE_DIGEST_H
#define UPD_UPDATE_DIGEST_H

#include <stdint.h>

namespace upd {

// Feeds the open file behind handle, from where it stands, to an MD5
// computation in blocks of 4096 bytes until most bytes are read or the file
// ends, and writes the digest as md5_hex does; *hashed is the number of
// bytes it covers.  False when a read fails (a digest of part of the data
// would name the wrong contents) or the digest cannot be computed.
bool md5_of_handle(int handle, uint64_t most, char text[33], uint64_t *hashed);

// As md5_of_handle, and in the same pass over the data the SHA-256 of the
// same bytes into sha256 (32 bytes) when it is not null: a file read twice
// could change between the readings.
bool digests_of_handle(int handle, uint64_t most, char text[33], unsigned char *sha256, uint64_t *hashed);

}  // namespace upd

#endif
