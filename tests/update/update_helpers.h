// Helpers for the update tests: a published tree for nginx to serve, a host
// session, and views of a local directory.
#ifndef UPD_TESTS_UPDATE_UPDATE_HELPERS_H
#define UPD_TESTS_UPDATE_UPDATE_HELPERS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/servers.h"
#include "upd/upd.h"

namespace updtest {

// versions.dat and kiv/NAME.gzip under a directory that nginx serves.
class PublishedTree {
public:
    explicit PublishedTree(const std::string &root) : root_(root) {}

    // An index line with the right digest and size, and its gzip payload.
    void add(const std::string &name, const std::string &content, char action = '+')
    {
        line(std::string(1, action) + " " + md5_hex(content) + " " + name + " " + std::to_string(content.size()));
        if (action != '-') payload(name, gzip_bytes(content));
    }
    void line(const std::string &text) { index_ += text + "\n"; }
    void payload(const std::string &name, const std::string &bytes)
    {
        write_file(root_ + "/kiv/" + name + ".gzip", bytes);
    }
    void publish() const { write_file(root_ + "/versions.dat", index_); }
    void publish_raw(const std::string &index) const { write_file(root_ + "/versions.dat", index); }
    void clear() { index_.clear(); }

private:
    std::string root_;
    std::string index_;
};

// One session with one location "app" for a local directory.
class Host {
public:
    Host(const std::string &remote_base, const std::string &local_dir) : s(UpdInit())
    {
        UpdSet(s, UPD_OPT_REMOTE_BASE, remote_base.c_str());
        UpdSet(s, UPD_OPT_LOCAL_DIR, (local_dir + "/").c_str());
        UpdSet(s, UPD_OPT_LOCATION, "app");
    }
    ~Host() { UpdUninit(s); }
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    VerLocation *location() const { return s->locations; }

    // The names that the last check listed, each prefixed with its action.
    std::vector<std::string> listed() const
    {
        std::vector<std::string> names;
        for (const VerFileEntry *e = location()->files; e; e = e->next) {
            names.push_back(std::string(1, e->action) + e->name);
        }
        return names;
    }

    UpdSession *s;
};

// Every entry below dir that is not a directory, as sorted relative paths.
inline std::vector<std::string> files_under(const std::string &dir)
{
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_directory() || it->is_symlink()) {
            files.push_back(std::filesystem::relative(it->path(), dir).string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// True when any file below dir ends with one of the engine's work suffixes.
inline std::vector<std::string> work_files_under(const std::string &dir)
{
    std::vector<std::string> found;
    for (const std::string &f : files_under(dir)) {
        for (const char *suffix : {".gzip", ".updpnd", ".upddel", "versions.dat"}) {
            const std::string s(suffix);
            if (f.size() >= s.size() && f.compare(f.size() - s.size(), s.size(), s) == 0) {
                found.push_back(f);
            }
        }
    }
    return found;
}

}  // namespace updtest

#endif
