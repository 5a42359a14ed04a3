// Widening of byte strings to NUL-terminated 16-bit units (UTF-16LE in the
// NTLM messages) and their length.
#include <stddef.h>

#include "upd/auth.h"

extern "C" {

UPD_EXPORT int convert_to_unicode(const char *text, unsigned short *wide)
{
    if (wide == nullptr) return -1;
    if (text == nullptr) text = "";
    size_t i = 0;
    for (; text[i] != '\0'; i++) wide[i] = static_cast<unsigned char>(text[i]);
    wide[i] = 0;
    return 0;
}

UPD_EXPORT int unic_strlen(const unsigned short *wide)
{
    if (wide == nullptr) return 0;
    int n = 0;
    while (wide[n] != 0) n++;
    return n;
}

}  // extern "C"
