// Settings of a session beyond the fields of its public record, whose layout
// hosts compile against and which therefore cannot grow.  Kept in a table
// keyed by the session's address; a session without an entry has the
// defaults.  Internal.
#ifndef UPD_UPDATE_SESSION_EXTRAS_H
#define UPD_UPDATE_SESSION_EXTRAS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "auth/minisign_format.h"
#include "upd/update.h"

namespace upd {

// A password held by the library: its bytes are cleared whenever a copy
// is replaced or goes, so that none stays behind in freed memory.
class SecretText {
public:
    SecretText() = default;
    SecretText(const SecretText &other) { assign(other.text_.c_str()); }
    SecretText &operator=(const SecretText &other)
    {
        if (this != &other) assign(other.text_.c_str());
        return *this;
    }
    ~SecretText() { clear(); }

    // Throws std::bad_alloc, the old text cleared in any case.
    void assign(const char *text);
    void clear();
    bool empty() const { return text_.empty(); }
    // Valid until the text changes.
    const char *c_str() const { return text_.c_str(); }

private:
    std::string text_;
};

struct SessionExtras {
    uint32_t index_limit = UPD_INDEX_LIMIT_DEFAULT;  // bytes, 0: none
    uint32_t low_speed_bytes = 1024;
    uint32_t low_speed_seconds = 60;  // 0: no low-speed limit
    // Signed releases: the keys that a release must be signed with, and
    // whether a key was given that could not be read (then nothing is
    // accepted until the keys are set anew).
    std::vector<MinisignPublicKey> trusted_keys;
    bool bad_trusted_key = false;
    // HTTPS: the CA file or directory trusted instead of the system's store
    // (empty: the system's), and whether a CA was given that the table could
    // not keep (then every download is refused rather than trusting the
    // system's store in its place).
    std::string ca_path;
    bool ca_lost = false;
    uint32_t follow_redirects = 0;  // as given; nonzero follows redirects
    // The origin server's credentials, for every download of the session:
    // the user and the NTLM domain split from "[domain\\]user" (has_domain
    // tells a domain "" given as "\\user" from none), and the password.
    std::string origin_user;
    std::string origin_domain;
    bool origin_has_domain = false;
    SecretText origin_password;
    // Speed: threads hashing a check's files, connections kept alive
    // between downloads, payloads fetched at once (each at least 1).
    uint32_t hash_threads = 1;
    bool keep_alive = false;
    uint32_t parallel = 1;

    // Whether checks and runs of the session accept only signed releases.
    bool requires_signature() const { return bad_trusted_key || !trusted_keys.empty(); }
};

// A copy of the session's settings; the defaults for a null session or one
// without an entry.
SessionExtras session_extras(const UpdSession *session);

// Changes one setting of the session; false when the table cannot grow
// (the setting then keeps its value).
bool set_index_limit(const UpdSession *session, uint32_t bytes);
bool set_low_speed_bytes(const UpdSession *session, uint32_t bytes);
bool set_low_speed_seconds(const UpdSession *session, uint32_t seconds);

// The CA path of https:// downloads; null or "" goes back to the system's
// store.  False when it cannot be kept (the session is then marked so that
// its downloads are refused).
bool set_ca_path(const UpdSession *session, const char *path);
bool set_follow_redirects(const UpdSession *session, uint32_t value);

// The speed settings; 0 counts as 1, values past the maximum as it.
bool set_hash_threads(const UpdSession *session, uint32_t threads);
bool set_keep_alive(const UpdSession *session, uint32_t value);
bool set_parallel(const UpdSession *session, uint32_t payloads);

// The origin's user ("[domain\\]user", split at the first backslash) and
// password; null or "" forgets each.  False when it cannot be kept (the
// old value is forgotten then, never kept in the new one's place).
bool set_origin_user(const UpdSession *session, const char *text);
bool set_origin_password(const UpdSession *session, const char *password);

// Adds a trusted key from the text of a minisign public key (file or key
// line); a text that is not one marks the session's keys as bad.  False
// when the key cannot be read or the table cannot grow.
bool add_trusted_key(const UpdSession *session, const char *text);
// Forgets every trusted key and the mark of a bad one.
void forget_trusted_keys(const UpdSession *session);

// Drops the session's entry; at its release.
void forget_session_extras(const UpdSession *session);

}  // namespace upd

#endif
