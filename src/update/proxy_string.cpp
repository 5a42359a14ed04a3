// The proxy string: [[domain\]user[:password]@]host[:port], port 3128 when
// none is given; the host may be a bracketed IPv6 address ("[::1]:3128").
#include <string.h>

#include <initializer_list>

#include "upd/update.h"
#include "update/proxy_fields.h"

namespace {

char *copy_part(const char *start, const char *end)
{
    char *part = static_cast<char *>(IN_malloc(static_cast<size_t>(end - start) + 1));
    if (!part) return nullptr;
    memcpy(part, start, static_cast<size_t>(end - start));
    part[end - start] = '\0';
    return part;
}

const char *find_in(const char *start, const char *end, char wanted)
{
    const void *found = memchr(start, wanted, static_cast<size_t>(end - start));
    return static_cast<const char *>(found);
}

// A field still null after parsing becomes an empty string (or stays null
// when not even that can be allocated).
void fill_empty(char **field)
{
    if (!*field) *field = IN_strdup_alloc("");
}

}  // namespace

void upd::release_proxy_fields(UpdSession *session)
{
    for (char **field :
         {&session->proxy_host, &session->proxy_user, &session->proxy_password, &session->proxy_domain}) {
        IN_free(*field);
        *field = nullptr;
    }
}

int UpdParseProxyString(UpdSession *session, const char *proxy)
{
    if (!proxy || !session) return -1;
    // Values left from an earlier call are released, never leaked.
    upd::release_proxy_fields(session);
    const char *end = proxy + strlen(proxy);
    const char *host = proxy;

    // A host name holds no '@', so the last one ends the credentials and the
    // password (or the user name) may hold any number of them.
    const char *at = strrchr(proxy, '@');
    if (at) {
        host = at + 1;
        const char *user = proxy;
        const char *backslash = find_in(proxy, at, '\\');
        if (backslash) {
            session->proxy_domain = copy_part(proxy, backslash);
            user = backslash + 1;
        }
        const char *colon = find_in(user, at, ':');
        if (colon) {
            session->proxy_user = copy_part(user, colon);
            session->proxy_password = copy_part(colon + 1, at);
        } else {
            session->proxy_user = copy_part(user, at);
        }
    }

    // A bracketed IPv6 address holds ':' of its own: only one after its
    // ']' gives a port.
    const char *close = host[0] == '[' ? find_in(host, end, ']') : nullptr;
    if (find_in(close != nullptr ? close : host, end, ':')) {
        session->proxy_host = copy_part(host, end);
    } else {
        session->proxy_host = IN_strconcat(host, ":3128", static_cast<const char *>(nullptr));
    }

    fill_empty(&session->proxy_host);
    fill_empty(&session->proxy_user);
    fill_empty(&session->proxy_password);
    fill_empty(&session->proxy_domain);
    return 0;
}
