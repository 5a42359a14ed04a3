// The signed release of a publication: the release document that names the
// index and every file to install, and its minisign signature.
#ifndef UPDCTL_RELEASE_SIGNING_H
#define UPDCTL_RELEASE_SIGNING_H

#include <cstdint>
#include <string>
#include <vector>

#include "publish_steps.h"
#include "secret_key.h"
#include "update/release_doc.h"

namespace updctl {

// How long a release stays valid unless --expires says otherwise.
constexpr int64_t kDefaultValidity = 30 * 86400;
// The longest validity --expires takes (about ten years).
constexpr int64_t kMaxValidity = 3660LL * 86400;

// "30d", "12h", "90m" or "3600s": a decimal count of 1 to kMaxValidity
// seconds and its unit, nothing else.
bool parse_duration(const std::string &text, int64_t &seconds, std::string &error);

// The serial of the release at `path` plus one, or 1 when there is none.
// A file there that cannot be read as a release is refused (the serial
// would start again and clients would refuse every later publication).
bool next_serial(const std::string &path, uint32_t &serial, std::string &error);

// The release of a publication made at `now`: the size and SHA-256 of the
// exact index bytes, and one file for every '+' line (every file of
// `files`) with its permission bits, size and SHA-256. Each source file is
// read again; it must still have the MD5 and size its index line gives.
bool build_release(uint32_t serial, int64_t now, int64_t validity, const std::string &index_text,
                   const std::vector<PublishedFile> &files, upd::Release &release, std::string &error);

// The .minisig text of `document` signed by `key` at `now`: prehashed
// (minisign's default), trusted comment
// "timestamp:NOW\tfile:versions.release\thashed". Checked against the
// key's public half before it is answered.
bool sign_release(const std::string &document, const SecretKey &key, int64_t now, std::string &signature,
                  std::string &error);

}  // namespace updctl

#endif
