// Writing a whole block: the one loop that goes on after short writes, for
// the portability layer's handles and for the download target's file.
#ifndef UPD_PLATFORM_WRITE_ALL_H
#define UPD_PLATFORM_WRITE_ALL_H

namespace upd {

// Hands the block to write_once until every byte is taken.  write_once(data,
// count) writes at most count bytes and answers how many it took, or 0 or
// less when it failed; a write that takes nothing is a failure, so the loop
// always ends.  False when a write failed.
template <typename WriteOnce> bool write_fully(const char *data, int count, WriteOnce write_once)
{
    while (count > 0) {
        const int done = write_once(data, count);
        if (done <= 0) return false;
        data += done;
        count -= done;
    }
    return true;
}

// Writes all count bytes to the handle through SysWrite, retrying after
// interruptions; false when a write fails or makes no progress.
bool write_all(int handle, const char *data, int count);

}  // namespace upd

#endif
