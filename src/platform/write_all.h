// Writing a whole block through the portability layer's handles.
#ifndef UPD_PLATFORM_WRITE_ALL_H
#define UPD_PLATFORM_WRITE_ALL_H

namespace upd {

// Writes all count bytes to the handle, going on after short writes and
// interruptions; false when a write fails or makes no progress.
bool write_all(int handle, const char *data, int count);

}  // namespace upd

#endif
