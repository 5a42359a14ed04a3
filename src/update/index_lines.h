// The text of a version index: splitting it into lines without copying it, and reading
// one line as action, digest, name and size.
#ifndef UPD_UPDATE_INDEX_LINES_H
#define UPD_UPDATE_INDEX_LINES_H

#include <stddef.h>
#include <stdint.h>

namespace upd {

// Longest token a field takes; the rest of a longer token is read as the
// next field.
const size_t kIndexTokenMax = 256;

// Longest line that is read at all; a longer line is skipped whole (a well
// formed line is about 300 characters).
const size_t kIndexLineMax = 4095;

struct IndexLine {
    char action;
    char digest[kIndexTokenMax + 1];
    char name[kIndexTokenMax + 1];
    uint32_t size;
};

// Calls visit for every non-empty line of the text, without its line end.
// Lines end with "\r\n", "\n" or "\r"; the last one may have none.  The text
// need not be terminated; nothing outside [text, text + length) is read.
typedef void (*IndexLineVisitor)(const char *line, size_t length, void *context);
void split_index_lines(const char *text, size_t length, IndexLineVisitor visit, void *context);

// Reads one line (without its line end) like the pattern "%c %256s %256s %lu"
// in the C locale, with the size taken as an unsigned 32-bit number: at most
// 4294967295, larger values are read as 4294967295, and a leading '-' negates
// modulo 2^32.  True only when all four fields were read.  A line longer
// than kIndexLineMax or holding a NUL byte is refused.
bool parse_index_line(const char *line, size_t length, IndexLine *out);

}  // namespace upd

#endif
