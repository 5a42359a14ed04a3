// The table of session settings beyond the public record.
#include "update/session_extras.h"

#include <openssl/crypto.h>
#include <string.h>

#include <map>
#include <mutex>

namespace upd {

namespace {

// Sessions are used by one thread each, but separate sessions may live on
// separate threads: the table itself is shared.
std::mutex table_lock;
std::map<const UpdSession *, SessionExtras> table;

template <typename Change> bool change(const UpdSession *session, Change apply)
{
    if (!session) return false;
    try {
        std::lock_guard<std::mutex> hold(table_lock);
        apply(table[session]);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

void SecretText::assign(const char *text)
{
    clear();
    if (text != nullptr) {
        // Room for the whole text first: a growing string would leave the
        // bytes of its first buffer behind.
        text_.reserve(strlen(text));
        text_.assign(text);
    }
}

void SecretText::clear()
{
    if (!text_.empty()) OPENSSL_cleanse(&text_[0], text_.size());
    text_.clear();
}

SessionExtras session_extras(const UpdSession *session)
{
    if (!session) return SessionExtras();
    std::lock_guard<std::mutex> hold(table_lock);
    const auto found = table.find(session);
    if (found == table.end()) return SessionExtras();
    try {
        return found->second;
    } catch (...) {
        // The keys cannot be copied: the settings without them, and a
        // session that required signatures refuses everything rather than
        // accepting unsigned trees.
        SessionExtras settings;
        settings.index_limit = found->second.index_limit;
        settings.low_speed_bytes = found->second.low_speed_bytes;
        settings.low_speed_seconds = found->second.low_speed_seconds;
        settings.bad_trusted_key = found->second.requires_signature();
        settings.follow_redirects = found->second.follow_redirects;
        settings.hash_threads = found->second.hash_threads;
        settings.keep_alive = found->second.keep_alive;
        settings.parallel = found->second.parallel;
        // Without its CA path a session would trust the system's store in
        // place of the CA it was given: its downloads are refused instead.
        settings.ca_lost = found->second.ca_lost || !found->second.ca_path.empty();
        return settings;
    }
}

bool set_index_limit(const UpdSession *session, uint32_t bytes)
{
    return change(session, [bytes](SessionExtras &extras) { extras.index_limit = bytes; });
}

bool set_low_speed_bytes(const UpdSession *session, uint32_t bytes)
{
    return change(session, [bytes](SessionExtras &extras) { extras.low_speed_bytes = bytes; });
}

bool set_low_speed_seconds(const UpdSession *session, uint32_t seconds)
{
    return change(session, [seconds](SessionExtras &extras) { extras.low_speed_seconds = seconds; });
}

bool set_ca_path(const UpdSession *session, const char *path)
{
    if (!session) return false;
    const bool kept = change(session, [path](SessionExtras &extras) {
        extras.ca_path = path != nullptr ? path : "";
        extras.ca_lost = false;
    });
    if (kept) return true;
    // A CA that was given but is not held must not leave the session
    // trusting another one.
    if (path != nullptr && path[0] != '\0') change(session, [](SessionExtras &extras) { extras.ca_lost = true; });
    return false;
}

bool set_follow_redirects(const UpdSession *session, uint32_t value)
{
    return change(session, [value](SessionExtras &extras) { extras.follow_redirects = value; });
}

namespace {

uint32_t within(uint32_t value, uint32_t most)
{
    return value == 0 ? 1 : value > most ? most : value;
}

}  // namespace

bool set_hash_threads(const UpdSession *session, uint32_t threads)
{
    const uint32_t value = within(threads, UPD_HASH_THREADS_MAX);
    return change(session, [value](SessionExtras &extras) { extras.hash_threads = value; });
}

bool set_keep_alive(const UpdSession *session, uint32_t value)
{
    return change(session, [value](SessionExtras &extras) { extras.keep_alive = value != 0; });
}

bool set_parallel(const UpdSession *session, uint32_t payloads)
{
    const uint32_t value = within(payloads, UPD_PARALLEL_MAX);
    return change(session, [value](SessionExtras &extras) { extras.parallel = value; });
}

bool set_origin_user(const UpdSession *session, const char *text)
{
    const char *given = text != nullptr ? text : "";
    const char *backslash = strchr(given, '\\');
    const bool kept = change(session, [given, backslash](SessionExtras &extras) {
        extras.origin_user.clear();
        extras.origin_domain.clear();
        extras.origin_has_domain = backslash != nullptr;
        if (backslash != nullptr) {
            extras.origin_domain.assign(given, static_cast<size_t>(backslash - given));
            extras.origin_user.assign(backslash + 1);
        } else {
            extras.origin_user.assign(given);
        }
    });
    if (!kept)
        change(session, [](SessionExtras &extras) {
            extras.origin_user.clear();
            extras.origin_domain.clear();
            extras.origin_has_domain = false;
        });
    return kept;
}

bool set_origin_password(const UpdSession *session, const char *password)
{
    const bool kept = change(session, [password](SessionExtras &extras) { extras.origin_password.assign(password); });
    if (!kept) change(session, [](SessionExtras &extras) { extras.origin_password.clear(); });
    return kept;
}

bool add_trusted_key(const UpdSession *session, const char *text)
{
    if (!session || !text) return false;
    // A text longer than any key file is none, and is not read further.
    const size_t length = strnlen(text, kPublicKeyTextMax + 1);
    MinisignPublicKey key;
    const bool read = length <= kPublicKeyTextMax && parse_public_key(text, length, &key);
    if (read && change(session, [&key](SessionExtras &extras) { extras.trusted_keys.push_back(key); })) return true;
    // A key that was given but is not held must not leave the session
    // accepting what that key would have refused.
    change(session, [](SessionExtras &extras) { extras.bad_trusted_key = true; });
    return false;
}

void forget_trusted_keys(const UpdSession *session)
{
    change(session, [](SessionExtras &extras) {
        extras.trusted_keys.clear();
        extras.bad_trusted_key = false;
    });
}

void forget_session_extras(const UpdSession *session)
{
    if (!session) return;
    std::lock_guard<std::mutex> hold(table_lock);
    // The password is cleared by SecretText as the entry goes.
    table.erase(session);
}

}  // namespace upd
