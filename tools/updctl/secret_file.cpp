// Passwords kept off the command line.
#include "secret_file.h"

#include <cstdio>

#include "bounded_file.h"

namespace updctl {

// Takes a password from the first line of a size-limited file and refuses it when the mode gives
// other users any access. Mode and content come from the same read_bounded_file call, and password
// is cleared first and filled last, so it is empty after each refusal.
bool mode_keeps_secret(unsigned mode)
{
    return (mode & 07) == 0;
}

std::string octal_mode(unsigned mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

bool read_password_file(const std::string &path, std::string &password, std::string &error)
{
    password.clear();
    std::string content;
    unsigned mode = 0;
    if (!read_bounded_file(path, kMaxSecretBytes, content, error, &mode)) return false;
    if (!mode_keeps_secret(mode)) {
        error = path + " can be read or written by other users (mode " + octal_mode(mode) +
                "); a password file must not be (chmod o-rwx " + path + ")";
        return false;
    }
    if (content.find('\0') != std::string::npos) {
        error = path + " holds a NUL byte; a password file holds the password on its first line";
        return false;
    }
    std::string::size_type end = content.find('\n');
    if (end == std::string::npos) end = content.size();
    // Both kinds of line end work: "abc\r\n" puts end at 4, then 3, which leaves "abc".
    if (end > 0 && content[end - 1] == '\r') --end;
    if (end == 0) {
        error = path + " holds no password on its first line";
        return false;
    }
    password = content.substr(0, end);
    return true;
}

}  // namespace updctl
