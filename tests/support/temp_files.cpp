// Temporary directories and small file helpers.
#include "support/servers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace updtest {
namespace {

void remove_tree(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);  // a test may have made it unreadable
        if (DIR *d = opendir(path.c_str())) {
            while (struct dirent *e = readdir(d)) {
                if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
                remove_tree(path + "/" + e->d_name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

void make_parents(const std::string &path)
{
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string dir = path.substr(0, pos);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create directory " + dir + ": " + strerror(errno));
    }
}

}  // namespace

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/updtest.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp " + tmpl + ": " + strerror(errno));
    path_ = buf.data();
    // Peers that drop privileges (nginx workers, squid) must be able to enter it.
    chmod(path_.c_str(), 0755);
}

TempDir::~TempDir()
{
    remove_tree(path_);
}

const std::string &TempDir::path() const
{
    return path_;
}

std::string TempDir::file(const std::string &rel) const
{
    return path_ + "/" + rel;
}

void write_file(const std::string &path, const std::string &data)
{
    make_parents(path);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + strerror(errno));
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = errno;
            close(fd);
            throw std::runtime_error("cannot write " + path + ": " + strerror(err));
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) throw std::runtime_error("cannot close " + path + ": " + strerror(errno));
}

std::string read_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            throw std::runtime_error("cannot read " + path + ": " + strerror(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

std::string read_or_empty(const std::string &path)
{
    try {
        return read_file(path);
    } catch (const std::exception &) {
        return "";
    }
}

std::string wait_for_text(const std::string &path, const std::string &needle, int timeout_ms)
{
    for (int waited = 0;; waited += 10) {
        const std::string text = read_or_empty(path);
        if (text.find(needle) != std::string::npos || waited >= timeout_ms) return text;
        usleep(10000);
    }
}

bool path_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace updtest
