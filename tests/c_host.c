/* A host written in C: the public headers compile as C99 and the library
 * links and answers through its plain names. */
#include <stdio.h>
#include <string.h>

#include "upd/upd.h"

/* Takes one session from UpdInit to UpdUninit, setting options and reading them back through
   UpdGet and the session's own fields, then tries a few calls that need no session. Each failed
   check is printed and counted here, and main turns a nonzero count into exit status 1. */
static int failures;

/* A failed check doesn't stop the run; the do/while wrapper lets the macro stand as one statement,
   even before an else. */
#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond);                                                 \
            failures++;                                                                                                \
        }                                                                                                              \
    } while (0)

int main(void)
{
    UpdSession *s = UpdInit();
    uint32_t t = 0;
    char *joined;

    CHECK(s != NULL);
    CHECK(UpdSet(s, UPD_OPT_REMOTE_BASE, "http://127.0.0.1/tree") == 1);
    CHECK(UpdSet(s, UPD_OPT_LOCAL_DIR, "/tmp/upd-c-host/") == 1);
    CHECK(UpdSet(s, UPD_OPT_LOCATION, "app") == 1);
    CHECK(UpdSet(s, UPD_OPT_LAST_CHECK_TIME, (uint32_t)500) == 1);
    CHECK(UpdGet(s, UPD_OPT_LAST_CHECK_TIME, &t) == 1 && t == 500);
    /* The base was set without a final slash and is expected back with one, ready for relative
       paths. */
    CHECK(s->remote_base && strcmp(s->remote_base, "http://127.0.0.1/tree/") == 0);
    CHECK(s->locations && strcmp(s->locations->local_path, "/tmp/upd-c-host/app") == 0);
    s->check_interval = 600;
    UpdUninit(s);

    /* The cast matters in a variable argument list, where a bare NULL may be passed as an integer. */
    joined = IN_strconcat("a", "b", "c", (char *)NULL);
    CHECK(joined && strcmp(joined, "abc") == 0);
    IN_free(joined);

    CHECK(transform_retcode(UPD_DL_CANCELLED) == UPD_CANCELLED);
    CHECK(httpgetfile(UPD_TAG_END) == UPD_DL_NO_URL);
    CHECK(strcmp(UpdStrError(UPD_CANCELLED), "cancelled") == 0);
    CHECK(strcmp(UpdDlStrError(UPD_DL_CANCELLED), "cancelled") == 0);
    CHECK(strcmp(UpdStrError(-1), "unknown result code") == 0);

    if (failures) return 1;
    printf("c_host: all checks passed\n");
    return 0;
}
