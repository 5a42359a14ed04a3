// Digests and gzip payloads of published files.
#ifndef UPDCTL_PAYLOAD_H
#define UPDCTL_PAYLOAD_H

#include <cstdint>
#include <string>

#include "atomic_file.h"

namespace updctl {

// MD5 of the file as 32 lowercase hex digits, and the bytes read.
bool md5_file(const std::string &path, std::string &digest, uint64_t &size, std::string &error);

// Writes the gzip form of `source` into `out`, opened for `target`, and
// finishes it; installing it is left to the caller. The output depends on
// the content alone: the gzip header carries no name and the time 0, so the
// same file always gives the same bytes. Answers the MD5 and size of what
// was compressed, so the caller can tell whether the file changed since its
// digest was taken.
bool write_payload(const std::string &source, const std::string &target, AtomicFile &out, std::string &digest,
                   uint64_t &size, std::string &error);

}  // namespace updctl

#endif
