// The steps of updctl publish, in the order publish_command runs them.
// Steps that find a fault answer false with the whole message for the user
// in `error`; the command prints it and stops, so nothing after it runs.
#ifndef UPDCTL_PUBLISH_STEPS_H
#define UPDCTL_PUBLISH_STEPS_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "index_file.h"
#include "source_tree.h"

namespace updctl {

// A source file with the digest and size read before its payload is made.
struct PublishedFile {
    SourceFile file;
    std::string digest;
    uint64_t size = 0;
};

// The indexes published before, by name.
struct EarlierIndexes {
    std::map<std::string, IndexLine> current;   // OUT_DIR's: which payloads there are up to date
    std::map<std::string, IndexLine> previous;  // --previous, else OUT_DIR's: which files are gone
};

struct PayloadCounts {
    int written = 0;  // compressed now
    int reused = 0;   // left as they were
};

// 1. Prints the scan's warnings, then its errors or every reason to refuse
// the tree; false when there was an error or a refusal.
bool check_tree(const std::string &src, const TreeScan &scan);

// 2. Reads `index_path` when it is a regular file, and `previous_path` when
// `has_previous`.
bool read_earlier_indexes(const std::string &index_path, bool has_previous, const std::string &previous_path,
                          EarlierIndexes &indexes, std::string &error);

// 3. The digest of every file; fails when one cannot be read or changed
// size since the scan.
bool take_digests(const std::vector<SourceFile> &sources, std::vector<PublishedFile> &files, std::string &error);

// The new payloads and the new index, each written in full under a
// temporary name beside its place; nothing a server serves has changed yet.
// Whatever is not installed is removed with it.
struct StagedPublication {
    std::vector<std::unique_ptr<AtomicFile>> payloads;
    AtomicFile index;
    // With --sign: the release document and its signature, renamed into
    // place after the index (null otherwise).
    std::unique_ptr<AtomicFile> release;
    std::unique_ptr<AtomicFile> signature;
};

// 4. Payloads under OUT/kiv/ for the files that are new or changed since
// `current`, staged; fails when a file changed since its digest was taken.
bool stage_payloads(const std::string &out, const std::vector<PublishedFile> &files,
                    const std::map<std::string, IndexLine> &current, StagedPublication &staged, PayloadCounts &counts,
                    std::string &error);

// 5. The lines of the new index, sorted by name: '+' for every file, '-'
// for every file of `previous` that is gone (kept on later publications,
// so that clients which skipped a version remove it too). `gone` gets the
// names that are removed by this publication. Warns about old lines that
// are dropped and files that replace a directory.
std::vector<IndexLine> new_index_lines(const std::vector<PublishedFile> &files,
                                       const std::map<std::string, IndexLine> &previous,
                                       std::vector<std::string> &gone);

// 6. The index of `lines` at `index_path`, staged.
bool stage_index(const std::string &index_path, const std::vector<IndexLine> &lines, StagedPublication &staged,
                 std::string &error);

// 6b. With --sign: `text` at `path` (the release, then its signature),
// staged into `file`.
bool stage_text(const std::string &path, const std::string &text, std::unique_ptr<AtomicFile> &file,
                std::string &error);

// 7. Renames the staged payloads into place, then the index, then the
// release and its signature when there are. When one of these renames
// fails, the files already renamed are put back as they were (a replaced
// file was kept under a second link until the last one was in place), so
// the old index and release still describe what is served.
bool install_publication(StagedPublication &staged, std::string &error);

// 8. Removes the payloads of `current` that no line of the new index
// refers to any more.
void remove_unlisted_payloads(const std::string &out, const std::vector<PublishedFile> &files,
                              const std::map<std::string, IndexLine> &current);

// 9. One line per new, changed and removed file, and the summary line.
void print_report(const std::string &out, const std::vector<PublishedFile> &files,
                  const std::map<std::string, IndexLine> &previous, const std::vector<std::string> &gone,
                  const PayloadCounts &counts);

}  // namespace updctl

#endif
