/* A host that gives some of the library's exported names definitions of its
 * own: month, wkday and weekday with other texts, and functions that only
 * note that they ran and answer something else.  The host's definitions
 * take those names over in the process's global scope, yet the library's
 * own uses of them must stay with its own definitions: its answers are the
 * same as for a host that defines none of them (this file built without
 * HOST_DEFINES_NAMES), and none of the host's functions is ever called by
 * the library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "upd/upd.h"

#include "host_check.h"

#ifdef HOST_DEFINES_NAMES
const char month[13][4] = {"Jnv", "Fvr", "Mrs", "Avr", "Mai", "Jun", "Jul", "Aou", "Sep", "Oct", "Nvb", "Dcb", ""};
const char wkday[7][4] = {"Dim", "Lun", "Mar", "Mer", "Jeu", "Ven", "Sam"};
const char weekday[7][10] = {"Dimanche", "Lundi", "Mardi", "Mercredi", "Jeudi", "Vendredi", "Samedi"};

/* How often the library reached each of the host's functions. */
static int strlwr_calls, sysalloc0_calls, strdup_alloc_calls, md5_hex_calls, parse_proxy_calls;

void strlwr(char *text)
{
    strlwr_calls++;
    if (text && *text) text[0] = '#';
}

void *SysAlloc0(size_t size)
{
    sysalloc0_calls++;
    return calloc(1, size);
}

char *IN_strdup_alloc(const char *text)
{
    strdup_alloc_calls++;
    (void)text;
    return strdup("taken over");
}

void md5_hex(const unsigned char digest[16], char text[33])
{
    md5_hex_calls++;
    (void)digest;
    memset(text, 'x', 32);
    text[32] = '\0';
}

int UpdParseProxyString(UpdSession *session, const char *proxy)
{
    parse_proxy_calls++;
    (void)session;
    (void)proxy;
    return 0;
}
#endif

/* The names the host may take over, with the host's own definition of each
 * (null when the host defines none). */
struct name {
    const char *symbol;
    const void *host;
};

#ifdef HOST_DEFINES_NAMES
#define HOST(x) ((const void *)(x))
#else
#define HOST(x) NULL
#endif

static const struct name names[] = {
    {"month", HOST(month)},         {"wkday", HOST(wkday)},
    {"weekday", HOST(weekday)},     {"strlwr", HOST(strlwr)},
    {"SysAlloc0", HOST(SysAlloc0)}, {"IN_strdup_alloc", HOST(IN_strdup_alloc)},
    {"md5_hex", HOST(md5_hex)},     {"UpdParseProxyString", HOST(UpdParseProxyString)},
};

/* HTTP's example date (RFC 9110, 5.6.7) in its three forms. */
static const struct {
    const char *text;
    int32_t stamp;
} dates[] = {
    {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},     {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
    {"Sun Nov  6 08:49:37 1994", 784111777},          {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
    {"Wednesday, 31-Dec-97 00:00:00 GMT", 883526400},
};

int main(void)
{
    size_t i;
    char *text;
    char digest[33];
    UpdSession *s;

    /* The host's definitions are the ones the global scope gives for the
     * names, so a library that looked its names up there would get them. */
    for (i = 0; i < sizeof names / sizeof names[0]; i++) {
        void *found = dlsym(RTLD_DEFAULT, names[i].symbol);
        if (!found) {
            fprintf(stderr, "%s is not found in the global scope\n", names[i].symbol);
            failures++;
        } else if (names[i].host && found != names[i].host) {
            fprintf(stderr, "%s: the global scope does not give the host's definition\n", names[i].symbol);
            failures++;
        }
    }

    setenv("TZ", "UTC0", 1);
    tzset();

    /* Date text: wkday, month and IN_strdup_alloc inside. */
    text = SysTimeStampToDateStr(784111777);
    CHECK(text && strcmp(text, "Sun Nov  6 08:49:37 1994") == 0);
    if (text) printf("date text: %s\n", text);
    IN_free(text);
    text = SysTimeStampToDateStr(1709251199);
    CHECK(text && strcmp(text, "Thu Feb 29 23:59:59 2024") == 0);
    IN_free(text);

    /* Date reading: month, wkday and weekday inside. */
    for (i = 0; i < sizeof dates / sizeof dates[0]; i++) {
        int32_t got = SysDateStrToTimeStamp(dates[i].text);
        if (got != dates[i].stamp) {
            fprintf(stderr, "\"%s\" read as %ld, not %ld\n", dates[i].text, (long)got, (long)dates[i].stamp);
            failures++;
        }
    }

    /* md5_hex inside (RFC 1321's test vectors). */
    do_md5_string("abc", 3, digest);
    CHECK(strcmp(digest, "900150983cd24fb0d6963f7d28e17f72") == 0);
    do_md5_string("", 0, digest);
    CHECK(strcmp(digest, "d41d8cd98f00b204e9800998ecf8427e") == 0);

    /* SysAlloc0, IN_strdup_alloc and UpdParseProxyString inside. */
    s = UpdInit();
    CHECK(s != NULL);
    if (s) {
        CHECK(UpdSet(s, UPD_OPT_LOCAL_DIR, "/tmp/upd-interpose") == 1);
        CHECK(s->local_dir && strcmp(s->local_dir, "/tmp/upd-interpose") == 0);
        CHECK(UpdSet(s, UPD_OPT_PROXY, "dom\\user:secret@proxy.example:3128") == 1);
        CHECK(s->proxy_host && strcmp(s->proxy_host, "proxy.example:3128") == 0);
        CHECK(s->proxy_user && strcmp(s->proxy_user, "user") == 0);
        CHECK(s->proxy_domain && strcmp(s->proxy_domain, "dom") == 0);
        UpdUninit(s);
    }

#ifdef HOST_DEFINES_NAMES
    CHECK(strlwr_calls == 0);
    CHECK(sysalloc0_calls == 0);
    CHECK(strdup_alloc_calls == 0);
    CHECK(md5_hex_calls == 0);
    CHECK(parse_proxy_calls == 0);
    /* The host's own calls reach its own definitions. */
    {
        char word[] = "ABC";
        strlwr(word);
        CHECK(strlwr_calls == 1 && strcmp(word, "#BC") == 0);
    }
#endif

    if (failures) return 1;
    printf("interpose: the library's answers are its own\n");
    return 0;
}
