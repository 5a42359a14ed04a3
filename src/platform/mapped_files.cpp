// Read-only mapped views of open files.  Each view is remembered with the
// length it was mapped with, so that it is released whole even when the file
// grew or shrank in between.
#include <sys/mman.h>

#include <map>
#include <mutex>
#include <new>

#include "upd/platform.h"

namespace {

std::mutex view_lock;

std::map<void *, size_t> &view_lengths()
{
    // Never destroyed: a host may release views while the process exits.
    static std::map<void *, size_t> *table = new std::map<void *, size_t>;
    return *table;
}

bool remember_view(void *view, size_t length)
{
    try {
        std::lock_guard<std::mutex> guard(view_lock);
        view_lengths()[view] = length;
        return true;
    } catch (...) {
        return false;
    }
}

// Answers the mapped length of a remembered view and forgets it; 0 when the
// view is not one of ours.
size_t forget_view(void *view)
{
    std::lock_guard<std::mutex> guard(view_lock);
    auto &table = view_lengths();
    auto it = table.find(view);
    if (it == table.end()) return 0;
    size_t length = it->second;
    table.erase(it);
    return length;
}

}  // namespace

int SysCreateMmapFile(int handle)
{
    return handle;
}

void *SysMapViewMmapFile(int mapping, uint32_t offset_low, uint32_t offset_high, uint32_t length)
{
    (void)offset_high;
    if (mapping < 0) return nullptr;
    SysSize64 size = SysFileSize(mapping);
    const unsigned long long total = (static_cast<unsigned long long>(size.high) << 32) | size.low;
    if (total == 0) return nullptr;
    if (length == 0) {
        // The whole file, as far as a 32-bit length can describe it.
        if (size.high != 0) return nullptr;
        length = size.low;
    }
    // A view reaching past the end of the file would fault when read.
    if (static_cast<unsigned long long>(offset_low) + length > total) return nullptr;
    void *view = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, mapping, static_cast<off_t>(offset_low));
    if (view == MAP_FAILED) return nullptr;
    if (!remember_view(view, length)) {
        munmap(view, length);
        return nullptr;
    }
    return view;
}

void SysUnmapViewMmapFile(int mapping, void *view)
{
    (void)mapping;
    if (!view) return;
    size_t length = forget_view(view);
    if (length != 0) munmap(view, length);
}

void SysCloseMmapFile(int mapping)
{
    (void)mapping;
}
