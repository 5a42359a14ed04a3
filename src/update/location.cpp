// Location records and their file entries.
#include <stdint.h>
#include <string.h>

#include "upd/update.h"
#include "update/entries.h"
#include "update/release_store.h"

namespace upd {

// Builds and frees a location's linked list of file entries. Adding a file checks its input, puts
// the entry and its name into one block and links it last; freeing walks the list, then drops the
// location's own strings and block. Entries come from list_allocate but go back through IN_free,
// so a replacement allocator must return memory that IN_free accepts.
void *(*list_allocate)(size_t size) = IN_malloc;

namespace {

// The name kept in the entry's own block.
char *inline_name(VerFileEntry *entry)
{
    return reinterpret_cast<char *>(entry + 1);
}

}  // namespace

void release_entries(VerFileEntry *first)
{
    while (first) {
        VerFileEntry *next = first->next;
        // A name that has been pointed elsewhere is a separate block; one still behind the entry
        // goes with it, and freeing it alone would hand IN_free an address inside a block.
        if (first->name != inline_name(first)) IN_free(first->name);
        IN_free(first);
        first = next;
    }
}

}  // namespace upd

VerLocation *VerInit(void)
{
    return static_cast<VerLocation *>(SysAlloc0(sizeof(VerLocation)));
}

void VerUninit(VerLocation *location)
{
    if (!location) return;
    IN_free(location->local_dir);
    IN_free(location->local_path);
    IN_free(location->remote_base);
    upd::release_entries(location->files);
    // A later location at the same address starts with no release.
    upd::forget_location_release(location);
    IN_free(location);
}

namespace upd {

int add_file_at_tail(VerLocation *location, VerFileEntry **tail, const char *name, SysSize64 size, char action,
                     const char *digest)
{
    if (!location || !name) return 0;
    // The digest must fit the entry's 33 characters with its terminator.
    if (!digest || strnlen(digest, 33) > 32) return 0;
    const size_t name_size = strlen(name) + 1;
    if (name_size > SIZE_MAX - sizeof(VerFileEntry)) return 0;
    VerFileEntry *entry = static_cast<VerFileEntry *>(list_allocate(sizeof(VerFileEntry) + name_size));
    if (!entry) return 0;
    memset(entry, 0, sizeof(VerFileEntry));
    entry->name = inline_name(entry);
    memcpy(entry->name, name, name_size);
    entry->size.high = size.high;
    entry->size.low = size.low;
    entry->action = action;
    strcpy(entry->digest, digest);
    entry->next = nullptr;

    VerFileEntry **link = &location->files;
    // A tail from an earlier call spares the walk from the head, but it must belong to this
    // location's list, which is not checked.
    if (tail && *tail) link = &(*tail)->next;
    while (*link) link = &(*link)->next;
    *link = entry;
    if (tail) *tail = entry;
    location->file_count++;
    return 1;
}

}  // namespace upd

int VerAddFile(VerLocation *location, const char *name, SysSize64 size, char action, const char *digest)
{
    return upd::add_file_at_tail(location, nullptr, name, size, action, digest);
}
