/*
 * httpgetfile transfers; prints the result code, bytes, seconds and the peak
 * resident set size of the process.
 *
 *     httpget_bench URL LOCAL_FILE [CA_FILE]    one transfer
 *     httpget_bench -l LIST [CA_FILE]           one transfer per line of LIST
 *
 * LIST holds "URL LOCAL_FILE" lines; each is one plain httpgetfile call in
 * this process, one after the other, and the first failure ends the run.
 * CA_FILE: the CA certificates trusted for an https URL (else the system's).
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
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

static long long file_size(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? (long long)st.st_size : -1;
}

static long peak_rss_kb(void)
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

static int get_list(const char *list_path, const char *ca)
{
    FILE *list = fopen(list_path, "r");
    if (!list) {
        perror(list_path);
        return 2;
    }
    char line[8192], url[4096], local[4096];
    long count = 0, lineno = 0;
    long long bytes = 0;
    int rc = 0;
    double start = now_seconds();
    while (fgets(line, sizeof line, list)) {
        ++lineno;
        if (line[0] == '\n') continue;
        if (sscanf(line, "%4095s %4095s", url, local) != 2) {
            fprintf(stderr, "%s:%ld: expected \"URL LOCAL_FILE\"\n", list_path, lineno);
            rc = 2;
            break;
        }
        rc = httpgetfile(UPD_TAG_URL, url, UPD_TAG_LOCAL, local, UPD_TAG_CA, ca, UPD_TAG_END);
        if (rc != 0) {
            fprintf(stderr, "%s: httpgetfile answered %d\n", url, rc);
            break;
        }
        bytes += file_size(local);
        ++count;
    }
    double seconds = now_seconds() - start;
    fclose(list);
    resolv_uninit();
    printf("rc=%d transfers=%ld bytes=%lld seconds=%.6f maxrss_kb=%ld\n", rc, count, bytes, seconds, peak_rss_kb());
    return rc == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "-l") == 0) {
        if (argc != 3 && argc != 4) {
            fprintf(stderr, "usage: %s -l LIST [CA_FILE]\n", argv[0]);
            return 2;
        }
        return get_list(argv[2], argc == 4 ? argv[3] : NULL);
    }
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s URL LOCAL_FILE [CA_FILE]\n       %s -l LIST [CA_FILE]\n", argv[0], argv[0]);
        return 2;
    }
    double start = now_seconds();
    const char *ca = argc == 4 ? argv[3] : NULL;
    int rc = httpgetfile(UPD_TAG_URL, argv[1], UPD_TAG_LOCAL, argv[2], UPD_TAG_CA, ca, UPD_TAG_END);
    double seconds = now_seconds() - start;
    resolv_uninit();
    printf("rc=%d bytes=%lld seconds=%.6f maxrss_kb=%ld\n", rc, file_size(argv[2]), seconds, peak_rss_kb());
    return rc == 0 ? 0 : 1;
}
