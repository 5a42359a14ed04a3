// Paths written with backslashes turned into paths with slashes.
#include "upd/update.h"

void UpdTranslate(const char *source, char *destination, int length)
{
    // The destination holds length + 1 bytes.
    if (!destination || length < 0) return;
    size_t copied = 0;
    if (source) {
        const size_t limit = static_cast<size_t>(length);
        while (copied < limit && source[copied] != '\0') {
            destination[copied] = source[copied];
            ++copied;
        }
    }
    destination[copied] = '\0';
    if (copied > 0 && (destination[copied - 1] == '\\' || destination[copied - 1] == '/')) {
        destination[--copied] = '\0';
    }
    for (size_t i = 0; i < copied; ++i) {
        if (destination[i] == '\\') destination[i] = '/';
    }
}
