// Heap blocks and heap strings: allocation, copying, joining, growing, and
// the small ASCII case and number helpers.
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "upd/platform.h"

namespace {

// Adds the lengths of the strings of a list closed by a null pointer to
// *total; false when the sum does not fit a size_t (with room for the
// terminator).
bool add_list_lengths(va_list list, size_t *total)
{
    while (const char *piece = va_arg(list, const char *)) {
        size_t len = strlen(piece);
        if (len >= SIZE_MAX - *total) return false;
        *total += len;
    }
    return true;
}

// Appends the strings of a list closed by a null pointer at out.
char *append_list(char *out, va_list list)
{
    while (const char *piece = va_arg(list, const char *)) {
        size_t len = strlen(piece);
        memcpy(out, piece, len);
        out += len;
    }
    return out;
}

char *join_list(const char *first, va_list list)
{
    if (!first) return nullptr;
    size_t total = strlen(first);
    va_list measure;
    va_copy(measure, list);
    bool fits = add_list_lengths(measure, &total);
    va_end(measure);
    if (!fits) return nullptr;
    char *joined = static_cast<char *>(malloc(total + 1));
    if (!joined) return nullptr;
    size_t first_len = strlen(first);
    memcpy(joined, first, first_len);
    char *end = append_list(joined + first_len, list);
    *end = '\0';
    return joined;
}

}  // namespace

void *IN_malloc(size_t size)
{
    return malloc(size);
}

void IN_free(void *block)
{
    free(block);
}

void IN_strdup_free(void *text)
{
    free(text);
}

void *SysAlloc0(size_t size)
{
    void *block = IN_malloc(size);
    if (block) memset(block, 0, size);
    return block;
}

char *IN_strdup_alloc(const char *text)
{
    if (!text) return nullptr;
    size_t len = strlen(text);
    char *copy = static_cast<char *>(malloc(len + 1));
    if (!copy) return nullptr;
    memcpy(copy, text, len + 1);
    return copy;
}

char *IN_strndup(const char *text, int max_length)
{
    if (!text || max_length <= 0) return nullptr;
    size_t len = strnlen(text, static_cast<size_t>(max_length));
    char *copy = static_cast<char *>(malloc(len + 1));
    if (!copy) return nullptr;
    memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

char *IN_strconcat(const char *first, ...)
{
    va_list list;
    va_start(list, first);
    char *joined = join_list(first, list);
    va_end(list);
    return joined;
}

char *IN_zstrconcat(const char *first, ...)
{
    va_list list;
    va_start(list, first);
    char *joined = join_list(first, list);
    va_end(list);
    return joined;
}

char *IN_strreconcat(char *heap_text, ...)
{
    size_t old_len = heap_text ? strlen(heap_text) : 0;
    size_t total = old_len;
    va_list list;
    va_start(list, heap_text);
    va_list measure;
    va_copy(measure, list);
    bool fits = add_list_lengths(measure, &total);
    va_end(measure);
    char *grown = nullptr;
    if (fits) {
        grown = static_cast<char *>(heap_text ? realloc(heap_text, total + 1) : malloc(total + 1));
    }
    if (grown) {
        char *end = append_list(grown + old_len, list);
        *end = '\0';
    }
    va_end(list);
    return grown;
}

void strlwr(char *text)
{
    if (!text) return;
    for (unsigned char *p = reinterpret_cast<unsigned char *>(text); *p; ++p) {
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<unsigned char>(*p | 0x20);
    }
}

int SysStrtol(const char *text, int base)
{
    if (!text) return 0;
    long value = strtol(text, nullptr, base);
    // Where long is wider than 32 bits, clamp as a 32-bit strtol would.
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

int SysStricmp(const char *a, const char *b)
{
    return strcasecmp(a, b);
}

int SysStrnicmp(const char *a, const char *b, int count)
{
    if (count <= 0) return 0;
    return strncasecmp(a, b, static_cast<size_t>(count));
}
