// UpdRun: fetch, unpack and verify every listed file, carry out deletions,
// then install everything in one commit step.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/heap_string.h"
#include "upd/update.h"
#include "update/digest.h"
#include "update/dir_lock.h"
#include "update/local_names.h"
#include "update/parent_dirs.h"
#include "update/passes.h"
#include "update/payload_workers.h"
#include "update/pending_list.h"
#include "update/release_doc.h"
#include "update/release_store.h"
#include "update/run_flush.h"
#include "update/safe_name.h"
#include "update/session_download.h"
#include "update/session_extras.h"
#include "update/unpack.h"
#include "update/upd_code.h"
#include "update/work_files.h"

namespace {

using upd::UpdCode;

const char kPayloadDir[] = "kiv/";
const char kPayloadSuffix[] = ".gzip";
const char kStagedSuffix[] = ".updpnd";

// The size the index gives for the file (VerAddFile entries carry one too).
uint64_t listed_size(const VerFileEntry *entry)
{
    return (static_cast<uint64_t>(entry->size.high) << 32) | entry->size.low;
}

// The largest file this build can write: the range of off_t, 2^31 - 1 where
// file offsets are 32 bits wide (32-bit x86, whose public records embed
// struct stat).  Where they are 64 bits wide no size is refused: a listed
// size past that range is no real file's and only bounds the payload.
constexpr uint64_t kLargestFile =
    sizeof(off_t) < sizeof(uint64_t) ? static_cast<uint64_t>(std::numeric_limits<off_t>::max()) : UINT64_MAX;

// The most a payload of a file of that size may take: gzip grows data by at
// most a small fraction and a few bytes, and its header may carry a name.
uint64_t payload_bound(uint64_t size)
{
    const uint64_t bound = size + size / 64 + 65536;
    return bound < size ? UINT64_MAX : bound;
}

// The process's file mode mask, read without changing it (umask() would, for
// a moment, for every thread of the host).
mode_t current_umask()
{
    FILE *status = fopen("/proc/self/status", "re");
    unsigned int mask = 022;
    if (status) {
        char line[256];
        while (fgets(line, sizeof line, status)) {
            if (sscanf(line, "Umask: %o", &mask) == 1) break;
        }
        fclose(status);
    }
    return static_cast<mode_t>(mask & 0777);
}

// MD5 of the whole file behind handle, read from its start, and its SHA-256
// too when sha256 is not null; *size is the number of bytes hashed.  False
// for an empty or unreadable file, which has no digest.
bool hash_handle(int handle, char text[33], unsigned char *sha256, uint64_t *size)
{
    return lseek(handle, 0, SEEK_SET) == 0 && upd::digests_of_handle(handle, UINT64_MAX, text, sha256, size) &&
           *size > 0;
}

// A file that replaces another keeps its owner, its group and its
// permission bits (an updated program stays executable and owned by its
// user, a private file stays private); set-id bits are not carried over.  A
// new file gets new_file_mode, that of an ordinary new file.  A file of a
// signed release gets the bits that the release names (signed_mode not
// null) either way, and false when they cannot be set: a program must
// arrive executable, a private file private.  False when the owner
// or group cannot be carried over: installed under another owner, the file
// would be someone else's.  The commit step's flush covers all of it with
// the contents.
bool take_old_attributes(const char *local, int handle, mode_t new_file_mode, const uint32_t *signed_mode)
{
    struct stat old;
    if (lstat(local, &old) != 0 || !S_ISREG(old.st_mode)) {
        if (signed_mode) return fchmod(handle, static_cast<mode_t>(*signed_mode & 0777)) == 0;
        fchmod(handle, new_file_mode);
        return true;
    }
    struct stat staged;
    if (fstat(handle, &staged) != 0) return false;
    if ((staged.st_uid != old.st_uid || staged.st_gid != old.st_gid) && fchown(handle, old.st_uid, old.st_gid) != 0) {
        return false;
    }
    // After the owner: a change of owner may clear bits set before it.
    if (signed_mode) return fchmod(handle, static_cast<mode_t>(*signed_mode & 0777)) == 0;
    fchmod(handle, old.st_mode & 0777);
    return true;
}

class Run {
public:
    explicit Run(UpdSession *session)
        : m_session(session), m_pending(nullptr), m_new_file_mode(0644 & ~current_umask()),
          m_signed(upd::session_extras(session).requires_signature())
    {
    }
    ~Run() { upd::release_pending(m_pending); }
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    // Every local name of the run is kept out of its work names.
    UpdCode Reserve();
    // With trusted keys: takes each location's accepted release, and
    // answers kNotListed unless it covers every file to fetch, before
    // anything is fetched or deleted.
    UpdCode TakeReleases();
    // kFileTooLarge when an entry to fetch is larger than this build can
    // write, before anything is fetched or removed; after TakeReleases, as
    // a signed file's size is the release's.
    UpdCode RefuseTooLarge() const;
    UpdCode Stage(const VerLocation *location, const VerFileEntry *entry);
    // Stages every entry with up to `parallel` payloads fetched at once:
    // the deletions and the records of the commit step follow in list
    // order once every fetch is done, and only when none failed.
    UpdCode StageParallel(unsigned parallel);
    UpdCode Commit(UpdCode result)
    {
        result = upd::commit_pending(m_pending, result, m_flush, m_signed);
        m_work.finish();
        if (result != UpdCode::kOk) RemoveMadeDirectories();
        return result;
    }

private:
    UpdCode Delete(const VerLocation *location, const VerFileEntry *entry, upd::HeapString local);
    // slot: the file is fetched by one of several threads, its download
    // reports through slot, and its record goes to *record, on no list.
    UpdCode Fetch(const VerLocation *location, const VerFileEntry *entry, upd::HeapString local,
                  upd::PayloadSlot *slot = nullptr, upd::PendingFile **record = nullptr);
    // Unpacks the payload at target into a new staged file and verifies it;
    // on success the staged file is on the pending list (in *record when
    // record is not null).
    // signed_file: what the accepted release says of the file, or null
    // without trusted keys.
    UpdCode StageFile(const VerLocation *location, const VerFileEntry *entry, const upd::ReleaseFile *signed_file,
                      const std::string &target, upd::HeapString &local, upd::PendingFile **record);
    // What Stage refuses of an entry without touching anything: kOk when it
    // may be staged.
    UpdCode Refusal(const VerLocation *location, const VerFileEntry *entry) const;
    // The accepted release's record of a file to fetch; null when it has
    // none.
    const upd::ReleaseFile *SignedFile(const VerLocation *location, const VerFileEntry *entry) const;
    // A refused signed run leaves the tree as it found it, without the
    // directories made for its files: removes them again (only while they
    // are empty).
    void RemoveMadeDirectories();
    // Puts a record at the front of the pending list; on success it takes
    // both names (staged empty for a deletion), on failure they stay.
    bool Push(upd::HeapString &staged, upd::HeapString &local, const VerLocation *location, const VerFileEntry *entry,
              const struct stat *verified);
    // The record Push makes, on no list; null when no memory.
    static upd::PendingFile *MakeRecord(upd::HeapString &staged, upd::HeapString &local, const VerLocation *location,
                                        const VerFileEntry *entry, const struct stat *verified);

    UpdSession *m_session;
    upd::PendingFile *m_pending;
    // The mode of a file that replaces none, read once per run.
    const mode_t m_new_file_mode;
    // Whether files are installed only as a signed release names them, and
    // the release of each location, taken once so that the coverage and
    // the checks of each file judge by the same one.
    const bool m_signed;
    std::map<const VerLocation *, std::shared_ptr<const upd::Release>> m_releases;
    // Directories that a signed run made, outermost first.
    std::vector<std::string> m_made_directories;
    // What the commit step flushes: the file systems of the staged files and
    // the directories whose names the run changed.
    upd::RunFlush m_flush;
    upd::WorkFiles m_work;
    // Guards the work files, the flush and the made directories while
    // several threads fetch.
    std::mutex m_shared;
};

UpdCode Run::Reserve()
{
    for (const VerLocation *location = m_session->locations; location; location = location->next) {
        for (const VerFileEntry *entry = location->files; entry; entry = entry->next) {
            if (!entry->name || !upd::name_is_safe(entry->name)) continue;
            const upd::HeapString local(upd::join_local(location->local_dir, entry->name, nullptr));
            if (location->local_dir && (!local || !m_work.reserve(local.get()))) return UpdCode::kNothingToDo;
        }
    }
    return UpdCode::kOk;
}

UpdCode Run::TakeReleases()
{
    if (!m_signed) return UpdCode::kOk;
    for (const VerLocation *location = m_session->locations; location; location = location->next) {
        if (!location->files) continue;
        m_releases[location] = upd::location_release(location).release;
        for (const VerFileEntry *entry = location->files; entry; entry = entry->next) {
            // A nameless entry is refused when staged, as without keys.
            if (entry->name && entry->action != '-' && !SignedFile(location, entry)) return UpdCode::kNotListed;
        }
    }
    return UpdCode::kOk;
}

UpdCode Run::RefuseTooLarge() const
{
    for (const VerLocation *location = m_session->locations; location; location = location->next) {
        for (const VerFileEntry *entry = location->files; entry; entry = entry->next) {
            if (entry->action == '-') continue;
            const upd::ReleaseFile *signed_file = SignedFile(location, entry);
            const uint64_t size = signed_file ? signed_file->size : listed_size(entry);
            if (size > kLargestFile) return UpdCode::kFileTooLarge;
        }
    }
    return UpdCode::kOk;
}

const upd::ReleaseFile *Run::SignedFile(const VerLocation *location, const VerFileEntry *entry) const
{
    const auto found = m_releases.find(location);
    if (found == m_releases.end() || !found->second || !entry->name) return nullptr;
    return found->second->find(entry->name);
}

void Run::RemoveMadeDirectories()
{
    for (auto it = m_made_directories.rbegin(); it != m_made_directories.rend(); ++it) rmdir(it->c_str());
    m_made_directories.clear();
}

upd::PendingFile *Run::MakeRecord(upd::HeapString &staged, upd::HeapString &local, const VerLocation *location,
                                  const VerFileEntry *entry, const struct stat *verified)
{
    upd::PendingFile *file = static_cast<upd::PendingFile *>(SysAlloc0(sizeof(upd::PendingFile)));
    if (!file) return nullptr;
    file->staged = staged.release();
    file->local = local.release();
    file->root = location->local_dir;
    file->name = entry->name;
    if (verified) {
        file->device = verified->st_dev;
        file->inode = verified->st_ino;
        file->size = static_cast<uint64_t>(verified->st_size);
    }
    return file;
}

bool Run::Push(upd::HeapString &staged, upd::HeapString &local, const VerLocation *location, const VerFileEntry *entry,
               const struct stat *verified)
{
    upd::PendingFile *file = MakeRecord(staged, local, location, entry, verified);
    if (!file) return false;
    file->next = m_pending;
    m_pending = file;
    return true;
}

UpdCode Run::Delete(const VerLocation *location, const VerFileEntry *entry, upd::HeapString local)
{
    switch (upd::prepare_parents(location->local_dir, entry->name, false)) {
    case upd::ParentState::kReady:
        // A signed run removes nothing before every file has been verified:
        // a refusal leaves the tree as it was.  Otherwise the file goes now,
        // and the directory is flushed at the commit step, whatever the
        // result.
        if (!m_signed && SysFsFileExists(local.get()) && SysFsFileRemove(local.get())) {
            m_flush.note_parent_of(local.get());
        }
        break;
    case upd::ParentState::kMissing: break;  // nothing there to remove
    default:
        // A directory of the name is a symbolic link: never followed.
        return UpdCode::kFileOpen;
    }
    upd::HeapString no_staged;
    if (!Push(no_staged, local, location, entry, nullptr)) return UpdCode::kNothingToDo;
    return UpdCode::kOk;
}

UpdCode Run::StageFile(const VerLocation *location, const VerFileEntry *entry, const upd::ReleaseFile *signed_file,
                       const std::string &target, upd::HeapString &local, upd::PendingFile **record)
{
    std::string staged_path;
    int handle;
    {
        std::lock_guard<std::mutex> hold(m_shared);
        handle = m_work.create(location->local_dir, entry->name, kStagedSuffix, &staged_path);
    }
    if (handle < 0) return UpdCode::kFileOpen;
    upd::HeapString staged(IN_strdup_alloc(staged_path.c_str()));
    // A signed file never grows past its signed size on disk.
    UpdCode result = signed_file
                         ? upd::unpack_payload(target.c_str(), handle, signed_file->size, UpdCode::kPayloadMismatch)
                         : upd::unpack_payload(target.c_str(), handle, listed_size(entry), UpdCode::kBadDigest);
    char computed[33];
    unsigned char sha256[upd::kSha256Bytes];
    uint64_t hashed = 0;
    struct stat verified;
    // Hashed, examined and given its attributes through the one descriptor
    // it was written through: what the commit installs is this very file.
    if (result == UpdCode::kOk && (!hash_handle(handle, computed, signed_file ? sha256 : nullptr, &hashed) ||
                                   strcmp(computed, entry->digest) != 0 || fstat(handle, &verified) != 0 ||
                                   static_cast<uint64_t>(verified.st_size) != hashed)) {
        result = UpdCode::kBadDigest;
    }
    // The index's MD5 is only as good as the index; the signed SHA-256
    // decides.
    if (result == UpdCode::kOk && signed_file &&
        (hashed != signed_file->size || memcmp(sha256, signed_file->sha256, sizeof sha256) != 0)) {
        result = UpdCode::kPayloadMismatch;
    }
    if (result == UpdCode::kOk &&
        !take_old_attributes(local.get(), handle, m_new_file_mode, signed_file ? &signed_file->mode : nullptr))
        result = UpdCode::kFileOpen;
    if (close(handle) != 0 && result == UpdCode::kOk) result = UpdCode::kWrite;
    if (result == UpdCode::kOk && !staged) result = UpdCode::kNothingToDo;
    if (result == UpdCode::kOk && record) {
        *record = MakeRecord(staged, local, location, entry, &verified);
        if (!*record) result = UpdCode::kNothingToDo;
    } else if (result == UpdCode::kOk && !Push(staged, local, location, entry, &verified)) {
        // Not on the list, so never installed: nothing may claim it was.
        result = UpdCode::kNothingToDo;
    }
    if (result != UpdCode::kOk) unlink(staged_path.c_str());
    return result;
}

UpdCode Run::Fetch(const VerLocation *location, const VerFileEntry *entry, upd::HeapString local,
                   upd::PayloadSlot *slot, upd::PendingFile **record)
{
    const upd::HeapString url(IN_strconcat(location->remote_base, kPayloadDir, entry->name, kPayloadSuffix,
                                           static_cast<const char *>(nullptr)));
    if (!url) return UpdCode::kNothingToDo;
    const upd::ReleaseFile *signed_file = SignedFile(location, entry);
    // TakeReleases refused the run already; kept so that no path reaches
    // the download of a file that the release does not name.
    if (m_signed && !signed_file) return UpdCode::kNotListed;
    std::string target;
    int made;
    {
        std::lock_guard<std::mutex> hold(m_shared);
        if (upd::prepare_parents(location->local_dir, entry->name, true, &m_flush,
                                 m_signed ? &m_made_directories : nullptr) != upd::ParentState::kReady) {
            // A directory of the name is a symbolic link or cannot be made.
            return UpdCode::kFileOpen;
        }
        // Before the staged file is written, so that the flush at the commit
        // step reports any write-back error of it.
        m_flush.watch_parent_of(local.get());
        // A new file under a free name: nothing that stands beside the local
        // file is ever written through or removed.
        made = m_work.create(location->local_dir, entry->name, kPayloadSuffix, &target);
    }
    if (made < 0) return UpdCode::kFileOpen;
    close(made);
    UpdProgressInfo info;
    info.remote_url = url.get();
    info.local_file = local.get();
    // A payload is bounded by the size it unpacks to: the signed one when
    // there is one, since the index's may have been made up.
    const uint64_t size = signed_file ? signed_file->size : listed_size(entry);
    DownloadCallBack callback = m_session->progress_callback;
    void *context = &info;
    if (slot) {
        // Through the workers' hook, which calls the host's one at a time
        // and cancels what the run no longer wants.
        slot->info = info;
        callback = &upd::PayloadWorkers::progress;
        context = slot;
    }
    const int downloaded =
        upd::session_download(m_session, url.get(), target.c_str(), callback, context, payload_bound(size));
    if (slot) slot->workers->note_transfer(*slot);
    UpdCode result = UpdCode::kOk;
    if (downloaded != UPD_DL_OK) {
        result = upd::from_download(downloaded);
    } else {
        result = StageFile(location, entry, signed_file, target, local, record);
    }
    unlink(target.c_str());
    return result;
}

UpdCode Run::Refusal(const VerLocation *location, const VerFileEntry *entry) const
{
    if (!entry->name || !upd::name_is_safe(entry->name) || !location->remote_base) return UpdCode::kNothingToDo;
    const upd::HeapString local(upd::join_local(location->local_dir, entry->name, nullptr));
    if (!local) return UpdCode::kNothingToDo;
    if (entry->action == '-') {
        const upd::ParentState parents = upd::prepare_parents(location->local_dir, entry->name, false);
        if (parents != upd::ParentState::kReady && parents != upd::ParentState::kMissing) return UpdCode::kFileOpen;
    }
    return UpdCode::kOk;
}

UpdCode Run::StageParallel(unsigned parallel)
{
    upd::PayloadWorkers workers(m_session->locations, m_session->progress_callback);
    // What fails without a download decides as it would one file at a time:
    // nothing listed after it is fetched.
    size_t index = 0;
    for (const VerLocation *location = m_session->locations; location; location = location->next) {
        for (const VerFileEntry *entry = location->files; entry; entry = entry->next, ++index) {
            const UpdCode refused = Refusal(location, entry);
            if (refused != UpdCode::kOk) {
                workers.fail_at(index, refused);
                break;
            }
        }
        if (workers.failed_index() != SIZE_MAX) break;
    }
    const UpdCode started =
        workers.run(parallel, [this](const upd::PayloadJob &job, upd::PayloadSlot &slot, upd::PendingFile **record) {
            upd::HeapString local(upd::join_local(job.location->local_dir, job.entry->name, nullptr));
            if (!local) return UpdCode::kNothingToDo;
            return Fetch(job.location, job.entry, std::move(local), &slot, record);
        });
    UpdCode result = started != UpdCode::kOk ? started : workers.failure();
    // In list order, as one thread would have put them; a failed run
    // deletes nothing, and its staged files go at the commit step.
    index = 0;
    for (const VerLocation *location = m_session->locations; location; location = location->next) {
        for (const VerFileEntry *entry = location->files; entry; entry = entry->next, ++index) {
            if (entry->action != '-') {
                upd::PendingFile *file = workers.take(index);
                if (file) {
                    file->next = m_pending;
                    m_pending = file;
                }
            } else if (result == UpdCode::kOk) {
                upd::HeapString local(upd::join_local(location->local_dir, entry->name, nullptr));
                result = local ? Delete(location, entry, std::move(local)) : UpdCode::kNothingToDo;
            }
        }
    }
    workers.hand_report_to_caller();
    return result;
}

UpdCode Run::Stage(const VerLocation *location, const VerFileEntry *entry)
{
    // Entries may also come from the host; a name that could reach outside
    // the local directory is never built into a path.
    if (!entry->name || !upd::name_is_safe(entry->name) || !location->remote_base) {
        return UpdCode::kNothingToDo;
    }
    upd::HeapString local(upd::join_local(location->local_dir, entry->name, nullptr));
    if (!local) return UpdCode::kNothingToDo;
    if (entry->action == '-') return Delete(location, entry, std::move(local));
    return Fetch(location, entry, std::move(local));
}

}  // namespace

UpdCode upd::run_session(UpdSession *session)
{
    if (!session) return UpdCode::kNothingToDo;
    // A key that could not be read: nothing is trusted, nothing is touched.
    if (upd::session_extras(session).bad_trusted_key) return UpdCode::kBadTrustedKey;
    // Another check or run on one of the local directories would rewrite
    // the work files under this one: the run waits for nobody and changes
    // nothing then.  The locks are held until the commit is done.
    upd::DirLocks locks;
    for (const VerLocation *location = session->locations; location; location = location->next) {
        if (!location->files) continue;
        const UpdCode held = locks.hold(location->local_dir);
        if (held != UpdCode::kOk) return held;
    }
    for (const VerLocation *location = session->locations; location; location = location->next) {
        if (location->files) upd::clean_work_files(location->local_dir);
    }
    Run run(session);
    UpdCode result = run.Reserve();
    if (result == UpdCode::kOk) result = run.TakeReleases();
    if (result == UpdCode::kOk) result = run.RefuseTooLarge();
    const uint32_t parallel = upd::session_extras(session).parallel;
    if (result == UpdCode::kOk && parallel > 1) {
        result = run.StageParallel(parallel);
    } else {
        for (const VerLocation *location = session->locations; location && result == UpdCode::kOk;
             location = location->next) {
            for (const VerFileEntry *entry = location->files; entry && result == UpdCode::kOk; entry = entry->next) {
                result = run.Stage(location, entry);
            }
        }
    }
    return run.Commit(result);
}

int UpdRun(UpdSession *session)
{
    return upd::to_int(upd::run_session(session));
}
