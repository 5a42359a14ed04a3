// The version index check: download versions.dat, compare every named file
// with the local copy and rebuild the location's list of entries.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <vector>

#include "platform/heap_string.h"
#include "upd/update.h"
#include "update/digest.h"
#include "update/dir_lock.h"
#include "update/entries.h"
#include "update/hash_pool.h"
#include "update/index_lines.h"
#include "update/index_names.h"
#include "update/local_names.h"
#include "update/passes.h"
#include "update/release_check.h"
#include "update/release_store.h"
#include "update/safe_name.h"
#include "update/session_download.h"
#include "update/session_extras.h"
#include "update/upd_code.h"
#include "update/work_files.h"

namespace {

using upd::UpdCode;

const char kIndexName[] = "versions.dat";
const char kStandInSuffix[] = ".kivpnd";

// A run stages a file under its name plus a suffix of up to kWorkSuffixMax
// bytes; a name that cannot carry it can never be installed.
const size_t kNameMax = 255;   // longest name component (NAME_MAX)
const size_t kPathMax = 4095;  // longest path, without its terminator

bool is_empty(const char *text)
{
    return !text || text[0] == '\0';
}

// True when the index digest token names the digest computed for the file:
// its first 32 characters, compared exactly.
bool same_digest(const char *token, const char computed[33])
{
    return strncmp(token, computed, 32) == 0;
}

// Whether a regular file (not a symbolic link to one) stands at path, taken
// from the directory open as dir.
bool regular_file_at(int dir, const char *path)
{
    struct stat st;
    return fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Whether the line's action asks for work on the file at path (taken from
// the directory open as dir).
bool is_listed(char action, const char *token, int dir, const char *path, upd::HashBlock *block)
{
    char computed[33];
    switch (action) {
    case '+': return !upd::md5_of_path_at(dir, path, computed, block) || !same_digest(token, computed);
    case '0': return upd::md5_of_path_at(dir, path, computed, block) && !same_digest(token, computed);
    case '-': return regular_file_at(dir, path);
    default: return false;
    }
}

// The local directory of a check: open while its files are looked at, so
// that each lookup walks the entry's name only.
struct LocalDir {
    const char *path;
    int handle;  // -1: not open, the names are joined to path instead
};

// Whether the line asks for work on its file in the local directory: a
// stand-in left by an interrupted run stands for the file.  False with
// *failed set when memory ran out.
bool line_is_listed(const LocalDir &dir, const upd::IndexLine &parsed, upd::HashBlock *block, bool *failed)
{
    if (dir.handle >= 0) {
        char stand_in[sizeof parsed.name + sizeof kStandInSuffix];
        snprintf(stand_in, sizeof stand_in, "%s%s", parsed.name, kStandInSuffix);
        const char *path = regular_file_at(dir.handle, stand_in) ? stand_in : parsed.name;
        return is_listed(parsed.action, parsed.digest, dir.handle, path, block);
    }
    const upd::HeapString stand_in(upd::join_local(dir.path, parsed.name, kStandInSuffix));
    const upd::HeapString local(upd::join_local(dir.path, parsed.name, nullptr));
    if (!stand_in || !local) {
        *failed = true;
        return false;
    }
    const char *path = regular_file_at(AT_FDCWD, stand_in.get()) ? stand_in.get() : local.get();
    return is_listed(parsed.action, parsed.digest, AT_FDCWD, path, block);
}

// One line decided on a hashing thread; its outcome is applied to the list
// by the check's own thread, in index order.
struct LineTask final : upd::HashPool::Task {
    const LocalDir *dir = nullptr;
    upd::IndexLine line;
    bool listed = false;
    bool failed = false;

    void run(upd::HashBlock *block) override
    {
        failed = false;
        listed = line_is_listed(*dir, line, block, &failed);
    }
};

// The hashing threads of one check's listing, and the window of lines
// handed to them: line n goes to slot n % window, and is applied before
// line n + window takes its slot.
struct LineWindow {
    LineWindow(unsigned threads, size_t window) : pool(threads, window), slots(window) {}

    upd::HashPool pool;
    std::vector<LineTask> slots;
    size_t submitted = 0;
    size_t applied = 0;
};

// Lines in the window per hashing thread: enough that a thread finds work
// while the oldest line is still being hashed.
const size_t kWindowPerThread = 8;

// Whether a line names a file that the engine can work on at all.  Others
// are skipped, and do not count as a use of their name.  A signed tree
// also keeps the release and its signature at the top.
bool is_usable(const upd::IndexLine &line, size_t dir_length, bool signed_tree)
{
    if (line.action != '+' && line.action != '0' && line.action != '-') return false;
    // An entry could not hold a longer digest.
    if (strnlen(line.digest, 33) > 32) return false;
    // A name that could reach outside the local directory is not listed.
    if (!upd::name_is_safe(line.name)) return false;
    // The engine's own files at the top: a listed index would be deleted by
    // every check and fetched again by every run.
    if (strcmp(line.name, kIndexName) == 0 || strcmp(line.name, upd::kWorkRecordName) == 0) return false;
    if (signed_tree &&
        (strcmp(line.name, upd::kReleaseName) == 0 || strcmp(line.name, upd::kReleaseSignatureName) == 0)) {
        return false;
    }
    const size_t length = strlen(line.name);
    const char *slash = strrchr(line.name, '/');
    const size_t last = slash ? length - static_cast<size_t>(slash + 1 - line.name) : length;
    if (last > kNameMax - upd::kWorkSuffixMax) return false;
    return dir_length + length + upd::kWorkSuffixMax <= kPathMax;
}

// One check's walk over the index text: the usable lines are counted, their
// names collected, then (for a signed tree) the lines that install are held
// against the release, then the lines are listed, each name once.
struct IndexWalk {
    enum Phase { kCount, kCollect, kCover, kList };

    VerLocation *location;
    size_t dir_length;  // of the local directory with its '/'
    bool signed_tree;
    Phase phase;
    size_t usable;
    upd::IndexNames names;
    upd::IndexNames cover_names;  // the first of each name, for kCover
    upd::ReleaseCoverage *coverage;
    VerFileEntry *tail;
    bool failed;            // memory ran out: the list would not be whole
    upd::HashBlock *block;  // the read buffer of the check's own thread
    LineWindow *window;     // null: every line is decided on the check's thread
    LocalDir dir;
};

// Puts a line that asks for work at the tail of the list.
void add_line(IndexWalk *walk, const upd::IndexLine &parsed)
{
    SysSize64 size;
    size.high = static_cast<uint32_t>(parsed.size >> 32);
    size.low = static_cast<uint32_t>(parsed.size & 0xFFFFFFFFu);
    if (!upd::add_file_at_tail(walk->location, &walk->tail, parsed.name, size, parsed.action, parsed.digest)) {
        walk->failed = true;
    }
}

// Waits for the oldest line in the window and applies its outcome.
void apply_oldest(IndexWalk *walk)
{
    LineWindow *window = walk->window;
    LineTask &task = window->slots[window->applied % window->slots.size()];
    window->pool.wait(&task, walk->block);
    ++window->applied;
    if (walk->failed) return;
    if (task.failed) {
        walk->failed = true;
    } else if (task.listed) {
        add_line(walk, task.line);
    }
}

void list_line(IndexWalk *walk, const upd::IndexLine &parsed)
{
    LineWindow *window = walk->window;
    if (!window) {
        bool failed = false;
        if (line_is_listed(walk->dir, parsed, walk->block, &failed)) add_line(walk, parsed);
        if (failed) walk->failed = true;
        return;
    }
    if (window->submitted - window->applied == window->slots.size()) apply_oldest(walk);
    LineTask &task = window->slots[window->submitted % window->slots.size()];
    task.dir = &walk->dir;
    task.line = parsed;
    window->pool.submit(&task);
    ++window->submitted;
}

void visit_line(const char *line, size_t length, void *context)
{
    IndexWalk *walk = static_cast<IndexWalk *>(context);
    if (walk->failed) return;
    upd::IndexLine parsed;
    if (!upd::parse_index_line(line, length, &parsed)) return;
    if (!is_usable(parsed, walk->dir_length, walk->signed_tree)) return;
    switch (walk->phase) {
    case IndexWalk::kCount: ++walk->usable; break;
    case IndexWalk::kCollect:
        if (!walk->names.add(parsed.name)) walk->failed = true;
        if (walk->signed_tree && !walk->cover_names.add(parsed.name)) walk->failed = true;
        break;
    case IndexWalk::kCover:
        // The same first line of each name that kList acts on.
        switch (walk->cover_names.claim(parsed.name)) {
        case upd::IndexNames::Claim::kFirst:
            if (parsed.action == '+' || parsed.action == '0') walk->coverage->installs(parsed.name, parsed.size);
            break;
        case upd::IndexNames::Claim::kUsed: break;
        case upd::IndexNames::Claim::kFailed: walk->failed = true; break;
        }
        break;
    case IndexWalk::kList:
        switch (walk->names.claim(parsed.name)) {
        case upd::IndexNames::Claim::kFirst: list_line(walk, parsed); break;
        case upd::IndexNames::Claim::kUsed: break;
        case upd::IndexNames::Claim::kFailed: walk->failed = true; break;
        }
        break;
    }
}

// Readies the walk over the index text: its usable names counted and
// collected.  False when memory ran out.
bool prepare_walk(IndexWalk *walk, const char *text, size_t length, VerLocation *location, bool signed_tree)
{
    walk->location = location;
    const size_t dir_length = strlen(location->local_dir);
    walk->dir_length = dir_length + (location->local_dir[dir_length - 1] == '/' ? 0 : 1);
    walk->signed_tree = signed_tree;
    walk->phase = IndexWalk::kCount;
    walk->usable = 0;
    walk->coverage = nullptr;
    walk->tail = nullptr;
    walk->failed = false;
    walk->block = nullptr;
    walk->window = nullptr;
    walk->dir.path = location->local_dir;
    walk->dir.handle = -1;
    upd::split_index_lines(text, length, visit_line, walk);
    if (!walk->names.reserve(walk->usable)) return false;
    if (signed_tree && !walk->cover_names.reserve(walk->usable)) return false;
    walk->phase = IndexWalk::kCollect;
    upd::split_index_lines(text, length, visit_line, walk);
    walk->names.seal();
    walk->cover_names.seal();
    return !walk->failed;
}

// Whether the lines that install name the release's files, no more and no
// fewer (kNotListed otherwise); decided before the list is touched.
UpdCode judge_coverage(IndexWalk *walk, const char *text, size_t length, const upd::Release &release)
{
    upd::ReleaseCoverage coverage(release);
    walk->coverage = &coverage;
    walk->phase = IndexWalk::kCover;
    upd::split_index_lines(text, length, visit_line, walk);
    walk->coverage = nullptr;
    if (walk->failed) return UpdCode::kNothingToDo;
    return coverage.complete() ? UpdCode::kOk : UpdCode::kNotListed;
}

// Lists the lines of the readied walk, their files hashed on up to
// hash_threads threads (the caller's among them; never more than there are
// lines, and none started for one); false when memory ran out.
bool list_walk(IndexWalk *walk, const char *text, size_t length, uint32_t hash_threads)
{
    upd::HashBlock block;
    walk->block = &block;
    walk->phase = IndexWalk::kList;
    walk->dir.path = walk->location->local_dir;
    walk->dir.handle = open(walk->dir.path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    const unsigned threads = static_cast<unsigned>(hash_threads < walk->usable ? hash_threads : walk->usable);
    std::unique_ptr<LineWindow> window;
    if (threads > 1) {
        try {
            window.reset(new LineWindow(threads, kWindowPerThread * threads));
        } catch (const std::bad_alloc &) {
            // Decided one by one on this thread instead.
        }
    }
    walk->window = window.get();
    upd::split_index_lines(text, length, visit_line, walk);
    if (window) {
        while (window->applied < window->submitted) apply_oldest(walk);
    }
    walk->window = nullptr;
    walk->block = nullptr;
    if (walk->dir.handle >= 0) close(walk->dir.handle);
    walk->dir.handle = -1;
    return !walk->failed;
}

// The index file mapped into memory, when it has bytes and can be mapped.
class MappedIndex {
public:
    MappedIndex(int handle, SysSize64 size)
    {
        if (size.high != 0 || size.low == 0) return;
        m_mapping = SysCreateMmapFile(handle);
        if (m_mapping == -1) return;
        m_view = SysMapViewMmapFile(m_mapping, 0, 0, 0);
        if (m_view) m_length = size.low;
    }
    ~MappedIndex()
    {
        if (m_view) SysUnmapViewMmapFile(m_mapping, m_view);
        if (m_mapping != -1) SysCloseMmapFile(m_mapping);
    }
    MappedIndex(const MappedIndex &) = delete;
    MappedIndex &operator=(const MappedIndex &) = delete;

    const char *text() const { return static_cast<const char *>(m_view); }
    size_t length() const { return m_length; }

private:
    int m_mapping = -1;
    void *m_view = nullptr;
    size_t m_length = 0;
};

// Rebuilds the location's list from the mapped index (size bytes); see
// read_index.  *verified is set when a signed index passed every test and
// its list is whole.
UpdCode list_index(const MappedIndex &mapped, SysSize64 size, VerLocation *location, const upd::Release *release,
                   uint32_t hash_threads, bool *verified)
{
    IndexWalk walk;
    bool whole = true;  // false: memory ran out
    if (release) {
        // Not one line of the index is believed before its bytes are those
        // that the signed release names.
        const char *text = size.high == 0 && size.low == 0 ? "" : mapped.text();
        if (!text) return UpdCode::kFileOpen;
        if (!upd::index_matches(*release, text, mapped.length())) return UpdCode::kIndexMismatch;
        whole = prepare_walk(&walk, text, mapped.length(), location, true);
        if (whole) {
            const UpdCode covered = judge_coverage(&walk, text, mapped.length(), *release);
            if (covered == UpdCode::kNotListed) return covered;
            whole = covered == UpdCode::kOk;
        }
    } else if (mapped.text()) {
        whole = prepare_walk(&walk, mapped.text(), mapped.length(), location, false);
    }

    upd::release_entries(location->files);
    location->files = nullptr;
    location->file_count = 0;
    if (whole && mapped.text()) whole = list_walk(&walk, mapped.text(), mapped.length(), hash_threads);
    if (!whole) {
        // Never a part of the work as if it were all of it.
        upd::release_entries(location->files);
        location->files = nullptr;
        location->file_count = 0;
    }
    *verified = release && whole;
    return location->file_count > 0 ? UpdCode::kOk : UpdCode::kNothingToDo;
}

// Reads the downloaded index into the location's list.  An index over the
// limit (0: none) answers kTooLarge and leaves the list as it was, whatever
// the download let through.  With a signed release, an index that cannot
// be read (kFileOpen), is not the one that the release names
// (kIndexMismatch) or does not name the release's files (kNotListed) leaves
// it as it was too, and *verified tells whether the release may be
// accepted.  Otherwise the list is rebuilt; an index that cannot be opened,
// is empty or cannot be mapped, or a list that cannot be held whole,
// leaves it empty.  The local files are hashed on up to hash_threads
// threads.
UpdCode read_index(const char *index_path, VerLocation *location, uint32_t limit, const upd::Release *release,
                   uint32_t hash_threads, bool *verified)
{
    *verified = false;
    int handle = -1;
    if (SysCreateFile(index_path, "r", &handle) == 0) {
        if (release) return UpdCode::kFileOpen;
        upd::release_entries(location->files);
        location->files = nullptr;
        location->file_count = 0;
        return UpdCode::kNothingToDo;
    }
    const SysSize64 size = SysFileSize(handle);
    if (limit != 0 && (size.high != 0 || size.low > limit)) {
        SysClose(handle);
        return UpdCode::kTooLarge;
    }
    UpdCode result;
    {
        const MappedIndex mapped(handle, size);
        result = list_index(mapped, size, location, release, hash_threads, verified);
    }
    SysClose(handle);
    return result;
}

// One location's check; see UpdCheckVer.
UpdCode check_location(UpdSession *session, VerLocation *location)
{
    const upd::SessionExtras extras = upd::session_extras(session);
    // A trusted key that could not be read: nothing is believed, and
    // nothing is touched, until the host sets its keys anew.
    if (extras.bad_trusted_key) return UpdCode::kBadTrustedKey;
    if (!location || is_empty(location->remote_base) || is_empty(location->local_dir)) {
        return UpdCode::kNothingToDo;
    }
    const upd::HeapString url(IN_strconcat(location->remote_base, kIndexName, static_cast<const char *>(nullptr)));
    const upd::HeapString index_path(upd::join_local(location->local_dir, kIndexName, nullptr));
    if (!url || !index_path) return UpdCode::kNothingToDo;

    // The index and the work files are shared by every check and run of
    // the directory: another one at work there turns this one away before
    // anything is touched.
    upd::DirLocks locks;
    const UpdCode held = locks.hold(location->local_dir);
    if (held != UpdCode::kOk) return held;
    upd::clean_work_files(location->local_dir);

    // Whatever stands under the index name (a leftover, or a symbolic link
    // planted to have the download written through it) goes first.
    SysFsFileRemove(index_path.get());
    // A signed tree: its release first, and the index only as it names it.
    std::shared_ptr<const upd::Release> release;
    if (extras.requires_signature()) {
        const UpdCode fetched = upd::fetch_release(session, location, extras, &release);
        if (fetched != UpdCode::kOk) return fetched;
    }
    const uint32_t limit = extras.index_limit;
    const int downloaded = upd::session_download(session, url.get(), index_path.get(), nullptr, nullptr, limit);
    if (downloaded != UPD_DL_OK) {
        // The previous list stays; so does whatever the download left,
        // except the start of an index past the limit, which can be large,
        // and anything of a signed tree's, which no check may keep.
        if (downloaded == UPD_DL_TOO_LARGE || release) SysFsFileRemove(index_path.get());
        return upd::from_download(downloaded);
    }
    bool verified = false;
    UpdCode result = read_index(index_path.get(), location, limit, release.get(), extras.hash_threads, &verified);
    SysFsFileRemove(index_path.get());
    // The serial moves up only with a release whose index was accepted.
    if (verified && !upd::accept_release(location, release)) {
        // The run would hold the new list against the old release.
        upd::release_entries(location->files);
        location->files = nullptr;
        location->file_count = 0;
        result = UpdCode::kNothingToDo;
    }
    return result;
}

}  // namespace

int UpdCheckVer(UpdSession *session, VerLocation *location)
{
    return upd::to_int(check_location(session, location));
}

UpdCode upd::check_session(UpdSession *session)
{
    if (!session) return UpdCode::kNothingToDo;
    if (upd::session_extras(session).bad_trusted_key) return UpdCode::kBadTrustedKey;
    bool any_work = false;
    UpdCode last_failure = UpdCode::kOk;
    for (VerLocation *location = session->locations; location; location = location->next) {
        const UpdCode result = check_location(session, location);
        if (result == UpdCode::kOk) {
            any_work = true;
        } else {
            last_failure = result;
        }
    }
    session->last_check_time = SysGetTimeStamp();
    return any_work ? UpdCode::kOk : last_failure;
}

int UpdCheck(UpdSession *session)
{
    return upd::to_int(upd::check_session(session));
}
