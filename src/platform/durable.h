// The flush primitives of the portability layer: opening without losing an
// interruption, flushing a directory so that the names in it survive a power
// loss, and starting a file's write-back early.  Internal; nothing here is
// exported.
#ifndef UPD_PLATFORM_DURABLE_H
#define UPD_PLATFORM_DURABLE_H

#include <sys/types.h>

#include <string>

namespace upd {

// open(path, flags | O_CLOEXEC, mode), repeated while it is interrupted;
// the descriptor, or -1.  mode counts only when flags create the file.
int open_retrying(const char *path, int flags, mode_t mode = 0);

// The directory that holds path, without trailing '/' ("." for a bare name,
// "/" for a name in the root).  Throws std::bad_alloc when out of memory.
std::string parent_directory(const char *path);

// Flushes a directory, so that names created, renamed or removed in it
// survive a power loss; true on success.
bool sync_directory(const char *path);

// Flushes the directory that holds path ("." for a bare name).
bool sync_parent_directory(const char *path);

// Starts writing an open file's dirty data to disk without waiting for it
// (a hint: nothing is durable before a flush); true when the request was
// accepted.
bool start_writeback(int handle);

}  // namespace upd

#endif
