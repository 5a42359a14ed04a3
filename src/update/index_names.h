// The names that one version index has already used, so that a later line
// for the same name is skipped: each file gets one outcome per check, never
// a fetch and a delete, nor two fetches into one staged name.  Internal.
#ifndef UPD_UPDATE_INDEX_NAMES_H
#define UPD_UPDATE_INDEX_NAMES_H

#include <stddef.h>
#include <stdint.h>

struct evp_md_ctx_st;

namespace upd {

// A set of 127-bit MD5 hashes of names, not copies of them, in one block of
// 16 bytes per name, filled in a first walk over the index and sorted, then
// asked in a second walk.  Sorting keeps every look-up logarithmic whatever
// names the server picks; two names sharing a hash (not found by chance) only
// make the later one count as used.
class IndexNames {
public:
    IndexNames() = default;
    ~IndexNames();
    IndexNames(const IndexNames &) = delete;
    IndexNames &operator=(const IndexNames &) = delete;

    // Room for count names, dropping any held; false when it cannot be had.
    bool reserve(size_t count);
    // Puts a name in (at most the count reserved); false when its hash
    // cannot be computed or no room is left.
    bool add(const char *name);
    // Sorts what was added; between the adds and the first claim.
    void seal();
    // kFirst the first time a name that was added is claimed; kUsed for each
    // later claim and for a name never added; kFailed when the hash cannot
    // be computed.
    enum class Claim { kFirst, kUsed, kFailed };
    Claim claim(const char *name);

private:
    struct Key {
        uint64_t high;
        uint64_t low;  // lowest bit: claimed
    };
    bool hash(const char *name, Key *key);

    evp_md_ctx_st *m_md5 = nullptr;
    Key *m_keys = nullptr;
    size_t m_room = 0;
    size_t m_count = 0;
};

}  // namespace upd

#endif
