// Reading the trusted public keys and handing them to the session.
#include "trusted_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "auth/minisign_format.h"

namespace updctl {

bool read_bounded_file(const std::string &path, size_t max_bytes, std::string &content, std::string &error)
{
    content.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        error = path + " is not a regular file";
        return false;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
        if (content.size() > max_bytes) {
            close(fd);
            error = path + " is larger than " + std::to_string(max_bytes) + " bytes";
            return false;
        }
    }
    close(fd);
    return true;
}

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
