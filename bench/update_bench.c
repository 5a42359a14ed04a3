/*
 * One update pass of a single location; prints the result codes, seconds and
 * the peak resident set size of the process.
 *
 *     update_bench check REMOTE_BASE LOCAL_DIR    UpdCheck only
 *     update_bench update REMOTE_BASE LOCAL_DIR   UpdCheck, then UpdRun
 *
 * LOCAL_DIR must end with '/'.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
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

int main(int argc, char **argv)
{
    if (argc != 4 || (strcmp(argv[1], "check") != 0 && strcmp(argv[1], "update") != 0)) {
        fprintf(stderr, "usage: %s check|update REMOTE_BASE LOCAL_DIR/\n", argv[0]);
        return 2;
    }
    int run = strcmp(argv[1], "update") == 0;
    UpdSession *session = UpdInit();
    if (!session) return 2;
    UpdSet(session, UPD_OPT_REMOTE_BASE, argv[2]);
    UpdSet(session, UPD_OPT_LOCAL_DIR, argv[3]);
    UpdSet(session, UPD_OPT_LOCATION, "bench");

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
