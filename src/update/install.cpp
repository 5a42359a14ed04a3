// UpdRun: fetch, unpack and verify every listed file, carry out deletions,
// then install everything in one commit step.
#include <string.h>

#include <utility>

#include "platform/heap_string.h"
#include "upd/update.h"
#include "update/local_names.h"
#include "update/parent_dirs.h"
#include "update/passes.h"
#include "update/pending_list.h"
#include "update/run_flush.h"
#include "update/safe_name.h"
#include "update/session_download.h"
#include "update/unpack.h"
#include "update/upd_code.h"

namespace {

using upd::UpdCode;

const char kPayloadDir[] = "kiv/";
const char kPayloadSuffix[] = ".gzip";
const char kStagedSuffix[] = ".updpnd";

// A file that replaces another keeps its permission bits (an updated program
// stays executable, a private file stays private); set-id bits are not
// carried over.  The commit step's flush covers the mode with the contents.
void keep_permissions(const char *local, const char *staged)
{
    unsigned int mode = 0;
    if (!SysFsFileExists(local) || !SysFsFileGetAttributes(local, &mode)) return;
    SysFsFileSetAttributes(staged, mode & 0777);
}

class Run {
public:
    explicit Run(UpdSession *session) : m_session(session), m_pending(nullptr) {}
    ~Run() { upd::release_pending(m_pending); }
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    UpdCode Stage(const VerLocation *location, const VerFileEntry *entry);
    UpdCode Commit(UpdCode result) { return upd::commit_pending(m_pending, result, m_flush); }

private:
    UpdCode Delete(const VerLocation *location, const VerFileEntry *entry, upd::HeapString local);
    UpdCode Fetch(const VerLocation *location, const VerFileEntry *entry, upd::HeapString local);
    // Puts a record at the front of the pending list; on success it takes
    // both names (staged empty for a deletion), on failure they stay.
    bool Push(upd::HeapString &staged, upd::HeapString &local, const VerLocation *location, const VerFileEntry *entry);

    UpdSession *m_session;
    upd::PendingFile *m_pending;
    // What the commit step flushes: the file systems of the staged files and
    // the directories whose names the run changed.
    upd::RunFlush m_flush;
};

bool Run::Push(upd::HeapString &staged, upd::HeapString &local, const VerLocation *location, const VerFileEntry *entry)
{
    upd::PendingFile *file = static_cast<upd::PendingFile *>(SysAlloc0(sizeof(upd::PendingFile)));
    if (!file) return false;
    file->staged = staged.release();
    file->local = local.release();
    file->root = location->local_dir;
    file->name = entry->name;
    file->next = m_pending;
    m_pending = file;
    return true;
}

UpdCode Run::Delete(const VerLocation *location, const VerFileEntry *entry, upd::HeapString local)
{
    switch (upd::prepare_parents(location->local_dir, entry->name, false)) {
    case upd::ParentState::kReady:
        // The directory is flushed at the commit step, whatever the result.
        if (SysFsFileExists(local.get()) && SysFsFileRemove(local.get())) m_flush.note_parent_of(local.get());
        break;
    case upd::ParentState::kMissing: break;  // nothing there to remove
    default:
        // A directory of the name is a symbolic link: never followed.
        return UpdCode::kFileOpen;
    }
    upd::HeapString no_staged;
    if (!Push(no_staged, local, location, entry)) return UpdCode::kNothingToDo;
    return UpdCode::kOk;
}

UpdCode Run::Fetch(const VerLocation *location, const VerFileEntry *entry, upd::HeapString local)
{
    const upd::HeapString target(upd::join_local(location->local_dir, entry->name, kPayloadSuffix));
    upd::HeapString staged(upd::join_local(location->local_dir, entry->name, kStagedSuffix));
    const upd::HeapString url(IN_strconcat(location->remote_base, kPayloadDir, entry->name, kPayloadSuffix,
                                           static_cast<const char *>(nullptr)));
    if (!target || !staged || !url) return UpdCode::kNothingToDo;
    if (upd::prepare_parents(location->local_dir, entry->name, true, &m_flush) != upd::ParentState::kReady) {
        // A directory of the name is a symbolic link or cannot be made.
        return UpdCode::kFileOpen;
    }
    // Before the staged file is written, so that the flush at the commit
    // step reports any write-back error of it.
    m_flush.watch_parent_of(staged.get());
    // A leftover under the download target is never written through.
    SysFsFileRemove(target.get());
    UpdProgressInfo info;
    info.remote_url = url.get();
    info.local_file = local.get();
    const int downloaded =
        upd::session_download(m_session, url.get(), target.get(), m_session->progress_callback, &info, 0);
    UpdCode result = UpdCode::kOk;
    if (downloaded != UPD_DL_OK) {
        result = upd::from_download(downloaded);
    } else {
        result = upd::unpack_payload(target.get(), staged.get(), local.get());
    }
    SysFsFileRemove(target.get());
    if (result != UpdCode::kOk) return result;

    char computed[33];
    if (!VerDoMd5File(staged.get(), computed) || strcmp(computed, entry->digest) != 0) {
        SysFsFileRemove(staged.get());
        return UpdCode::kBadDigest;
    }
    keep_permissions(local.get(), staged.get());
    if (!Push(staged, local, location, entry)) {
        // Not on the list, so never installed: nothing may claim it was.
        SysFsFileRemove(staged.get());
        return UpdCode::kNothingToDo;
    }
    return UpdCode::kOk;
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
    Run run(session);
    UpdCode result = UpdCode::kOk;
    for (const VerLocation *location = session->locations; location && result == UpdCode::kOk;
         location = location->next) {
        for (const VerFileEntry *entry = location->files; entry && result == UpdCode::kOk; entry = entry->next) {
            result = run.Stage(location, entry);
        }
    }
    return run.Commit(result);
}

int UpdRun(UpdSession *session)
{
    return upd::to_int(upd::run_session(session));
}
