// A minisign public key, as an operator pastes it or a file holds it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "auth/minisign_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly the input's size: reading one byte past it is caught.
    std::vector<char> text(data, data + size);
    const char *begin = text.empty() ? nullptr : text.data();
    upd::MinisignPublicKey key;
    if (!upd::parse_public_key(begin, size, &key)) return 0;
    if (size > upd::kPublicKeyTextMax) abort();
    // What is read writes back as a file that reads as the same key.
    const std::string written = upd::format_public_key(key);
    upd::MinisignPublicKey again;
    if (!upd::parse_public_key(written.data(), written.size(), &again)) abort();
    if (memcmp(key.key_id, again.key_id, sizeof key.key_id) != 0 || memcmp(key.key, again.key, sizeof key.key) != 0)
        abort();
    if (upd::key_id_text(key.key_id).size() != 16) abort();
    return 0;
}
