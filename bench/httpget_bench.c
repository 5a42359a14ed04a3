/*
 * One httpgetfile transfer; prints the result code, bytes, seconds and the
 * peak resident set size of the process.
 *
 *     httpget_bench URL LOCAL_FILE [CA_FILE]
 *
 * CA_FILE: the CA certificates trusted for an https URL (else the system's).
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include "upd/upd.h"

static double now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s URL LOCAL_FILE [CA_FILE]\n", argv[0]);
        return 2;
    }
    double start = now_seconds();
    const char *ca = argc == 4 ? argv[3] : NULL;
    int rc = httpgetfile(UPD_TAG_URL, argv[1], UPD_TAG_LOCAL, argv[2], UPD_TAG_CA, ca, UPD_TAG_END);
    double seconds = now_seconds() - start;
    resolv_uninit();

    struct stat st;
    long long bytes = stat(argv[2], &st) == 0 ? (long long)st.st_size : -1;
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("rc=%d bytes=%lld seconds=%.6f maxrss_kb=%ld\n", rc, bytes, seconds, ru.ru_maxrss);
    return rc == 0 ? 0 : 1;
}
