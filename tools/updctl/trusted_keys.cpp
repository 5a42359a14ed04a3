// Reading the trusted public keys and handing them to the session.
#include "trusted_keys.h"

#include "auth/minisign_format.h"
#include "bounded_file.h"

namespace updctl {

bool read_trusted_keys(const std::vector<std::string> &paths, std::vector<TrustedKey> &keys, std::string &error)
{
    keys.clear();
    for (const std::string &path : paths) {
        TrustedKey key;
        key.path = path;
        std::string problem;
        if (path.empty() || !read_bounded_file(path, kMaxTrustedKeyBytes, key.text, problem)) {
            error = "--trusted-key: " + (path.empty() ? std::string("the file name is empty") : problem);
            return false;
        }
        // The library reads the same format; checking here refuses a wrong
        // file before any directory is created.
        upd::MinisignPublicKey parsed;
        if (!upd::parse_public_key(key.text.data(), key.text.size(), &parsed)) {
            error = "--trusted-key " + path + ": not a minisign public key file";
            return false;
        }
        keys.push_back(key);
    }
    return true;
}

bool give_trusted_keys(UpdSession *session, const std::vector<TrustedKey> &keys, std::string &error)
{
    uint32_t held = 0;
    for (const TrustedKey &key : keys) {
        UpdSet(session, UPD_OPT_TRUSTED_KEY, key.text.c_str());
        uint32_t now_held = 0;
        if (!UpdGet(session, UPD_OPT_TRUSTED_KEY, &now_held) || now_held != held + 1) {
            error = "--trusted-key " + key.path + ": the library cannot read this key";
            return false;
        }
        held = now_held;
    }
    return true;
}

}  // namespace updctl
