// The set of names used by one version index.
#include "update/index_names.h"

#include <openssl/evp.h>
#include <string.h>

#include <algorithm>

#include "upd/platform.h"
#include "update/entries.h"

namespace upd {

namespace {

// Turns each name into a 16-byte MD5 key and answers whether that name has been claimed before.
// Keys are appended by add, ordered by seal and then binary-searched by claim, so reserve, add,
// seal and claim must run in that order. The lowest key bit holds the claimed mark, set in place.
const uint64_t kClaimed = 1;

bool key_less(uint64_t a_high, uint64_t a_low, uint64_t b_high, uint64_t b_low)
{
    return a_high != b_high ? a_high < b_high : a_low < b_low;
}

}  // namespace

IndexNames::~IndexNames()
{
    EVP_MD_CTX_free(m_md5);
    IN_free(m_keys);
}

bool IndexNames::reserve(size_t count)
{
    IN_free(m_keys);
    m_keys = nullptr;
    m_room = 0;
    m_count = 0;
    if (count == 0) return true;
    // Keeps count * sizeof(Key) from wrapping to a block too small for the adds.
    if (count > SIZE_MAX / sizeof(Key)) return false;
    if (!m_md5) m_md5 = EVP_MD_CTX_new();
    if (!m_md5) return false;
    m_keys = static_cast<Key *>(list_allocate(count * sizeof(Key)));
    if (!m_keys) return false;
    m_room = count;
    return true;
}

bool IndexNames::hash(const char *name, Key *key)
{
    unsigned char digest[16];
    unsigned int length = 0;
    if (!m_md5 || EVP_DigestInit_ex(m_md5, EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(m_md5, name, strlen(name)) != 1 || EVP_DigestFinal_ex(m_md5, digest, &length) != 1 ||
        length != 16) {
        return false;
    }
    uint64_t high = 0;
    uint64_t low = 0;
    for (int i = 0; i < 8; ++i) {
        high = (high << 8) | digest[i];
        low = (low << 8) | digest[8 + i];
    }
    key->high = high;
    // Every key starts unclaimed: a low half of 5 is stored and searched as 4.
    key->low = low & ~kClaimed;
    return true;
}

bool IndexNames::add(const char *name)
{
    // Both are zero before a successful reserve, so add then refuses.
    if (m_count == m_room) return false;
    if (!hash(name, &m_keys[m_count])) return false;
    ++m_count;
    return true;
}

void IndexNames::seal()
{
    if (m_count == 0) return;
    std::sort(m_keys, m_keys + m_count,
              [](const Key &a, const Key &b) { return key_less(a.high, a.low, b.high, b.low); });
}

IndexNames::Claim IndexNames::claim(const char *name)
{
    if (m_count == 0) return Claim::kUsed;
    Key key;
    if (!hash(name, &key)) return Claim::kFailed;
    // The first key not below the name's; equal keys sit together, and the
    // first of them carries the mark.
    Key *found = std::lower_bound(m_keys, m_keys + m_count, key, [](const Key &a, const Key &b) {
        return key_less(a.high, a.low & ~kClaimed, b.high, b.low);
    });
    // lower_bound may stop at a larger key or the end, meaning the name was never added.
    if (found == m_keys + m_count || found->high != key.high || (found->low & ~kClaimed) != key.low) {
        return Claim::kUsed;
    }
    // A name added twice gives lows 4, 4; the first claim makes them 5, 4, and the next lands on
    // the 5 again.
    if (found->low & kClaimed) return Claim::kUsed;
    found->low |= kClaimed;
    return Claim::kFirst;
}

}  // namespace upd
