// Copying one file's contents over another by path, shared by the Sys* and
// the x_* file layers, which differ only in how they open and empty the
// target.
#ifndef UPD_PLATFORM_FILE_COPY_H
#define UPD_PLATFORM_FILE_COPY_H

#include <sys/types.h>

namespace upd {

// How a copy treats its target.
struct CopyTarget {
    int access;         // O_WRONLY or O_RDWR
    mode_t mode;        // of a target that is created (less the mask)
    bool regular_only;  // refuse a target that cannot be emptied (a device, a pipe)
};

// Copies every byte of source into target.  The target is opened without
// being emptied and refused (errno EINVAL) when it is the source itself, by
// the same name or another (a link, a hard link): emptying it would destroy
// the source.  A regular target is then emptied; any other kind is written
// as it is unless the rules refuse it.  False when an open, the emptying, a
// read, a write or a close fails; the reason is left in errno.
bool copy_file(const char *source, const char *target, const CopyTarget &rules);

// Copies from one open handle to another until the end of the source, going
// on after interruptions and short writes; false when a read or a write
// fails on the way.  Neither handle is closed.
bool copy_contents(int from, int to);

}  // namespace upd

#endif
