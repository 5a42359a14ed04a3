// Recursive walk of a source tree with opendir/readdir and lstat.
#include "source_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "text.h"

namespace updctl {

namespace {

void walk(const std::string &dir_path, const std::string &prefix, dev_t skip_dev, ino_t skip_ino, TreeScan &scan)
{
    DIR *dir = opendir(dir_path.c_str());
    if (!dir) {
        scan.errors.push_back("cannot read the directory " + visible(dir_path) + ": " + strerror(errno));
        return;
    }
    std::vector<std::string> names;
    // readdir answers null at the end and on a failure alike: only errno
    // tells them apart.  A listing cut short would publish '-' lines for
    // the files it missed.
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(dir);
        if (!entry) {
            if (errno != 0)
                scan.errors.push_back("cannot read the directory " + visible(dir_path) + ": " + strerror(errno));
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());

    for (const std::string &name : names) {
        const std::string path = dir_path + "/" + name;
        const std::string rel = prefix + name;
        struct stat info;
        if (lstat(path.c_str(), &info) != 0) {
            scan.errors.push_back("cannot examine " + visible(path) + ": " + strerror(errno));
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            scan.warnings.push_back("skipping the symbolic link " + visible(rel) + " (links are not published)");
        } else if (S_ISDIR(info.st_mode)) {
            if (info.st_dev == skip_dev && info.st_ino == skip_ino) {
                scan.warnings.push_back("skipping " + visible(rel) + " (the output directory)");
                continue;
            }
            walk(path, rel + "/", skip_dev, skip_ino, scan);
        } else if (S_ISREG(info.st_mode)) {
            SourceFile file;
            file.name = rel;
            file.path = path;
            file.size = static_cast<uint64_t>(info.st_size);
            scan.files.push_back(file);
        } else {
            scan.warnings.push_back("skipping " + visible(rel) + " (not a regular file)");
        }
    }
}

}  // namespace

TreeScan scan_tree(const std::string &root, dev_t skip_dev, ino_t skip_ino)
{
    TreeScan scan;
    walk(root, "", skip_dev, skip_ino, scan);
    // Directory-by-directory order is not byte order ("a/b" < "a.txt" would
    // not hold); the index is sorted by the whole name.
    std::sort(scan.files.begin(), scan.files.end(),
              [](const SourceFile &a, const SourceFile &b) { return a.name < b.name; });
    return scan;
}

}  // namespace updctl
