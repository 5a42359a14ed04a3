// updctl publish: turns a source tree into the server layout the update
// engine reads: OUT/versions.dat and one gzip payload per file under OUT/kiv/.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "exit_status.h"
#include "index_file.h"
#include "options.h"
#include "publish_steps.h"
#include "source_tree.h"
#include "text.h"

namespace updctl {

namespace {

const char kUsage[] =
    "Usage: updctl publish SRC_DIR OUT_DIR [--previous OLD_INDEX]\n"
    "\n"
    "Writes the update tree for the regular files under SRC_DIR into OUT_DIR:\n"
    "OUT_DIR/versions.dat (one '+' line per file: action, MD5, name, size) and\n"
    "OUT_DIR/kiv/NAME.gzip (each file compressed). Serve OUT_DIR over HTTP and point\n"
    "'updctl update --remote' at it.\n"
    "\n"
    "When OUT_DIR already holds an index, or OLD_INDEX is given, files that are gone\n"
    "get '-' lines (clients remove them) and unchanged files are not compressed again.\n"
    "New payloads and the index are written in full under temporary names first and\n"
    "renamed into place only then, the index last, so a server never serves a\n"
    "half-written file, and a publication that fails leaves the earlier one whole.\n"
    "The output depends on the input alone: publishing the same tree twice gives the\n"
    "same bytes.\n"
    "\n"
    "Refused (nothing is written): names with white space, control characters, a\n"
    "backslash, '%', '?' or '#', longer than 256 bytes, with a last component longer\n"
    "than 248 bytes (a client stages NAME.updpnd), ending in .kivpnd, a top-level\n"
    "versions.dat or .updwork (file or directory), a file X beside a directory\n"
    "X.gzip, empty files (a client cannot verify them) and files of 4 GiB or more.\n"
    "Symbolic links and special files are skipped with a warning.\n"
    "\n"
    "Options:\n"
    "  --previous OLD_INDEX   the index published before (default: OUT_DIR/versions.dat)\n"
    "  -h, --help             show this text\n"
    "\n"
    "Exit status: 0 published, 2 refused or failed, 64 usage error.\n";

int fail(const std::string &message)
{
    std::fprintf(stderr, "updctl publish: %s\n", message.c_str());
    return kExitFailure;
}

// SRC_DIR and OUT_DIR as given, without trailing '/'s, and OUT_DIR's
// identity when it exists (the scan skips it when it lies inside SRC_DIR).
struct PublishDirs {
    std::string src;
    std::string out;
    dev_t out_dev = 0;
    ino_t out_ino = 0;
};

// SRC_DIR must be a directory; OUT_DIR, when it exists, another one.
bool check_directories(PublishDirs &dirs, std::string &error)
{
    while (dirs.src.size() > 1 && dirs.src.back() == '/') dirs.src.pop_back();
    while (dirs.out.size() > 1 && dirs.out.back() == '/') dirs.out.pop_back();
    struct stat src_info, out_info;
    if (stat(dirs.src.c_str(), &src_info) != 0 || !S_ISDIR(src_info.st_mode)) {
        error = visible(dirs.src) + " is not a directory";
        return false;
    }
    if (stat(dirs.out.c_str(), &out_info) != 0) return true;
    if (!S_ISDIR(out_info.st_mode)) {
        error = visible(dirs.out) + " is not a directory";
        return false;
    }
    if (out_info.st_dev == src_info.st_dev && out_info.st_ino == src_info.st_ino) {
        error = "OUT_DIR must not be SRC_DIR";
        return false;
    }
    dirs.out_dev = out_info.st_dev;
    dirs.out_ino = out_info.st_ino;
    return true;
}

}  // namespace

int publish_command(int argc, char **argv)
{
    ParsedArgs args;
    std::string error;
    if (!parse_args(argc, argv, {{"previous", true, false}}, args, error)) return usage_error("publish", error);
    if (args.help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (args.positional.size() != 2) return usage_error("publish", "expected SRC_DIR and OUT_DIR");
    PublishDirs dirs;
    dirs.src = args.positional[0];
    dirs.out = args.positional[1];
    if (!check_directories(dirs, error)) return fail(error);
    const std::string &out = dirs.out;

    // Every check that can refuse the tree runs before anything is written.
    // Then the new payloads and the index are written in full under
    // temporary names, and renamed into place only when all are complete,
    // the index last: a refused or failed publication leaves what a server
    // serves as it was, and no index ever names a payload it does not match.
    const TreeScan scan = scan_tree(dirs.src, dirs.out_dev, dirs.out_ino);
    if (!check_tree(dirs.src, scan)) return fail("nothing was written");
    const std::string index_path = out + "/versions.dat";
    EarlierIndexes earlier;
    if (!read_earlier_indexes(index_path, args.has("previous"), args.value("previous"), earlier, error))
        return fail(error);
    std::vector<PublishedFile> files;
    if (!take_digests(scan.files, files, error)) return fail(error);

    PayloadCounts counts;
    StagedPublication staged;
    std::vector<std::string> gone;
    const std::vector<IndexLine> lines = new_index_lines(files, earlier.previous, gone);
    if (!stage_payloads(out, files, earlier.current, staged, counts, error) ||
        !stage_index(index_path, lines, staged, error))
        return fail(error + "; the earlier publication is unchanged");
    if (!install_publication(staged, error)) return fail(error);
    remove_unlisted_payloads(out, files, earlier.current);

    print_report(out, files, earlier.previous, gone, counts);
    return kExitOk;
}

}  // namespace updctl
