// Passwords kept off the command line: read from a file that others cannot
// read, or from the environment.
#ifndef UPDCTL_SECRET_FILE_H
#define UPDCTL_SECRET_FILE_H

#include <cstddef>
#include <string>

namespace updctl {

constexpr size_t kMaxSecretBytes = 4096;

// The password in FILE: its first line without the line end.  Refused (false
// with a reason naming FILE): not a regular file (after symbolic links),
// readable or writable by others (mode & 007), larger than kMaxSecretBytes,
// a NUL byte, or empty.
bool read_password_file(const std::string &path, std::string &password, std::string &error);

// Whether a file of that mode may hold a secret (nothing for others).
bool mode_keeps_secret(unsigned mode);

// "0644" for a mode, in messages.
std::string octal_mode(unsigned mode);

}  // namespace updctl

#endif
