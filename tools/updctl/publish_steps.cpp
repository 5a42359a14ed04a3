// The steps of updctl publish: checking the tree, digests, payloads, the
// index, clean-up and the report.
#include "publish_steps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "payload.h"
#include "publish_names.h"
#include "session_setup.h"
#include "text.h"

namespace updctl {

namespace {

// The first size that a client with 32-bit file offsets (32-bit x86)
// refuses: 2 GiB.
constexpr uint64_t kLargeForSmallClients = uint64_t(1) << 31;

// Uses lstat, so a symbolic link is not followed and counts as not regular, even when it points to
// a regular file. A missing path also answers false, which callers treat the same way: no index to
// read, or no payload to reuse.
bool is_regular(const std::string &path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Accepts exactly 32 lower-case hex digits. Upper-case digits are refused, so "AB..." is not a
// digest here even though it would stand for the same bytes.
bool is_hex_digest(const std::string &text)
{
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::set<std::string> names_of(const std::vector<PublishedFile> &files)
{
    std::set<std::string> names;
    for (const PublishedFile &p : files) names.insert(p.file.name);
    return names;
}

// The one place that maps a published name to its payload: out "pub" and name "bin/app" give
// "pub/kiv/bin/app.gzip". Staging and clean-up must both use it, or clean-up would look for
// payloads where none were written.
std::string payload_path(const std::string &out, const std::string &name)
{
    return out + "/kiv/" + name + ".gzip";
}

// Every reason to refuse the tree, found before anything is written.
std::vector<std::string> refusals(const std::string &src, const std::vector<SourceFile> &files)
{
    // Gathers all problems instead of stopping at the first, so one run shows the user everything
    // to correct. The files must come in name order, because their names are handed to
    // collision_problems, which expects a sorted list.
    std::vector<std::string> problems;
    std::vector<std::string> names;
    for (const SourceFile &file : files) {
        names.push_back(file.name);
        std::string problem = name_problem(file.name);
        // Tested only when the name itself is fine, so a file gets at most one reason from this
        // loop.
        if (problem.empty() && file.size == 0) problem = "the file is empty (a client cannot verify an empty file)";
        if (!problem.empty()) problems.push_back(visible(src + "/" + file.name) + ": " + problem);
    }
    // Each answer already has the form "name: reason", so putting the source directory in front
    // completes the path.
    for (const std::string &problem : collision_problems(names)) problems.push_back(visible(src + "/" + problem));
    return problems;
}

// A file that takes the place of a directory cannot be installed while
// clients still hold that directory.
void warn_about_replaced_directories(const std::string &old_name, const std::set<std::string> &present)
{
    // Tries each leading directory of the removed name: for "a/b/c" it looks up "a", then "a/b".
    // The full name is not tried, since the caller has already found that it is absent from the
    // new tree.
    for (std::string::size_type slash = old_name.find('/'); slash != std::string::npos;
         slash = old_name.find('/', slash + 1)) {
        const std::string parent = old_name.substr(0, slash);
        if (present.count(parent))
            std::fprintf(stderr,
                         "updctl publish: warning: the file %s replaces a directory; clients "
                         "that still hold %s cannot install it\n",
                         visible(parent).c_str(), visible(old_name).c_str());
    }
}

}  // namespace

bool check_tree(const std::string &src, const TreeScan &scan)
{
    for (const std::string &warning : scan.warnings)
        std::fprintf(stderr, "updctl publish: warning: %s\n", warning.c_str());
    // Scan errors end the check here, so names and sizes are judged only for a scan that reported
    // none.
    if (!scan.errors.empty()) {
        for (const std::string &e : scan.errors) std::fprintf(stderr, "updctl publish: %s\n", e.c_str());
        return false;
    }
    const std::vector<std::string> problems = refusals(src, scan.files);
    for (const std::string &p : problems) std::fprintf(stderr, "updctl publish: refusing %s\n", p.c_str());
    if (!problems.empty()) return false;
    // Published all the same: 64-bit clients take them.
    for (const SourceFile &file : scan.files) {
        // The limit itself is included: 2147483648 bytes draws the warning, 2147483647 does not.
        // It never changes the result.
        if (file.size >= kLargeForSmallClients)
            std::fprintf(stderr,
                         "updctl publish: warning: %s is %llu bytes: 32-bit clients cannot take files of 2 GiB or "
                         "more\n",
                         visible(file.name).c_str(), static_cast<unsigned long long>(file.size));
    }
    return true;
}

bool read_earlier_indexes(const std::string &index_path, bool has_previous, const std::string &previous_path,
                          EarlierIndexes &indexes, std::string &error)
{
    // Without a regular file at this path `current` keeps what it held, normally nothing, and that
    // is no error: a first publication then stages every payload. A file that is there but cannot
    // be read does stop the command.
    if (is_regular(index_path) && !read_index(index_path, indexes.current, error)) return false;
    if (!has_previous) {
        // With no separate earlier index, one index serves both purposes: deciding which payloads
        // can be reused and which names have gone.
        indexes.previous = indexes.current;
        return true;
    }
    return read_index(previous_path, indexes.previous, error);
}

// Appends to `files` in source order. On failure the entries added so far remain, so the caller
// must not go on with a partial list.
bool take_digests(const std::vector<SourceFile> &sources, std::vector<PublishedFile> &files, std::string &error)
{
    for (const SourceFile &file : sources) {
        PublishedFile p;
        p.file = file;
        if (!md5_file(file.path, p.digest, p.size, error)) {
            error += "; nothing was written";
            return false;
        }
        // check_tree has already refused files that were empty during the scan, so a size of zero
        // here means the file was emptied afterwards.
        if (p.size == 0) {
            error = visible(file.path) + " changed while it was read; nothing was written";
            return false;
        }
        files.push_back(p);
    }
    return true;
}

bool stage_payloads(const std::string &out, const std::vector<PublishedFile> &files,
                    const std::map<std::string, IndexLine> &current, StagedPublication &staged, PayloadCounts &counts,
                    std::string &error)
{
    if (!make_directories(out + "/kiv")) {
        error = "cannot create " + visible(out) + "/kiv";
        return false;
    }
    for (const PublishedFile &p : files) {
        const std::string payload = payload_path(out, p.file.name);
        auto it = current.find(p.file.name);
        // A payload is reused only if four things hold: the current index knows the name, does not
        // mark it as removed, gives the same digest, and the payload is really there as a regular
        // file. Without the last test, a deleted payload would stay missing while the new index
        // still lists it.
        if (it != current.end() && it->second.action != '-' && it->second.digest == p.digest && is_regular(payload)) {
            ++counts.reused;
            continue;
        }
        // A slash is always found because payload_path inserts "/kiv/". For "pub/kiv/bin/app.gzip"
        // the directory to create is "pub/kiv/bin".
        const std::string::size_type slash = payload.rfind('/');
        if (!make_directories(payload.substr(0, slash))) {
            error = "cannot create the directory of " + visible(payload);
            return false;
        }
        std::string digest;
        uint64_t size = 0;
        // The file is handed to `staged` before anything is written, so that `staged` owns it even
        // when write_payload fails halfway and can clean it up.
        staged.payloads.push_back(std::unique_ptr<AtomicFile>(new AtomicFile));
        if (!write_payload(p.file.path, payload, *staged.payloads.back(), digest, size, error)) return false;
        // write_payload reads the source again. Comparing what it read with the earlier digest and
        // size keeps the payload in line with the index, whose lines are built from those earlier
        // values.
        if (digest != p.digest || size != p.size) {
            error = visible(p.file.path) + " changed while it was published";
            return false;
        }
        ++counts.written;
    }
    return true;
}

std::vector<IndexLine> new_index_lines(const std::vector<PublishedFile> &files,
                                       const std::map<std::string, IndexLine> &previous, std::vector<std::string> &gone)
{
    std::vector<IndexLine> lines;
    for (const PublishedFile &p : files) {
        IndexLine line;
        line.action = '+';
        line.digest = p.digest;
        line.name = p.file.name;
        line.size = p.size;
        lines.push_back(line);
    }
    const std::set<std::string> present = names_of(files);
    for (const auto &entry : previous) {
        const IndexLine &old = entry.second;
        // Names still in the tree already have their '+' line, so skipping them keeps one name
        // from getting both a '+' and a '-' line.
        if (present.count(old.name)) continue;
        // An old index may hold names that today's rules refuse. Such a line is left out rather
        // than passed on to clients, and the name is not reported as removed.
        if (!name_problem(old.name).empty()) {
            std::fprintf(stderr, "updctl publish: warning: dropping the line for %s from the old index: %s\n",
                         visible(old.name).c_str(), name_problem(old.name).c_str());
            continue;
        }
        IndexLine line;
        line.action = '-';
        // An old digest in another form is replaced by 32 '0' characters, so the removal line
        // still has a digest field of the usual shape.
        line.digest = is_hex_digest(old.digest) ? old.digest : std::string(32, '0');
        line.name = old.name;
        line.size = old.size;
        lines.push_back(line);
        // A line that was already '-' is carried over but not counted again. If "x" went away two
        // publications ago, it keeps its '-' line while `gone` does not list it.
        if (old.action != '-') gone.push_back(old.name);
        warn_about_replaced_directories(old.name, present);
    }
    // The '-' lines were appended after all '+' lines, so the two groups have to be merged into
    // one order by name.
    std::sort(lines.begin(), lines.end(), [](const IndexLine &a, const IndexLine &b) { return a.name < b.name; });
    return lines;
}

bool stage_index(const std::string &index_path, const std::vector<IndexLine> &lines, StagedPublication &staged,
                 std::string &error)
{
    const std::string text = format_index(lines);
    // The chain stops at the first failing step and leaves its message in `error`. The index is
    // only staged here; install_publication puts it in place.
    return staged.index.open(index_path, error) && staged.index.write(text.data(), text.size(), error) &&
           staged.index.finish(error);
}

bool stage_text(const std::string &path, const std::string &text, std::unique_ptr<AtomicFile> &file, std::string &error)
{
    // Creates the object even if a later step fails. install_publication takes a non-null release
    // as the sign of a signed publication, so this must not be called for the release of an
    // unsigned one.
    file.reset(new AtomicFile);
    return file->open(path, error) && file->write(text.data(), text.size(), error) && file->finish(error);
}

// Expects every staged file to be finished, and a signature whenever there is a release, since the
// signature is used without a null test. The index follows the payloads so that it never names one
// that is not yet in place.
bool install_publication(StagedPublication &staged, std::string &error)
{
    size_t installed = 0;
    while (installed < staged.payloads.size() && staged.payloads[installed]->install(true, error)) ++installed;
    // A signed publication keeps the old index until its release and
    // signature are in place too; the release goes before its signature.
    const bool signed_release = staged.release != nullptr;
    bool restored = true;
    // If a payload failed, the count falls short and the index is not touched. An unsigned index
    // is the last rename, so it never needs to be restored and passes false; a signed one may
    // still have to be taken back.
    if (installed == staged.payloads.size() && staged.index.install(signed_release, error)) {
        if (!signed_release) return true;
        if (staged.release->install(true, error)) {
            if (staged.signature->install(true, error)) return true;
            restored = staged.release->restore();
        }
        // Here and below, restore() stands to the left of && so that it runs even after an earlier
        // restore failed. The other way round, one failure would skip all the remaining files.
        restored = staged.index.restore() && restored;
    }
    // Back to the earlier publication: the payloads renamed so far, last first.
    while (installed > 0) restored = staged.payloads[--installed]->restore() && restored;
    if (restored)
        error += "; the earlier publication is unchanged";
    else
        error += signed_release ? "; some files could not be put back, so the index and release no longer describe them"
                                : "; some payloads could not be put back, so the index no longer describes them";
    return false;
}

// Belongs after a successful install: until then the old index is still in force and refers to
// these payloads. Entries marked '-' are skipped because they had no payload to begin with.
void remove_unlisted_payloads(const std::string &out, const std::vector<PublishedFile> &files,
                              const std::map<std::string, IndexLine> &current)
{
    const std::set<std::string> present = names_of(files);
    for (const auto &entry : current) {
        if (present.count(entry.first) || entry.second.action == '-') continue;
        // The name comes from an index file and is about to become a path to delete. A refused
        // name, such as one with a ".." component, could lead outside the payload directory.
        if (!name_problem(entry.first).empty()) continue;
        unlink(payload_path(out, entry.first).c_str());
    }
}

void print_report(const std::string &out, const std::vector<PublishedFile> &files,
                  const std::map<std::string, IndexLine> &previous, const std::vector<std::string> &gone,
                  const PayloadCounts &counts)
{
    for (const PublishedFile &p : files) {
        auto it = previous.find(p.file.name);
        // A file that was marked as removed and has come back counts as new. Files with an
        // unchanged digest get no line of their own.
        if (it == previous.end() || it->second.action == '-')
            std::printf("new      %s\n", p.file.name.c_str());
        else if (it->second.digest != p.digest)
            std::printf("changed  %s\n", p.file.name.c_str());
    }
    for (const std::string &name : gone) std::printf("removed  %s\n", name.c_str());
    // The compressed and unchanged counts come from comparing with the current index, while the
    // lines above compare with `previous`. When the two indexes differ, the numbers need not match
    // the lines printed.
    std::printf("published %zu %s to %s (%d compressed, %d unchanged, %zu removed)\n", files.size(),
                files.size() == 1 ? "file" : "files", out.c_str(), counts.written, counts.reused, gone.size());
}

}  // namespace updctl
