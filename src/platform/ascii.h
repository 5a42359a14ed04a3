// Character classes of the ASCII texts the library reads (HTTP headers,
// index lines, dates, host names).  Unlike <ctype.h> they do not follow the
// host's locale, and any char value is a valid argument.
#ifndef UPD_PLATFORM_ASCII_H
#define UPD_PLATFORM_ASCII_H

namespace upd {

// Space or horizontal tab, the blanks between header words.
inline bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The six white-space characters of the "C" locale's isspace.
inline bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

inline bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The value of a hexadecimal digit, or -1 for any other character.
inline int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace upd

#endif
