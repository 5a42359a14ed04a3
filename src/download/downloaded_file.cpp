// CDownloadedFile: the local file one transfer writes its body into, opened
// fresh or cut back for resumption.
#include <errno.h>
#include <stdio.h>

#include "download/resume_target.h"
#include "download/transfer_info.h"
#include "platform/write_all.h"
#include "upd/download.h"
#include "upd/platform.h"

namespace {

// A resumed file loses this many bytes from its end (one receive of the
// exchange); they are fetched again.
const int kResumeCutBack = 8096;

}  // namespace

int upd::resume_offset_of(const char *path)
{
    x_fileex_file *file = x_fileex_open(path, "rb");
    if (file == nullptr) return 0;
    // The same moves as a resumed open makes, without the cut.
    x_fileex_seek(file, -kResumeCutBack, SEEK_END);
    const int here = x_fileex_tell(file);
    x_fileex_close(file);
    return here > 0 ? here : 0;
}

bool upd::opens_target_late(int resume, const char *path)
{
    return resume != 0 && path != nullptr && x_fs_file_exists(path);
}

int upd::resume_offset(const CDownloadManager *manager)
{
    if (manager->m_pFile != nullptr) return manager->m_pFile->m_nOffset;
    return manager->m_bResume == 1 ? resume_offset_of(manager->m_sLocalFile) : 0;
}

CDownloadedFile::CDownloadedFile(const char *path, int resume) : m_sFileName(path), m_hFile(nullptr), m_nOffset(0)
{
    if (resume != 0 && x_fs_file_exists(path)) {
        m_hFile = x_fileex_open(path, "r+b");
        if (m_hFile == nullptr) {
            upd::note_errno(upd::DlCode::kFileNotOpen, errno);
            return;
        }
        // Refused (position unchanged at the start) for a shorter file.
        x_fileex_seek(m_hFile, -kResumeCutBack, SEEK_END);
        x_fileex_truncate(m_hFile);
        const int here = x_fileex_tell(m_hFile);
        m_nOffset = here > 0 ? here : 0;
        return;
    }
    m_hFile = x_fileex_open(path, "w+b");
    // The transfer goes on and ends on the closed file when the body comes.
    if (m_hFile == nullptr) upd::note_errno(upd::DlCode::kFileNotOpen, errno);
}

CDownloadedFile::~CDownloadedFile()
{
    if (m_hFile != nullptr) x_fileex_close(m_hFile);
}

int CDownloadedFile::WriteData(const void *data, int length)
{
    if (m_hFile == nullptr) return UPD_DL_FILE_NOT_OPEN;
    if (length < 0 || (data == nullptr && length > 0)) return UPD_DL_WRITE;
    // The file layer answers 1 whatever the write did, so the count written
    // decides: a short write is continued, a failed one is reported.  The
    // offset follows the bytes that reached the file, for a later resume.
    const bool whole = upd::write_fully(static_cast<const char *>(data), length, [this](const char *block, int size) {
        int put = -1;
        x_fileex_write(m_hFile, block, size, &put);
        if (put > 0) m_nOffset += put;
        if (put < 0) upd::note_errno(upd::DlCode::kWrite, errno);
        return put;
    });
    if (!whole) return UPD_DL_WRITE;
    return UPD_DL_OK;
}
