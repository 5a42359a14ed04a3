/*
 * Runs shell commands for the signing tests and returns their output and exit status.
 */
#include "minisign_tool.h"

#include <sys/wait.h>

#include <cstdio>

namespace tooltest {

const char kMinisign[] = "/usr/bin/minisign";

ShellResult shell(const std::string &command)
{
    ShellResult r;
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
    const int raw = pclose(p);
    // A command killed by a signal has no exit code and reports -1, as a failed popen does.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

std::string sh_quoted(const std::string &text)
{
    return "'" + text + "'";
}

}  // namespace tooltest
