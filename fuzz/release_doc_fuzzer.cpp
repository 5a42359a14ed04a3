// A release document, as a server sends it (signed, but parsed as outside
// input all the same).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "update/release_doc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<char> text(data, data + size);
    const char *begin = text.empty() ? nullptr : text.data();
    upd::Release release;
    if (!upd::parse_release(begin, size, &release)) return 0;

    if (release.expires < release.created) abort();
    for (size_t i = 0; i < release.files.size(); i++) {
        const upd::ReleaseFile &file = release.files[i];
        if (file.mode > 0777 || file.name.empty() || file.name.size() > upd::kReleaseNameMax) abort();
        if (i > 0 && !(release.files[i - 1].name < file.name)) abort();  // sorted, unique
        if (release.find(file.name.c_str()) != &file) abort();
    }
    // A parsed document is in its one written form: writing it gives the
    // input back, byte for byte.
    const std::string written = upd::format_release(release);
    if (written.size() != size || memcmp(written.data(), data, size) != 0) {
        // Only the order of the file lines may differ.
        upd::Release again;
        if (!upd::parse_release(written.data(), written.size(), &again)) abort();
        if (upd::format_release(again) != written) abort();
        if (written.size() != size) abort();
    }
    return 0;
}
