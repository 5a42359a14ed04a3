// Update sessions: creation, release and the numbered options.
#include <stdarg.h>
#include <string.h>

#include "upd/update.h"
#include "update/proxy_fields.h"
#include "update/release_store.h"
#include "update/session_connections.h"
#include "update/session_extras.h"

namespace {

// Keeps an update session's settings: some in the session record with its list of locations,
// others outside it, reached through upd:: functions. A host creates the session, sets numbered
// options one call at a time, can read some back as a uint32_t and ends with UpdUninit. Order
// matters: a location copies the remote base and local directory when it is added, so those
// options come first, and a release serial goes to the location added last. The new string is made
// before replace_string frees the old one, so the source may be the field's own text.
void replace_string(char **field, char *value)
{
    IN_free(*field);
    *field = value;
}

// A copy of the URL that ends with "/".
char *copy_remote_base(const char *url)
{
    const size_t length = strlen(url);
    if (length > 0 && url[length - 1] == '/') return IN_strdup_alloc(url);
    return IN_strconcat(url, "/", static_cast<const char *>(nullptr));
}

// Appends a location built from the session's present settings; changing the remote base or local
// directory afterwards does not reach it.
void add_location(UpdSession *session, const char *name)
{
    VerLocation *location = VerInit();
    if (!location) return;
    if (session->local_dir) {
        location->local_dir = IN_strdup_alloc(session->local_dir);
        // No separator is put between the two: "/data/" and "main" give "/data/main", so the
        // directory has to bring its own trailing '/'.
        location->local_path = IN_strconcat(session->local_dir, name, static_cast<const char *>(nullptr));
    }
    if (session->remote_base) location->remote_base = IN_strdup_alloc(session->remote_base);

    // Walking the links rather than the nodes lets an empty list and a filled one take the same
    // path. Adding at the end is what last_location relies on.
    VerLocation **tail = &session->locations;
    while (*tail) tail = &(*tail)->next;
    *tail = location;
}

// The location that option 5 added last, or null.
VerLocation *last_location(const UpdSession *session)
{
    VerLocation *location = session ? session->locations : nullptr;
    while (location && location->next) location = location->next;
    return location;
}

}  // namespace

UpdSession *UpdInit(void)
{
    // No field is set here: the null checks on strings and on the location list rest on the memory
    // being zeroed.
    return static_cast<UpdSession *>(SysAlloc0(sizeof(UpdSession)));
}

void UpdUninit(UpdSession *session)
{
    if (!session) return;
    IN_free(session->remote_base);
    upd::release_proxy_fields(session);
    IN_free(session->local_dir);
    VerLocation *location = session->locations;
    while (location) {
        // Read first, because the location must not be touched once VerUninit has had it.
        VerLocation *next = location->next;
        VerUninit(location);
        location = next;
    }
    // The pool table is keyed by the session's address, so its entry goes before the memory does;
    // a later session given the same address would otherwise find the old pool.
    upd::close_session_connections(session);
    upd::forget_session_extras(session);
    IN_free(session);
}

// Answers 1 in every case, a null session and an unknown option included, so the result does not
// tell whether a setting took effect. The caller must pass exactly the type that the option reads,
// for instance a pointer-typed null rather than a plain 0.
int UpdSet(UpdSession *session, uint32_t option, ...)
{
    va_list args;
    va_start(args, option);
    // Each argument is read with the type the option takes; options without
    // an argument read nothing.
    switch (option) {
    case UPD_OPT_REMOTE_BASE: {
        const char *url = va_arg(args, const char *);
        // A null URL leaves the present base alone, whereas a null local directory below clears
        // that field.
        if (session && url) replace_string(&session->remote_base, copy_remote_base(url));
        break;
    }
    case UPD_OPT_PROXY: {
        const char *proxy = va_arg(args, const char *);
        if (session) {
            upd::release_proxy_fields(session);
            UpdParseProxyString(session, proxy);
        }
        break;
    }
    case UPD_OPT_LOCATION: {
        const char *name = va_arg(args, const char *);
        if (session && name) add_location(session, name);
        break;
    }
    case UPD_OPT_LAST_CHECK_TIME: {
        const uint32_t value = va_arg(args, uint32_t);
        if (session) session->last_check_time = value;
        break;
    }
    case UPD_OPT_LAST_RUN_TIME: {
        const uint32_t value = va_arg(args, uint32_t);
        if (session) session->last_run_time = value;
        break;
    }
    case UPD_OPT_LOCAL_DIR: {
        const char *dir = va_arg(args, const char *);
        if (session) replace_string(&session->local_dir, dir ? IN_strdup_alloc(dir) : nullptr);
        break;
    }
    case UPD_OPT_PROGRESS: {
        DownloadCallBack callback = va_arg(args, DownloadCallBack);
        if (session) session->progress_callback = callback;
        break;
    }
    case UPD_OPT_INDEX_LIMIT: {
        const uint32_t value = va_arg(args, uint32_t);
        upd::set_index_limit(session, value);
        break;
    }
    case UPD_OPT_LOW_SPEED_LIMIT: {
        const uint32_t value = va_arg(args, uint32_t);
        upd::set_low_speed_bytes(session, value);
        break;
    }
    case UPD_OPT_LOW_SPEED_TIME: {
        const uint32_t value = va_arg(args, uint32_t);
        upd::set_low_speed_seconds(session, value);
        break;
    }
    case UPD_OPT_TRUSTED_KEY: {
        const char *text = va_arg(args, const char *);
        if (text) {
            upd::add_trusted_key(session, text);
        } else {
            // Null empties the whole list of keys, while each text is handed over to be added to
            // it.
            upd::forget_trusted_keys(session);
        }
        break;
    }
    case UPD_OPT_RELEASE_SERIAL: {
        const uint32_t value = va_arg(args, uint32_t);
        // Needs a location added earlier; with none, the value is read and dropped.
        const VerLocation *location = last_location(session);
        if (location) upd::set_location_serial(location, value);
        break;
    }
    case UPD_OPT_CA: {
        const char *path = va_arg(args, const char *);
        upd::set_ca_path(session, path);
        break;
    }
    case UPD_OPT_FOLLOW_REDIRECTS: {
        const uint32_t value = va_arg(args, uint32_t);
        upd::set_follow_redirects(session, value);
        break;
    }
    case UPD_OPT_ORIGIN_USER: {
        const char *text = va_arg(args, const char *);
        upd::set_origin_user(session, text);
        break;
    }
    case UPD_OPT_ORIGIN_PASSWORD: {
        const char *password = va_arg(args, const char *);
        upd::set_origin_password(session, password);
        break;
    }
    case UPD_OPT_HASH_THREADS: {
        const uint32_t value = va_arg(args, uint32_t);
        upd::set_hash_threads(session, value);
        break;
    }
    case UPD_OPT_KEEP_ALIVE: {
        const uint32_t value = va_arg(args, uint32_t);
        // Turned off before the pool is closed: a download starting in between then sees the
        // setting off and makes no new pool, which would otherwise stay open after the close.
        upd::set_keep_alive(session, value);
        // Connections kept so far go with the setting.
        if (value == 0) upd::close_session_connections(session);
        break;
    }
    case UPD_OPT_PARALLEL: {
        const uint32_t value = va_arg(args, uint32_t);
        upd::set_parallel(session, value);
        break;
    }
    default: break;
    }
    // Each case leaves by break to get here; a return inside the switch would skip va_end.
    va_end(args);
    return 1;
}

// Answers 1 with the value stored, or 0 with *value untouched. Options without a numeric reading
// here, such as the remote base or the proxy, fall to the default and answer 0.
int UpdGet(UpdSession *session, uint32_t option, uint32_t *value)
{
    if (!session || !value) return 0;
    switch (option) {
    case UPD_OPT_LAST_CHECK_TIME: *value = session->last_check_time; return 1;
    case UPD_OPT_LAST_RUN_TIME: *value = session->last_run_time; return 1;
    case UPD_OPT_INDEX_LIMIT: *value = upd::session_extras(session).index_limit; return 1;
    case UPD_OPT_LOW_SPEED_LIMIT: *value = upd::session_extras(session).low_speed_bytes; return 1;
    case UPD_OPT_LOW_SPEED_TIME: *value = upd::session_extras(session).low_speed_seconds; return 1;
    case UPD_OPT_TRUSTED_KEY:
        *value = static_cast<uint32_t>(upd::session_extras(session).trusted_keys.size());
        return 1;
    case UPD_OPT_CA: {
        // The path itself cannot be read back through a uint32_t: the
        // answer says whether one is set, and nothing is read without one.
        const upd::SessionExtras extras = upd::session_extras(session);
        // A lost CA counts as set even though its path is empty, which matches session_download:
        // it refuses to download in that state instead of using the system's store.
        if (extras.ca_path.empty() && !extras.ca_lost) return 0;
        *value = 1;
        return 1;
    }
    case UPD_OPT_FOLLOW_REDIRECTS: *value = upd::session_extras(session).follow_redirects; return 1;
    case UPD_OPT_HASH_THREADS: *value = upd::session_extras(session).hash_threads; return 1;
    case UPD_OPT_KEEP_ALIVE: *value = upd::session_extras(session).keep_alive ? 1 : 0; return 1;
    case UPD_OPT_PARALLEL: *value = upd::session_extras(session).parallel; return 1;
    case UPD_OPT_ORIGIN_USER:
    case UPD_OPT_ORIGIN_PASSWORD: {
        // Whether one is set; the credentials themselves are never given back.
        const upd::SessionExtras extras = upd::session_extras(session);
        const bool set = option == UPD_OPT_ORIGIN_USER ? !extras.origin_user.empty() : !extras.origin_password.empty();
        if (!set) return 0;
        *value = 1;
        return 1;
    }
    case UPD_OPT_RELEASE_SERIAL: {
        const VerLocation *location = last_location(session);
        // No location answers 0, while a location with no recorded state answers 1 with serial 0,
        // so the host can tell the two apart.
        if (!location) return 0;
        *value = upd::location_release(location).serial;
        return 1;
    }
    default: return 0;
    }
}
