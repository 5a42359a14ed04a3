// The version index check: download versions.dat, compare every named file
// with the local copy and rebuild the location's list of entries.
#include <string.h>

#include "platform/heap_string.h"
#include "upd/update.h"
#include "update/entries.h"
#include "update/index_lines.h"
#include "update/local_names.h"
#include "update/passes.h"
#include "update/safe_name.h"
#include "update/session_download.h"
#include "update/upd_code.h"

namespace {

using upd::UpdCode;

const char kIndexName[] = "versions.dat";
const char kStandInSuffix[] = ".kivpnd";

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

// Whether the line's action asks for work on the file at path.
bool is_listed(char action, const char *token, const char *path)
{
    char computed[33];
    switch (action) {
    case '+': return !VerDoMd5File(path, computed) || !same_digest(token, computed);
    case '0': return VerDoMd5File(path, computed) && !same_digest(token, computed);
    case '-': return SysFsFileExists(path) != 0;
    default: return false;
    }
}

// The list being rebuilt, with its last entry for appending.
struct ListBuilder {
    VerLocation *location;
    VerFileEntry *tail;
};

void check_line(const char *line, size_t length, void *context)
{
    ListBuilder *builder = static_cast<ListBuilder *>(context);
    VerLocation *location = builder->location;
    upd::IndexLine parsed;
    if (!upd::parse_index_line(line, length, &parsed)) return;
    if (parsed.action != '+' && parsed.action != '0' && parsed.action != '-') return;
    // A name that could reach outside the local directory is not listed.
    if (!upd::name_is_safe(parsed.name)) return;

    const upd::HeapString stand_in(upd::join_local(location->local_dir, parsed.name, kStandInSuffix));
    const upd::HeapString local(upd::join_local(location->local_dir, parsed.name, nullptr));
    if (!stand_in || !local) return;
    const char *path = SysFsFileExists(stand_in.get()) ? stand_in.get() : local.get();
    if (is_listed(parsed.action, parsed.digest, path)) {
        SysSize64 size;
        size.high = 0;
        size.low = parsed.size;
        upd::add_file_at_tail(location, &builder->tail, parsed.name, size, parsed.action, parsed.digest);
    }
}

// Maps the downloaded index and lists its lines; false when the file cannot
// be opened, is empty or cannot be mapped.
bool read_index(const char *index_path, VerLocation *location)
{
    int handle = -1;
    if (!SysCreateFile(index_path, "r", &handle)) return false;
    const SysSize64 size = SysFileSize(handle);
    bool read = false;
    if (size.high == 0 && size.low != 0) {
        const int mapping = SysCreateMmapFile(handle);
        if (mapping != -1) {
            void *view = SysMapViewMmapFile(mapping, 0, 0, 0);
            if (view) {
                ListBuilder builder = {location, nullptr};
                upd::split_index_lines(static_cast<const char *>(view), size.low, check_line, &builder);
                SysUnmapViewMmapFile(mapping, view);
                read = true;
            }
            SysCloseMmapFile(mapping);
        }
    }
    SysClose(handle);
    return read;
}

// One location's check; see UpdCheckVer.
UpdCode check_location(UpdSession *session, VerLocation *location)
{
    if (!location || is_empty(location->remote_base) || is_empty(location->local_dir)) {
        return UpdCode::kNothingToDo;
    }
    const upd::HeapString url(IN_strconcat(location->remote_base, kIndexName, static_cast<const char *>(nullptr)));
    const upd::HeapString index_path(upd::join_local(location->local_dir, kIndexName, nullptr));
    if (!url || !index_path) return UpdCode::kNothingToDo;

    // Whatever stands under the index name (a leftover, or a symbolic link
    // planted to have the download written through it) goes first.
    SysFsFileRemove(index_path.get());
    const int downloaded = upd::session_download(session, url.get(), index_path.get(), nullptr, nullptr, 0);
    if (downloaded != UPD_DL_OK) {
        // The previous list stays; so does whatever the download left.
        return upd::from_download(downloaded);
    }

    upd::release_entries(location->files);
    location->files = nullptr;
    location->file_count = 0;

    read_index(index_path.get(), location);
    SysFsFileRemove(index_path.get());
    return location->file_count > 0 ? UpdCode::kOk : UpdCode::kNothingToDo;
}

}  // namespace

int UpdCheckVer(UpdSession *session, VerLocation *location)
{
    return upd::to_int(check_location(session, location));
}

UpdCode upd::check_session(UpdSession *session)
{
    if (!session) return UpdCode::kNothingToDo;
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
