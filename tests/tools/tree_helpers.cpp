// Reading trees and gzip data for the updctl tests.
#include "tree_helpers.h"

#include <dirent.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <zlib.h>

#include "support/servers.h"

namespace tooltest {

namespace {

// Recurses into subdirectories, adding to the one `tree`. `prefix` is empty at the root and
// otherwise ends in '/', so "bin/" and "tool" give the key "bin/tool".
void walk(const std::string &dir, const std::string &prefix, std::map<std::string, std::string> &tree)
{
    DIR *d = opendir(dir.c_str());
    if (!d) throw std::runtime_error("cannot open directory " + dir);
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat info;
        // lstat, not stat, so a link is recorded as a link and never followed, even to a
        // directory. An entry that cannot be examined is left out.
        if (lstat(path.c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode))
            walk(path, prefix + name + "/", tree);
        else if (S_ISREG(info.st_mode))
            tree[prefix + name] = updtest::read_file(path);
        else if (S_ISLNK(info.st_mode))
            tree[prefix + name] = "<link>";
        else
            tree[prefix + name] = "<other>";
    }
    closedir(d);
}

}  // namespace

std::map<std::string, std::string> read_tree(const std::string &root)
{
    std::map<std::string, std::string> tree;
    walk(root, "", tree);
    return tree;
}

std::string tree_listing(const std::map<std::string, std::string> &tree)
{
    std::string text;
    // The size is that of the stored value, so a symbolic link shows as 6 bytes, the length of
    // "<link>".
    for (const auto &entry : tree) text += entry.first + " (" + std::to_string(entry.second.size()) + " bytes)\n";
    return text;
}

std::string gunzip(const std::string &data)
{
    z_stream z{};
    // 15 is the largest window, and adding 16 accepts the gzip wrapper only: zlib or raw deflate
    // data counts as damaged.
    if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2 failed");
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buffer[65536];
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef *>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        // Input that is empty or cut short ends here too: with nothing left to read, inflate
        // answers Z_BUF_ERROR, so the loop cannot spin.
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&z);
            throw std::runtime_error("damaged gzip data");
        }
        // avail_out is the room left over: 65000 left of 65536 means 536 new bytes.
        out.append(buffer, sizeof buffer - z.avail_out);
    } while (rc != Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

int count_lines_with(const std::string &log, const std::string &needle)
{
    std::istringstream in(log);
    std::string line;
    int count = 0;
    // A line counts once however often it holds `needle`.
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos) ++count;
    return count;
}

}  // namespace tooltest
