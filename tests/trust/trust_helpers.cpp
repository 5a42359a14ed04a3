// Key pairs and signatures by the real minisign tool, signed publications,
// and exact views of local trees.
#include "trust/trust_helpers.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

// Runs external tools as child processes, drives minisign through them, turns a file list into a
// signed publication on disk, and observes a local tree. A publication passes through three
// stages: build derives the index and the release from files, a test may then alter either, and
// write_publication writes the result and signs it last. Trees are compared by taking a snapshot
// before and after and passing both to tree_difference. SizeWatch covers the time in between,
// sharing its stop flag and running maximum with its thread through atomics.
extern char **environ;

namespace trust {

int run_program(const std::vector<std::string> &argv, std::string *output)
{
    updtest::TempDir scratch;
    const std::string log = scratch.file("output");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Output goes to a file, not a pipe, so the child cannot block on a full pipe while the parent
    // sits in waitpid.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open of descriptor 1: stderr then shares its file offset, and the two
    // streams do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char *> args;
    // The pointers borrow from argv, which outlives the spawn; the array must end with a null
    // pointer.
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        if (output) *output = argv[0] + ": cannot be started: " + std::string(strerror(spawned));
        // posix_spawnp returns the error number instead of setting errno. ENOENT becomes 127, the
        // shell's code for a command not found, which run_minisign tests for.
        return spawned == ENOENT ? 127 : -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output) *output = updtest::read_or_empty(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

void run_minisign(const std::vector<std::string> &argv)
{
    std::string output;
    const int status = run_program(argv, &output);
    if (status == 127) throw std::runtime_error("the minisign tool is missing (Debian package minisign): " + output);
    if (status != 0) throw std::runtime_error("minisign failed (" + std::to_string(status) + "): " + output);
}

}  // namespace

MinisignKey make_minisign_key(const std::string &dir, const std::string &name)
{
    MinisignKey key;
    key.public_path = dir + "/" + name + ".pub";
    key.secret_path = dir + "/" + name + ".key";
    // Without -W minisign would ask for a password, and stdin is /dev/null here.
    run_minisign({"minisign", "-G", "-W", "-p", key.public_path, "-s", key.secret_path});
    key.public_text = updtest::read_file(key.public_path);
    return key;
}

void minisign_sign(const MinisignKey &key, const std::string &file, const std::string &signature_path)
{
    run_minisign({"minisign", "-S", "-s", key.secret_path, "-m", file, "-x", signature_path});
}

std::string sha256_bytes(const std::string &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return std::string(reinterpret_cast<const char *>(digest), length);
}

std::string Publication::index_line(char action, const std::string &name, const std::string &content)
{
    // MD5 and size describe the unpacked content, not the gzip payload: '+', "stowaway",
    // "stowaway\n" gives "+ MD5 stowaway 9".
    return std::string(1, action) + " " + updtest::md5_hex(content) + " " + name + " " +
           std::to_string(content.size()) + "\n";
}

void Publication::build(uint32_t serial, int64_t created, int64_t expires)
{
    index.clear();
    release = upd::Release();
    release.serial = serial;
    release.created = created;
    release.expires = expires;
    for (const PublishedFile &f : files) {
        index += index_line(f.action, f.name, f.content);
        // A deletion has an index line but no release record, as there is no content to vouch for.
        if (f.action == '-') continue;
        upd::ReleaseFile record;
        record.name = f.name;
        record.mode = f.mode;
        record.size = f.content.size();
        const std::string sha = sha256_bytes(f.content);
        std::copy(sha.begin(), sha.end(), record.sha256);
        release.files.push_back(record);
    }
    sort_release();
    // Comes last because it formats release_text from the finished, sorted record list.
    sign_index();
}

// Makes no signature itself; it binds the release to the current index. Call it after editing
// index. It regenerates release_text, so a hand-written text has to be set afterwards.
void Publication::sign_index()
{
    release.index_size = index.size();
    const std::string sha = sha256_bytes(index);
    std::copy(sha.begin(), sha.end(), release.index_sha256);
    release_text = upd::format_release(release);
}

void Publication::sort_release()
{
    // Only the release is sorted, by byte order of the names; index keeps the order of files. Thus
    // tool, old.bin, data/big.bin are indexed in that order but recorded as data/big.bin, old.bin,
    // tool.
    std::sort(release.files.begin(), release.files.end(),
              [](const upd::ReleaseFile &a, const upd::ReleaseFile &b) { return a.name < b.name; });
}

void write_publication(const Publication &publication, const std::string &dir, const MinisignKey &key)
{
    updtest::write_file(dir + "/versions.dat", publication.index);
    for (const PublishedFile &f : publication.files) {
        if (f.action != '-') updtest::write_file(dir + "/kiv/" + f.name + ".gzip", updtest::gzip_bytes(f.content));
    }
    const std::string release_path = dir + "/" + upd::kReleaseName;
    // The text is written as it stands, even when it no longer matches release, so a malformed
    // document can still get a genuine signature.
    updtest::write_file(release_path, publication.release_text);
    minisign_sign(key, release_path, dir + "/" + upd::kReleaseSignatureName);
}

Tree snapshot(const std::string &dir)
{
    Tree tree;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string path = it->path().string();
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        // The mask keeps the setuid, setgid and sticky bits along with the permissions, so a
        // change in them counts as a difference.
        TreeEntry entry{'?', static_cast<mode_t>(st.st_mode & 07777), ""};
        if (S_ISREG(st.st_mode)) {
            entry.type = 'f';
            entry.bytes = updtest::read_file(path);
        } else if (S_ISDIR(st.st_mode)) {
            entry.type = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            entry.type = 'l';
            entry.bytes = std::filesystem::read_symlink(it->path(), ec).string();
        }
        tree[std::filesystem::relative(it->path(), dir).string()] = entry;
    }
    // A listing cut short would look like a tree with files gone, so it throws instead of
    // returning a partial tree.
    if (ec) throw std::runtime_error("cannot list " + dir + ": " + ec.message());
    return tree;
}

namespace {

std::string describe(const TreeEntry &e)
{
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(e.mode));
    // Shows the byte count, not the bytes: a change of content at equal size and mode prints the
    // same description on both sides of the arrow.
    return std::string(1, e.type) + " " + mode + " " + std::to_string(e.bytes.size()) + " bytes";
}

}  // namespace

std::string tree_difference(const Tree &before, const Tree &after)
{
    std::string text;
    for (const auto &b : before) {
        const auto a = after.find(b.first);
        if (a == after.end()) {
            text += "  gone: " + b.first + "\n";
        } else if (!(a->second == b.second)) {
            text += "  changed: " + b.first + " (" + describe(b.second) + " -> " + describe(a->second) + ")\n";
        }
    }
    // The first pass cannot see names that exist only in after, hence this second one.
    for (const auto &a : after) {
        if (!before.count(a.first)) text += "  new: " + a.first + " (" + describe(a.second) + ")\n";
    }
    return text;
}

SizeWatch::SizeWatch(const std::string &dir) : dir_(dir)
{
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            scan();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

SizeWatch::~SizeWatch()
{
    // Destroying a std::thread that is still joinable ends the process, so an early return from a
    // test must also join here.
    stop();
}

uint64_t SizeWatch::stop()
{
    // Once joined, the thread is no longer joinable, so a later call, such as the destructor's,
    // just returns the stored maximum.
    if (thread_.joinable()) {
        stop_.store(true);
        thread_.join();
        // One last pass after the join catches files that grew since the thread's final scan.
        scan();
    }
    return largest_.load();
}

void SizeWatch::scan()
{
    // Unlike in snapshot, an error merely ends this pass: the tree changes while it is being
    // walked, and the next pass starts afresh.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st;
        if (lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        // A separate load and store suffice because scans never overlap: the thread makes them
        // until it is joined, then stop makes the last one.
        if (size > largest_.load()) largest_.store(size);
    }
}

}  // namespace trust
