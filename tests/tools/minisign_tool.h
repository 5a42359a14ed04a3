// The real minisign tool, which the signing tests run beside updctl.
#ifndef UPD_TESTS_TOOLS_MINISIGN_TOOL_H
#define UPD_TESTS_TOOLS_MINISIGN_TOOL_H

#include <string>

namespace tooltest {

// Debian's package minisign; the tests fail, saying so, when it is missing.
extern const char kMinisign[];

struct ShellResult {
    int status = -1;
    std::string output;  // standard output and error
};

// Runs `command` with /bin/sh, both outputs captured.
ShellResult shell(const std::string &command);

// The text in single quotes, for a shell command (temporary paths hold none).
std::string sh_quoted(const std::string &text);

}  // namespace tooltest

#endif
