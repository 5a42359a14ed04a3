// Child-process runner of the impacket NTLM oracle.
#include "ntlm_oracle.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ntlmoracle {

namespace {

// Runs a Python script as a child process and exchanges a batch of lines with it over three pipes.
// ask() joins the requests into one input, forks, then sends and collects in a single poll loop
// until both output pipes end. Only after reaping the child does it judge the run: the exit status
// must be zero, and split_lines must yield as many lines as there were requests. hex and widened
// are separate byte-string helpers.
const char kPython[] = "/usr/bin/python3";

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // An empty line in the middle is kept and a final newline adds nothing: "a\n\nb\n" gives
        // "a", "" and "b", so an empty answer still counts as one.
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

std::string hex(const void *data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    if (size == 0) return "-";
    // Unsigned, because a negative char would index outside digits; 0xA7 gives "a7".
    const unsigned char *p = static_cast<const unsigned char *>(data);
    std::string out;
    for (size_t i = 0; i < size; i++) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

std::string hex(const std::string &bytes)
{
    return hex(bytes.data(), bytes.size());
}

std::vector<std::string> ask(const std::vector<std::string> &requests, std::string *error)
{
    const std::string script = std::string(UPD_SOURCE_DIR) + "/tests/auth/ntlm_oracle.py";
    std::string input;
    for (const std::string &r : requests) input += r + "\n";

    int in[2], out[2], err[2];
    // dup2 clears the close-on-exec flag on its copies, so the child keeps just descriptors 0, 1
    // and 2. If it inherited the write end of its own input, it would never see that input end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return {};
    }
    const pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("fork: ") + strerror(errno);
        return {};
    }
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        char *const argv[] = {const_cast<char *>(kPython), const_cast<char *>(script.c_str()), nullptr};
        execv(kPython, argv);
        // Reached only when execv fails; _exit skips the parent's exit handlers and buffered
        // output copied by fork.
        _exit(127);
    }
    // While the parent held these write ends, its reads would never report the end of the output.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A child that quits early then makes write fail instead of killing this process.
    void (*old_pipe)(int) = signal(SIGPIPE, SIG_IGN);

    std::string output, diagnostics;
    size_t sent = 0;
    int to_child = in[1];
    if (input.empty()) {
        close(to_child);
        to_child = -1;
    }
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        struct pollfd fds[3];
        int n = 0;
        int out_at = -1, err_at = -1, in_at = -1;
        if (out_open) {
            fds[n] = {out[0], POLLIN, 0};
            out_at = n++;
        }
        if (err_open) {
            fds[n] = {err[0], POLLIN, 0};
            err_at = n++;
        }
        if (to_child >= 0) {
            fds[n] = {to_child, POLLOUT, 0};
            in_at = n++;
        }
        if (poll(fds, static_cast<nfds_t>(n), 60000) <= 0) break;
        char buf[4096];
        // Any event leads to a read, since a hang-up may come without POLLIN; the read then
        // returns 0 and retires the pipe.
        if (out_at >= 0 && fds[out_at].revents) {
            const ssize_t got = read(out[0], buf, sizeof buf);
            if (got > 0)
                output.append(buf, static_cast<size_t>(got));
            else
                out_open = false;
        }
        if (err_at >= 0 && fds[err_at].revents) {
            const ssize_t got = read(err[0], buf, sizeof buf);
            if (got > 0)
                diagnostics.append(buf, static_cast<size_t>(got));
            else
                err_open = false;
        }
        if (in_at >= 0 && fds[in_at].revents) {
            const ssize_t put = write(to_child, input.data() + sent, input.size() - sent);
            if (put > 0) sent += static_cast<size_t>(put);
            // Closing after the last byte is what tells the child there are no more requests.
            if (put <= 0 || sent == input.size()) {
                close(to_child);
                to_child = -1;
            }
        }
    }
    if (to_child >= 0) close(to_child);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    signal(SIGPIPE, old_pipe);

    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "the impacket oracle (" + std::string(kPython) + " " + script + ") failed with status " +
                 std::to_string(status) + ": " + diagnostics;
        return {};
    }
    std::vector<std::string> lines = split_lines(output);
    // Answers are matched to requests by position alone, so a differing count makes them all
    // unusable.
    if (lines.size() != requests.size()) {
        *error = "the impacket oracle answered " + std::to_string(lines.size()) + " lines for " +
                 std::to_string(requests.size()) + " requests: " + diagnostics;
        return {};
    }
    error->clear();
    return lines;
}

std::string widened(const std::string &bytes)
{
    std::string out;
    for (char c : bytes) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

}  // namespace ntlmoracle
