/* Prints the library's text for each number given on the command line, in
 * both result code families, one "update N TEXT" and one "download N TEXT"
 * line per number; check_codes.py compares them with the headers and the
 * documents. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "upd/upd.h"

int main(int argc, char **argv)
{
    int i;
    if (argc < 2) {
        fprintf(stderr, "usage: code_texts NUMBER...\n");
        return 64;
    }
    for (i = 1; i < argc; ++i) {
        char *end = NULL;
        long number;
        errno = 0;
        number = strtol(argv[i], &end, 10);
        if (errno != 0 || end == argv[i] || *end != '\0' || number < -2147483647L - 1 || number > 2147483647L) {
            fprintf(stderr, "code_texts: not a 32-bit number: %s\n", argv[i]);
            return 64;
        }
        printf("update %ld %s\n", number, UpdStrError((int)number));
        printf("download %ld %s\n", number, UpdDlStrError((int)number));
    }
    return 0;
}
