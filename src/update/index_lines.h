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
    uint64_t size;
};

// Calls visit for every non-empty line of the text, without its line end.
// Lines end with "\r\n", "\n" or "\r"; the last one may have none.  The text
// need not be terminated; nothing outside [text, text + length) is read.
typedef void (*IndexLineVisitor)(const char *line, size_t length, void *context);
void split_index_lines(const char *text, size_t length, IndexLineVisitor visit, void *context);

// Reads one line (without its line end) like the pattern "%c %256s %256s %llu"
// in the C locale, with the size taken as an unsigned 64-bit number: files of
// 4 GiB and more are listed with their whole size.  A value past
// 18446744073709551615 is read as 18446744073709551615 (the digits are not
// accumulated further, so no length of them overflows), and a leading '-'
// negates modulo 2^64.  True only when all four fields were read.  A line
// longer than kIndexLineMax or holding a NUL byte is refused.
bool parse_index_line(const char *line, size_t length, IndexLine *out);

}  // namespace upd

#endif
