// A resumed transfer leaves an existing target exactly as it is until the
// server has answered: the Range asks for what the file would keep, and the
// file is cut to that only when a 206 continues it there (a 200 empties it).
// Until then CDownloadManager::m_pFile is null.
#ifndef UPD_DOWNLOAD_RESUME_TARGET_H
#define UPD_DOWNLOAD_RESUME_TARGET_H

#include <stdint.h>

class CDownloadManager;
class CDownloadedFile;

namespace upd {

// The length a resumed CDownloadedFile of path keeps: the file less its last
// 8096 bytes, 0 for a shorter file or one that cannot be read.
int64_t resume_offset_of(const char *path);

// A resumed transfer onto an existing file opens it only once answered.
bool opens_target_late(int resume, const char *path);

// Where the body of a 206 must continue the target: the open file's length,
// or what a resumed open of it would keep.
int64_t resume_offset(const CDownloadManager *manager);

// The bytes the file holds from its start, at full width: its m_nOffset
// stops at INT_MAX.
int64_t file_offset(const CDownloadedFile *file);

}  // namespace upd

#endif
