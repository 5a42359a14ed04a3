/* The interposition hosts' checks: a failed condition is printed with its
 * place and counted; main answers 1 when any failed. */
#ifndef UPD_TESTS_INTERPOSE_HOST_CHECK_H
#define UPD_TESTS_INTERPOSE_HOST_CHECK_H

#include <stdio.h>

static int failures;

#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond);                                                 \
            failures++;                                                                                                \
        }                                                                                                              \
    } while (0)

#endif
