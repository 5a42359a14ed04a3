// UpdRun: fetch, unpack and verify every listed file, carry out deletions,
// then install everything in one commit step.
#include <string.h>

#include "update/parent_dirs.h"
#include "update/run_flush.h"
#include "upd/update.h"
#include "update/local_names.h"
#include "update/pending_list.h"
#include "update/safe_name.h"
#include "update/session_download.h"
#include "update/unpack.h"

namespace {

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
    explicit Run(UpdSession *session) : m_pSession(session), m_pPending(nullptr) {}
    ~Run() { upd::release_pending(m_pPending); }
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    int Stage(const VerLocation *location, const VerFileEntry *entry);
    int Commit(int result) { return upd::commit_pending(m_pPending, result, m_flush); }

private:
    int Delete(const VerLocation *location, const VerFileEntry *entry, char *local);
    int Fetch(const VerLocation *location, const VerFileEntry *entry, char *local);
    // Puts a record at the front of the pending list; it takes the names.
    // A null staged name records a deletion.
    bool Push(char *staged, char *local, const VerLocation *location, const VerFileEntry *entry);

    UpdSession *m_pSession;
    upd::PendingFile *m_pPending;
    // What the commit step flushes: the file systems of the staged files and
    // the directories whose names the run changed.
    upd::RunFlush m_flush;
};

bool Run::Push(char *staged, char *local, const VerLocation *location, const VerFileEntry *entry)
{
    upd::PendingFile *file = static_cast<upd::PendingFile *>(SysAlloc0(sizeof(upd::PendingFile)));
    if (!file) return false;
    file->staged = staged;
    file->local = local;
    file->root = location->local_dir;
    file->name = entry->name;
    file->next = m_pPending;
    m_pPending = file;
    return true;
}

int Run::Delete(const VerLocation *location, const VerFileEntry *entry, char *local)
{
    switch (upd::prepare_parents(location->local_dir, entry->name, false)) {
    case upd::ParentState::kReady:
        // The directory is flushed at the commit step, whatever the result.
        if (SysFsFileExists(local) && SysFsFileRemove(local)) m_flush.note_parent_of(local);
        break;
    case upd::ParentState::kMissing: break;  // nothing there to remove
    default:
        // A directory of the name is a symbolic link: never followed.
        IN_free(local);
        return UPD_FILE_OPEN;
    }
    if (!Push(nullptr, local, location, entry)) {
        IN_free(local);
        return UPD_NOTHING_TO_DO;
    }
    return UPD_OK;
}

int Run::Fetch(const VerLocation *location, const VerFileEntry *entry, char *local)
{
    char *target = upd::join_local(location->local_dir, entry->name, kPayloadSuffix);
    char *staged = upd::join_local(location->local_dir, entry->name, kStagedSuffix);
    char *url = IN_strconcat(location->remote_base, kPayloadDir, entry->name, kPayloadSuffix,
                             static_cast<const char *>(nullptr));
    int result = UPD_OK;
    if (!target || !staged || !url) {
        result = UPD_NOTHING_TO_DO;
    } else if (upd::prepare_parents(location->local_dir, entry->name, true, &m_flush) != upd::ParentState::kReady) {
        // A directory of the name is a symbolic link or cannot be made.
        result = UPD_FILE_OPEN;
    } else {
        // Before the staged file is written, so that the flush at the commit
        // step reports any write-back error of it.
        m_flush.watch_parent_of(staged);
        // A leftover under the download target is never written through.
        SysFsFileRemove(target);
        UpdProgressInfo info;
        info.remote_url = url;
        info.local_file = local;
        const int downloaded = upd::session_download(m_pSession, url, target, m_pSession->progress_callback, &info);
        if (downloaded != UPD_DL_OK) {
            result = transform_retcode(static_cast<uint32_t>(downloaded));
        } else {
            result = upd::unpack_payload(target, staged, local);
        }
        SysFsFileRemove(target);
        if (result == UPD_OK) {
            char computed[33];
            if (!VerDoMd5File(staged, computed) || strcmp(computed, entry->digest) != 0) {
                SysFsFileRemove(staged);
                result = UPD_BAD_DIGEST;
            }
        }
        if (result == UPD_OK) keep_permissions(local, staged);
        if (result == UPD_OK) {
            if (Push(staged, local, location, entry)) {
                staged = nullptr;
                local = nullptr;
            } else {
                // Not on the list, so never installed: nothing may claim it was.
                SysFsFileRemove(staged);
                result = UPD_NOTHING_TO_DO;
            }
        }
    }
    IN_free(target);
    IN_free(staged);
    IN_free(url);
    IN_free(local);
    return result;
}

int Run::Stage(const VerLocation *location, const VerFileEntry *entry)
{
    // Entries may also come from the host; a name that could reach outside
    // the local directory is never built into a path.
    if (!entry->name || !upd::name_is_safe(entry->name) || !location->remote_base) {
        return UPD_NOTHING_TO_DO;
    }
    char *local = upd::join_local(location->local_dir, entry->name, nullptr);
    if (!local) return UPD_NOTHING_TO_DO;
    if (entry->action == '-') return Delete(location, entry, local);
    return Fetch(location, entry, local);
}

}  // namespace

int UpdRun(UpdSession *session)
{
    if (!session) return UPD_NOTHING_TO_DO;
    Run run(session);
    int result = UPD_OK;
    for (const VerLocation *location = session->locations; location && result == UPD_OK; location = location->next) {
        for (const VerFileEntry *entry = location->files; entry && result == UPD_OK; entry = entry->next) {
            result = run.Stage(location, entry);
        }
    }
    return run.Commit(result);
}
