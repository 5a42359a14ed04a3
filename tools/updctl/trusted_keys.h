// --trusted-key FILE (update, loop): the minisign public keys whose
// signatures the session accepts, read from the files the user names.
#ifndef UPDCTL_TRUSTED_KEYS_H
#define UPDCTL_TRUSTED_KEYS_H

#include <cstddef>
#include <string>
#include <vector>

#include <upd/update.h>

namespace updctl {

// A public key file is two short lines; anything larger is not one.
constexpr size_t kMaxTrustedKeyBytes = 4096;

struct TrustedKey {
    std::string path;  // as given on the command line
    std::string text;  // the file's content
};

// Reads every file and checks that each holds a minisign public key, before
// anything else is touched; false with the reason naming the file.
bool read_trusted_keys(const std::vector<std::string> &paths, std::vector<TrustedKey> &keys, std::string &error);

// Hands each key to the session (UPD_OPT_TRUSTED_KEY) and checks that the
// library holds every one of them; false with the reason naming the first
// key it did not take.
bool give_trusted_keys(UpdSession *session, const std::vector<TrustedKey> &keys, std::string &error);

}  // namespace updctl

#endif
