// Textual normalisation of '/'-separated paths: drops '.' components and
// runs of '/', then resolves '..' against the component before it.  The
// file system is never consulted.
#include <stdlib.h>
#include <string.h>

#include "upd/platform.h"

namespace {

// Removes '.' components, repeated '/' and a trailing '/' (except for the
// root alone), copying from path into out; answers the length written.
size_t drop_dots_and_slashes(const char *path, size_t n, char *out)
{
    size_t i = 0, w = 0;
    bool skipping = false;  // just after a copied or dropped separator
    while (i < n) {
        if (skipping) {
            if (path[i] == '/') {
                ++i;
                continue;
            }
            if (path[i] == '.' && i + 1 < n && path[i + 1] == '/') {
                i += 2;
                continue;
            }
            if (path[i] == '.' && i + 1 == n) {
                ++i;
                continue;
            }
            skipping = false;
        }
        char c = path[i];
        if (c == '.' && i == 0 && (n == 1 || path[1] == '/')) {
            // A leading "./": dropped, and the separators after it with it,
            // so that ".//a" stays relative.
            i += (n == 1) ? 1 : 2;
            skipping = true;
        } else if (c == '/') {
            out[w++] = '/';
            ++i;
            skipping = true;
        } else {
            out[w++] = c;
            ++i;
        }
    }
    if (w > 1 && out[w - 1] == '/') --w;
    return w;
}

bool is_dot_dot(const char *text, size_t len)
{
    return len == 2 && text[0] == '.' && text[1] == '.';
}

// Resolves '..' components in place.  A component followed by '..' is
// removed together with it; a '..' directly after the root of an absolute
// path is dropped; a '..' that has nothing left to cancel in a relative path
// stays.  Answers the new length.
size_t resolve_dot_dots(char *p, size_t m)
{
    const bool absolute = m > 0 && p[0] == '/';
    const size_t base = absolute ? 1 : 0;  // output never shrinks below the root
    size_t w = base;
    size_t i = base;
    while (i < m) {
        size_t j = i;
        while (j < m && p[j] != '/') ++j;
        const char *comp = p + i;
        size_t len = j - i;
        bool push = true;
        if (is_dot_dot(comp, len)) {
            if (w > base) {
                size_t top = w;
                while (top > base && p[top - 1] != '/') --top;
                if (!is_dot_dot(p + top, w - top)) {
                    // Cancel the component on top together with its separator.
                    w = (top > base) ? top - 1 : base;
                    push = false;
                }
            } else if (absolute) {
                push = false;
            }
        }
        if (push) {
            if (w > base) p[w++] = '/';
            memmove(p + w, comp, len);
            w += len;
        }
        i = j + 1;
    }
    return w;
}

}  // namespace

char *compress_path(const char *path)
{
    if (!path) return nullptr;
    size_t n = strlen(path);
    char *out = static_cast<char *>(malloc(n + 1));
    if (!out) return nullptr;
    size_t m = drop_dots_and_slashes(path, n, out);
    m = resolve_dot_dots(out, m);
    out[m] = '\0';
    return out;
}
