// Helpers for the signed-release tests: key pairs and signatures made by the
// real minisign tool, a signed publication written under a directory that
// nginx serves, and exact views of a local tree.
#ifndef UPD_TESTS_TRUST_TRUST_HELPERS_H
#define UPD_TESTS_TRUST_TRUST_HELPERS_H

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/servers.h"
#include "update/release_doc.h"

namespace trust {

// Runs a program found on PATH with stdin from /dev/null and its output in
// *output; answers its exit status, or -1 when it could not be started or
// did not exit normally (127: not found).
int run_program(const std::vector<std::string> &argv, std::string *output);

// A key pair made by "minisign -G -W" (no password) in dir.
struct MinisignKey {
    std::string public_path;
    std::string secret_path;
    std::string public_text;  // the .pub file's text, as given to the trusted key option
};
// Throws std::runtime_error with minisign's output when it fails or is missing.
MinisignKey make_minisign_key(const std::string &dir, const std::string &name);
// "minisign -S" of file with the key, signature into signature_path.
void minisign_sign(const MinisignKey &key, const std::string &file, const std::string &signature_path);

std::string sha256_bytes(const std::string &data);  // 32 raw bytes, libcrypto directly

// One file of a publication: its index line and its signed record.
struct PublishedFile {
    std::string name;
    std::string content;
    char action;    // '+', '0' or '-'
    uint32_t mode;  // signed permission bits
};

// What the publisher writes: versions.dat, kiv/NAME.gzip payloads, the
// release document and (by minisign) its signature.
struct Publication {
    std::vector<PublishedFile> files;
    std::string index;         // versions.dat as updctl publish writes it
    upd::Release release;      // covers every '+' and '0' file
    std::string release_text;  // format_release(release) unless set otherwise

    // Index lines and release records from files; serial and validity as given.
    void build(uint32_t serial, int64_t created, int64_t expires);
    // The index line "+ MD5 NAME SIZE" of a content.
    static std::string index_line(char action, const std::string &name, const std::string &content);
    // Recomputes the release's index size and SHA-256 from index.
    void sign_index();
    void sort_release();
};

// Writes the publication under dir (versions.dat, payloads, versions.release)
// and signs versions.release with key into versions.release.minisig.
void write_publication(const Publication &publication, const std::string &dir, const MinisignKey &key);

// Every entry below a directory: type, permission bits and bytes (a
// symbolic link's target), by relative path.
struct TreeEntry {
    char type;  // 'f' file, 'd' directory, 'l' link, '?' other
    mode_t mode;
    std::string bytes;
    bool operator==(const TreeEntry &o) const { return type == o.type && mode == o.mode && bytes == o.bytes; }
};
using Tree = std::map<std::string, TreeEntry>;
Tree snapshot(const std::string &dir);
// A readable account of how two trees differ; "" when they are equal.
std::string tree_difference(const Tree &before, const Tree &after);

// Watches the largest regular file below a directory on a thread, from
// construction until stop().
class SizeWatch {
public:
    explicit SizeWatch(const std::string &dir);
    ~SizeWatch();
    SizeWatch(const SizeWatch &) = delete;
    SizeWatch &operator=(const SizeWatch &) = delete;
    uint64_t stop();  // the largest size seen

private:
    void scan();
    std::string dir_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> largest_{0};
    std::thread thread_;
};

}  // namespace trust

#endif
