/*
 * One update pass of a single location; prints the result codes, seconds and
 * the peak resident set size of the process.
 *
 *     update_bench [OPTIONS] check REMOTE_BASE LOCAL_DIR    UpdCheck only
 *     update_bench [OPTIONS] update REMOTE_BASE LOCAL_DIR   UpdCheck, then UpdRun
 *
 * OPTIONS set the session's speed options before the check:
 *     --hash-threads N   UPD_OPT_HASH_THREADS (default 1)
 *     --keep-alive       UPD_OPT_KEEP_ALIVE 1 (default off)
 *     --parallel N       UPD_OPT_PARALLEL (default 1)
 *
 * LOCAL_DIR must end with '/'.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include "upd/upd.h"

static double now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int usage(const char *program)
{
    fprintf(stderr, "usage: %s [--hash-threads N] [--keep-alive] [--parallel N] check|update REMOTE_BASE LOCAL_DIR/\n",
            program);
    return 2;
}

/* A count of 0 to 1000 from TEXT; -1 when it is not one. */
static long count_of(const char *text)
{
    char *end = NULL;
    long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > 1000) return -1;
    return value;
}

int main(int argc, char **argv)
{
    long hash_threads = 1, parallel = 1;
    int keep_alive = 0;
    int arg = 1;
    while (arg < argc && strncmp(argv[arg], "--", 2) == 0) {
        if (strcmp(argv[arg], "--keep-alive") == 0) {
            keep_alive = 1;
            arg++;
        } else if (strcmp(argv[arg], "--hash-threads") == 0 && arg + 1 < argc) {
            hash_threads = count_of(argv[arg + 1]);
            if (hash_threads < 0) return usage(argv[0]);
            arg += 2;
        } else if (strcmp(argv[arg], "--parallel") == 0 && arg + 1 < argc) {
            parallel = count_of(argv[arg + 1]);
            if (parallel < 0) return usage(argv[0]);
            arg += 2;
        } else {
            return usage(argv[0]);
        }
    }
    if (argc - arg != 3 || (strcmp(argv[arg], "check") != 0 && strcmp(argv[arg], "update") != 0)) {
        return usage(argv[0]);
    }
    int run = strcmp(argv[arg], "update") == 0;
    UpdSession *session = UpdInit();
    if (!session) return 2;
    UpdSet(session, UPD_OPT_REMOTE_BASE, argv[arg + 1]);
    UpdSet(session, UPD_OPT_LOCAL_DIR, argv[arg + 2]);
    UpdSet(session, UPD_OPT_LOCATION, "bench");
    UpdSet(session, UPD_OPT_HASH_THREADS, (uint32_t)hash_threads);
    UpdSet(session, UPD_OPT_KEEP_ALIVE, (uint32_t)keep_alive);
    UpdSet(session, UPD_OPT_PARALLEL, (uint32_t)parallel);

    double start = now_seconds();
    int check = UpdCheck(session);
    int files = session->locations ? session->locations->file_count : -1;
    int result = -1;
    if (run && check == UPD_OK) result = UpdRun(session);
    double seconds = now_seconds() - start;

    UpdUninit(session);
    resolv_uninit();
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("check=%d listed=%d run=%d seconds=%.6f maxrss_kb=%ld\n", check, files, result, seconds, ru.ru_maxrss);
    if (run) return result == UPD_OK ? 0 : 1;
    return (check == UPD_OK || check == UPD_NOTHING_TO_DO) ? 0 : 1;
}
