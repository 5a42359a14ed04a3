// upd::HeapString: the one owner of a library heap string (from IN_malloc,
// IN_strdup_alloc or IN_strconcat), released with IN_free when the owner
// goes, so that no early return can leak it.  A public record that takes the
// string is handed it with release().
#ifndef UPD_PLATFORM_HEAP_STRING_H
#define UPD_PLATFORM_HEAP_STRING_H

#include "upd/platform.h"

namespace upd {

class HeapString {
public:
    HeapString() noexcept = default;
    // Takes text, which may be null.
    explicit HeapString(char *text) noexcept : m_text(text) {}
    ~HeapString() { IN_free(m_text); }
    HeapString(HeapString &&other) noexcept : m_text(other.release()) {}
    HeapString &operator=(HeapString &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    HeapString(const HeapString &) = delete;
    HeapString &operator=(const HeapString &) = delete;

    char *get() const noexcept { return m_text; }
    explicit operator bool() const noexcept { return m_text != nullptr; }

    // Hands the string over: the caller releases it from now on.
    char *release() noexcept
    {
        char *text = m_text;
        m_text = nullptr;
        return text;
    }

    // Releases the string held and takes text instead.
    void reset(char *text = nullptr) noexcept
    {
        if (text == m_text) return;
        IN_free(m_text);
        m_text = text;
    }

private:
    char *m_text = nullptr;
};

}  // namespace upd

#endif
