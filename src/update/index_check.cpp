// The version index check: download versions.dat, compare every named file
// with the local copy and rebuild the location's list of entries.
#include <string.h>

#include "upd/update.h"
#include "update/entries.h"
#include "update/index_lines.h"
#include "update/local_names.h"
#include "update/safe_name.h"
#include "update/session_download.h"

namespace {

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

    char *stand_in = upd::join_local(location->local_dir, parsed.name, kStandInSuffix);
    char *local = upd::join_local(location->local_dir, parsed.name, nullptr);
    if (stand_in && local) {
        const char *path = SysFsFileExists(stand_in) ? stand_in : local;
        if (is_listed(parsed.action, parsed.digest, path)) {
            SysSize64 size;
            size.high = 0;
            size.low = parsed.size;
            upd::add_file_at_tail(location, &builder->tail, parsed.name, size, parsed.action, parsed.digest);
        }
    }
    IN_free(stand_in);
    IN_free(local);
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

}  // namespace

int UpdCheckVer(UpdSession *session, VerLocation *location)
{
    if (!location || is_empty(location->remote_base) || is_empty(location->local_dir)) {
        return UPD_NOTHING_TO_DO;
    }
    char *url = IN_strconcat(location->remote_base, kIndexName, static_cast<const char *>(nullptr));
    char *index_path = upd::join_local(location->local_dir, kIndexName, nullptr);
    if (!url || !index_path) {
        IN_free(url);
        IN_free(index_path);
        return UPD_NOTHING_TO_DO;
    }

    // Whatever stands under the index name (a leftover, or a symbolic link
    // planted to have the download written through it) goes first.
    SysFsFileRemove(index_path);
    const int downloaded = upd::session_download(session, url, index_path, nullptr, nullptr);
    IN_free(url);
    if (downloaded != UPD_DL_OK) {
        // The previous list stays; so does whatever the download left.
        IN_free(index_path);
        return transform_retcode(static_cast<uint32_t>(downloaded));
    }

    upd::release_entries(location->files);
    location->files = nullptr;
    location->file_count = 0;

    read_index(index_path, location);
    SysFsFileRemove(index_path);
    IN_free(index_path);
    return location->file_count > 0 ? UPD_OK : UPD_NOTHING_TO_DO;
}

int UpdCheck(UpdSession *session)
{
    if (!session) return UPD_NOTHING_TO_DO;
    bool any_work = false;
    int last_failure = UPD_OK;
    for (VerLocation *location = session->locations; location; location = location->next) {
        const int result = UpdCheckVer(session, location);
        if (result == UPD_OK) {
            any_work = true;
        } else {
            last_failure = result;
        }
    }
    session->last_check_time = SysGetTimeStamp();
    return any_work ? UPD_OK : last_failure;
}
