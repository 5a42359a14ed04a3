// CDownloadedFile: the local file one transfer writes its body into, opened
// fresh or cut back for resumption.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "download/resume_target.h"
#include "download/transfer_info.h"
#include "download/transfer_state.h"
#include "platform/write_all.h"
#include "upd/download.h"
#include "upd/platform.h"

namespace {

// A resumed file loses this many bytes from its end; they are fetched
// again.  Hosts see it in the Range asked, so it stays what it always was,
// whatever the size of the body's receives now.
const int kResumeCutBack = 8096;

// The full offsets of the files, which m_nOffset (an int member of a record
// hosts compile against) cannot hold past 2 GiB.  Keyed by the object's
// address; an object missing from it (a copy) counts by its m_nOffset.
std::mutex offsets_mutex;

std::map<const CDownloadedFile *, int64_t> &offsets()
{
    // Never destroyed: a transfer on another thread may outlive static
    // destruction at exit.
    static auto *entries = new std::map<const CDownloadedFile *, int64_t>();
    return *entries;
}

void set_offset(CDownloadedFile *file, int64_t offset)
{
    {
        const std::lock_guard<std::mutex> lock(offsets_mutex);
        offsets()[file] = offset;
    }
    file->m_nOffset = upd::clamp_count(offset);
}

// Moves the file's offset on by count bytes just written: one lock and one
// look-up a write.
void advance_offset(CDownloadedFile *file, int count)
{
    int64_t offset;
    {
        const std::lock_guard<std::mutex> lock(offsets_mutex);
        const auto entry = offsets().find(file);
        if (entry != offsets().end()) {
            entry->second += count;
            offset = entry->second;
        } else {
            offset = static_cast<int64_t>(file->m_nOffset) + count;
            offsets()[file] = offset;
        }
    }
    file->m_nOffset = upd::clamp_count(offset);
}

// What a resumed open keeps of a file of size bytes.
int64_t kept_part(int64_t size)
{
    return size > kResumeCutBack ? size - kResumeCutBack : 0;
}

// The size of the regular file at path, or -1.  Read through the system's
// own off_t: the file layer's positions stop at INT_MAX.
int64_t file_size(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

}  // namespace

int64_t upd::resume_offset_of(const char *path)
{
    // Only a file that can be read is resumed.
    x_fileex_file *file = x_fileex_open(path, "rb");
    if (file == nullptr) return 0;
    x_fileex_close(file);
    const int64_t size = file_size(path);
    return size > 0 ? kept_part(size) : 0;
}

int64_t upd::file_offset(const CDownloadedFile *file)
{
    const std::lock_guard<std::mutex> lock(offsets_mutex);
    const auto entry = offsets().find(file);
    return entry != offsets().end() ? entry->second : file->m_nOffset;
}

bool upd::opens_target_late(int resume, const char *path)
{
    return resume != 0 && path != nullptr && x_fs_file_exists(path);
}

int64_t upd::resume_offset(const CDownloadManager *manager)
{
    if (manager->m_pFile != nullptr) return file_offset(manager->m_pFile);
    return manager->m_bResume == 1 ? resume_offset_of(manager->m_sLocalFile) : 0;
}

CDownloadedFile::CDownloadedFile(const char *path, int resume) : m_sFileName(path), m_hFile(nullptr), m_nOffset(0)
{
    set_offset(this, 0);
    if (resume != 0 && x_fs_file_exists(path)) {
        // Opened to append: every write goes to the end, where the cut
        // leaves it, however far past 2 GiB that is.
        m_hFile = x_fileex_open(path, "a+b");
        if (m_hFile == nullptr) {
            upd::note_errno(upd::DlCode::kFileNotOpen, errno);
            return;
        }
        const int64_t size = file_size(path);
        const int64_t keep = kept_part(size);
        // A file that cannot be cut is not written: appending would leave
        // its old end in the middle.
        if (size < 0 || truncate(path, static_cast<off_t>(keep)) != 0) {
            upd::note_errno(upd::DlCode::kFileNotOpen, errno);
            x_fileex_close(m_hFile);
            m_hFile = nullptr;
            return;
        }
        set_offset(this, keep);
        return;
    }
    m_hFile = x_fileex_open(path, "w+b");
    // The transfer goes on and ends on the closed file when the body comes.
    if (m_hFile == nullptr) upd::note_errno(upd::DlCode::kFileNotOpen, errno);
}

CDownloadedFile::~CDownloadedFile()
{
    if (m_hFile != nullptr) x_fileex_close(m_hFile);
    const std::lock_guard<std::mutex> lock(offsets_mutex);
    offsets().erase(this);
}

int CDownloadedFile::WriteData(const void *data, int length)
{
    if (m_hFile == nullptr) return UPD_DL_FILE_NOT_OPEN;
    if (length < 0 || (data == nullptr && length > 0)) return UPD_DL_WRITE;
    // The file layer answers 1 whatever the write did, so the count written
    // decides: a short write is continued, a failed one is reported.  The
    // offset follows the bytes that reached the file, for a later resume.
    int written = 0;
    const bool whole =
        upd::write_fully(static_cast<const char *>(data), length, [this, &written](const char *block, int size) {
            int put = -1;
            x_fileex_write(m_hFile, block, size, &put);
            if (put > 0) written += put;
            if (put < 0) upd::note_errno(upd::DlCode::kWrite, errno);
            return put;
        });
    advance_offset(this, written);
    if (!whole) return UPD_DL_WRITE;
    return UPD_DL_OK;
}
