// updctl publish: turns a source tree into the server layout the update
// engine reads: OUT/versions.dat and one gzip payload per file under OUT/kiv/.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "atomic_file.h"
#include "commands.h"
#include "exit_status.h"
#include "index_file.h"
#include "options.h"
#include "payload.h"
#include "publish_names.h"
#include "session_setup.h"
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
    "Payloads are written first, the index last, each through a temporary file and a\n"
    "rename, so a server never serves a half-written file. The output depends on the\n"
    "input alone: publishing the same tree twice gives the same bytes.\n"
    "\n"
    "Refused (nothing is written): names with white space, control characters, a\n"
    "backslash, '%', '?' or '#', longer than 256 bytes, ending in .updpnd or\n"
    ".kivpnd, a top-level versions.dat, X.gzip beside X, empty files (a client cannot\n"
    "verify them) and files of 4 GiB or more. Symbolic links and special files are\n"
    "skipped with a warning.\n"
    "\n"
    "Options:\n"
    "  --previous OLD_INDEX   the index published before (default: OUT_DIR/versions.dat)\n"
    "  -h, --help             show this text\n"
    "\n"
    "Exit status: 0 published, 2 refused or failed, 64 usage error.\n";

constexpr uint64_t kMaxSize = 0xffffffffULL;

struct Published {
    SourceFile file;
    std::string digest;
    uint64_t size = 0;
};

bool is_regular(const std::string &path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_hex_digest(const std::string &text)
{
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

int fail(const std::string &message)
{
    std::fprintf(stderr, "updctl publish: %s\n", message.c_str());
    return kExitFailure;
}

// Every reason to refuse the tree, found before anything is written.
std::vector<std::string> refusals(const std::string &src, const std::vector<SourceFile> &files)
{
    std::vector<std::string> problems;
    std::vector<std::string> names;
    for (const SourceFile &file : files) {
        names.push_back(file.name);
        std::string problem = name_problem(file.name);
        if (problem.empty() && file.size == 0) problem = "the file is empty (a client cannot verify an empty file)";
        if (problem.empty() && file.size > kMaxSize)
            problem = "the file has " + std::to_string(file.size) + " bytes; an index describes at most 4294967295";
        if (!problem.empty()) problems.push_back(visible(src + "/" + file.name) + ": " + problem);
    }
    for (const std::string &problem : collision_problems(names)) problems.push_back(visible(src + "/" + problem));
    return problems;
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
    std::string src = args.positional[0];
    std::string out = args.positional[1];
    while (src.size() > 1 && src.back() == '/') src.pop_back();
    while (out.size() > 1 && out.back() == '/') out.pop_back();

    struct stat src_info, out_info;
    if (stat(src.c_str(), &src_info) != 0 || !S_ISDIR(src_info.st_mode))
        return fail(visible(src) + " is not a directory");
    const bool out_exists = stat(out.c_str(), &out_info) == 0;
    if (out_exists && !S_ISDIR(out_info.st_mode)) return fail(visible(out) + " is not a directory");
    if (out_exists && out_info.st_dev == src_info.st_dev && out_info.st_ino == src_info.st_ino)
        return fail("OUT_DIR must not be SRC_DIR");

    // 1. Look at everything first; refuse before writing anything.
    const TreeScan scan = scan_tree(src, out_exists ? out_info.st_dev : 0, out_exists ? out_info.st_ino : 0);
    for (const std::string &warning : scan.warnings)
        std::fprintf(stderr, "updctl publish: warning: %s\n", warning.c_str());
    if (!scan.errors.empty()) {
        for (const std::string &e : scan.errors) std::fprintf(stderr, "updctl publish: %s\n", e.c_str());
        return fail("nothing was written");
    }
    const std::vector<std::string> problems = refusals(src, scan.files);
    if (!problems.empty()) {
        for (const std::string &p : problems) std::fprintf(stderr, "updctl publish: refusing %s\n", p.c_str());
        return fail("nothing was written");
    }

    // 2. The indexes published before: the one in OUT_DIR says which
    // payloads there are current; the previous one (OUT_DIR's by default)
    // says which files are gone.
    const std::string index_path = out + "/versions.dat";
    std::map<std::string, IndexLine> current, previous;
    if (is_regular(index_path) && !read_index(index_path, current, error)) return fail(error);
    if (args.has("previous")) {
        if (!read_index(args.value("previous"), previous, error)) return fail(error);
    } else {
        previous = current;
    }

    // 3. Digests of every file.
    std::vector<Published> files;
    for (const SourceFile &file : scan.files) {
        Published p;
        p.file = file;
        if (!md5_file(file.path, p.digest, p.size, error)) return fail(error + "; nothing was written");
        if (p.size == 0 || p.size > kMaxSize)
            return fail(visible(file.path) + " changed while it was read; nothing was written");
        files.push_back(p);
    }

    // 4. Payloads of new and changed files.
    if (!make_directories(out + "/kiv")) return fail("cannot create " + visible(out) + "/kiv");
    std::set<std::string> present;
    int written = 0, reused = 0;
    for (const Published &p : files) {
        present.insert(p.file.name);
        const std::string payload = out + "/kiv/" + p.file.name + ".gzip";
        auto it = current.find(p.file.name);
        if (it != current.end() && it->second.action != '-' && it->second.digest == p.digest && is_regular(payload)) {
            ++reused;
            continue;
        }
        const std::string::size_type slash = payload.rfind('/');
        if (!make_directories(payload.substr(0, slash)))
            return fail("cannot create the directory of " + visible(payload));
        std::string digest;
        uint64_t size = 0;
        if (!write_payload(p.file.path, payload, digest, size, error)) return fail(error);
        if (digest != p.digest || size != p.size)
            return fail(visible(p.file.path) + " changed while it was published; the index was not written");
        ++written;
    }

    // 5. The index: '+' for every file, '-' for every file published before
    // and gone now (kept on later publications, so that clients which
    // skipped a version remove it too).
    std::vector<IndexLine> lines;
    for (const Published &p : files) {
        IndexLine line;
        line.action = '+';
        line.digest = p.digest;
        line.name = p.file.name;
        line.size = static_cast<uint32_t>(p.size);
        lines.push_back(line);
    }
    std::vector<std::string> gone;
    for (const auto &entry : previous) {
        const IndexLine &old = entry.second;
        if (present.count(old.name)) continue;
        if (!name_problem(old.name).empty()) {
            std::fprintf(stderr, "updctl publish: warning: dropping the line for %s from the old index: %s\n",
                         visible(old.name).c_str(), name_problem(old.name).c_str());
            continue;
        }
        IndexLine line;
        line.action = '-';
        line.digest = is_hex_digest(old.digest) ? old.digest : std::string(32, '0');
        line.name = old.name;
        line.size = old.size;
        lines.push_back(line);
        if (old.action != '-') gone.push_back(old.name);
        // A file that takes the place of a directory cannot be installed
        // while clients still hold that directory.
        for (std::string::size_type slash = old.name.find('/'); slash != std::string::npos;
             slash = old.name.find('/', slash + 1)) {
            const std::string parent = old.name.substr(0, slash);
            if (present.count(parent))
                std::fprintf(stderr,
                             "updctl publish: warning: the file %s replaces a directory; clients "
                             "that still hold %s cannot install it\n",
                             visible(parent).c_str(), visible(old.name).c_str());
        }
    }
    std::sort(lines.begin(), lines.end(), [](const IndexLine &a, const IndexLine &b) { return a.name < b.name; });
    if (!write_file_atomically(index_path, format_index(lines), error)) return fail(error);

    // 6. Payloads no index line refers to any more.
    for (const auto &entry : current) {
        if (present.count(entry.first) || entry.second.action == '-') continue;
        if (!name_problem(entry.first).empty()) continue;
        unlink((out + "/kiv/" + entry.first + ".gzip").c_str());
    }

    // 7. The report.
    for (const Published &p : files) {
        auto it = previous.find(p.file.name);
        if (it == previous.end() || it->second.action == '-')
            std::printf("new      %s\n", p.file.name.c_str());
        else if (it->second.digest != p.digest)
            std::printf("changed  %s\n", p.file.name.c_str());
    }
    for (const std::string &name : gone) std::printf("removed  %s\n", name.c_str());
    std::printf("published %zu %s to %s (%d compressed, %d unchanged, %zu removed)\n", files.size(),
                files.size() == 1 ? "file" : "files", out.c_str(), written, reused, gone.size());
    return kExitOk;
}

}  // namespace updctl
