// Shared helpers of the portability-layer tests: a fresh temporary directory
// per test, small file helpers, and running checks in a forked child (for
// tests that change identity, the working directory or the file creation
// mask without touching the test process).
#ifndef UPD_TESTS_PLATFORM_FIXTURE_H
#define UPD_TESTS_PLATFORM_FIXTURE_H

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace upd_test {

class TempDir {
public:
    TempDir()
    {
        const char *base = getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/upd-platform-XXXXXX";
        char buf[4096];
        snprintf(buf, sizeof buf, "%s", templ.c_str());
        if (mkdtemp(buf)) path_ = buf;
    }
    ~TempDir()
    {
        if (!path_.empty()) nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    // The path of a name inside the directory.
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    static int remove_entry(const char *p, const struct stat *, int, struct FTW *)
    {
        // Restore write permission on directories made read-only by a test.
        chmod(p, 0700);
        return remove(p);
    }
    std::string path_;
};

// Writes a file with exactly the given permission bits.
inline bool write_file(const std::string &path, const std::string &content, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) return false;
    // The exact mode, whatever the creation mask.
    bool ok = fchmod(fd, mode) == 0;
    ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) && ok;
    return close(fd) == 0 && ok;
}

inline std::string read_file(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<missing>";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

inline mode_t mode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Runs body in a forked child and answers its exit status (0 when every
// check in the child held; otherwise the line of the first failed check).
inline int in_child(const std::function<int()> &body)
{
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(body());
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (!WIFEXITED(status)) return -2;
    return WEXITSTATUS(status);
}

// For use inside an in_child body: reports the failed condition on stderr
// and ends the body with the line number as exit status.
#define CHILD_CHECK(cond)                                                                                              \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "%s:%d: child check failed: %s\n", __FILE__, __LINE__, #cond);                             \
            return __LINE__ % 250 + 1;                                                                                 \
        }                                                                                                              \
    } while (0)

}  // namespace upd_test

#endif
