// Passwords kept off the command line.
#include "secret_file.h"

namespace updctl {

bool read_password_file(const std::string &path, std::string &, std::string &error)
{
    error = path + ": not read";
    return false;
}

bool mode_keeps_secret(unsigned mode)
{
    return (mode & 07) == 0;
}

}  // namespace updctl
