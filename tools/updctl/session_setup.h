// The update session that update and loop drive: the server tree, the local
// directory, the locations (sub-trees with an index each) and the proxy.
#ifndef UPDCTL_SESSION_SETUP_H
#define UPDCTL_SESSION_SETUP_H

#include <cstdint>
#include <string>
#include <vector>

#include <upd/update.h>

#include "options.h"
#include "proxy_setting.h"
#include "trusted_keys.h"

namespace updctl {

// The options update, check and loop share: --remote, --local, --location,
// --proxy, --noproxy, --proxy-password-file, --trusted-key, --ca,
// --no-redirects, --user, --domain, --password, --password-file, --config,
// --instance, --hash-threads.
std::vector<OptionSpec> session_option_specs();

// The hashing threads without --hash-threads: up to 4, never more than the
// processors online, so that a check does not take a whole machine.
uint32_t default_hash_threads();

// The warnings for a password given on the command line (without the
// "updctl CMD: warning: " the commands print before them).
extern const char kPasswordWarning[];       // --password
extern const char kProxyPasswordWarning[];  // a password inside --proxy

// A user's credentials from --user [DOMAIN\]USER, --domain, and the
// password from --password-file FILE, else the environment's
// UPDCTL_PASSWORD, else --password (accepted, with kPasswordWarning added
// to `warnings`).
struct Credentials {
    bool given = false;  // --user given
    std::string user;    // without the domain
    std::string domain;  // NTLM domain; empty: none
    std::string password;
};

// False with a reason for the user: --domain or a password option without
// --user, a domain given twice, a user name holding ':', a password file
// that cannot be read or that others can read (read_password_file).
bool read_credentials(const ParsedArgs &args, Credentials &credentials, std::vector<std::string> &warnings,
                      std::string &error);

// Gives a proxy that names a user but no password the one of
// --proxy-password-file FILE, else of the environment's
// UPDCTL_PROXY_PASSWORD.  False with a reason when the file cannot be
// used, or when --proxy-password-file is given for a proxy without a user.
bool complete_proxy_password(const ParsedArgs &args, ProxySetting &proxy, std::string &error);

struct SessionConfig {
    std::string remote;                    // http[s]://host[:port]/path/ (host may be [IPv6])
    std::string local;                     // ends with '/'
    std::vector<std::string> locations;    // empty: the tree itself is the one location
    std::string proxy;                     // the library's "[domain\user[:password]@]host:port"; empty: none
    std::string proxy_source;              // where the proxy came from (ProxyChoice::source)
    std::vector<TrustedKey> trusted_keys;  // empty: releases need no signature
    std::string ca;                        // CA file or directory for https://; empty: the system's
    bool follow_redirects = true;          // false with --no-redirects
    // The origin server's credentials (--user and its password), sent on
    // every index and payload download; empty user: none.
    std::string origin_user;
    std::string origin_domain;
    std::string origin_password;
    // --hash-threads N (1 to UPD_HASH_THREADS_MAX) and --parallel N (1 to
    // UPD_PARALLEL_MAX; update and loop only).  Connections are always
    // kept alive between the downloads of a session.
    uint32_t hash_threads = default_hash_threads();
    uint32_t parallel = 1;
    // What the command prints as "updctl CMD: warning: TEXT" when it
    // starts (and as JSON warning events).
    std::vector<std::string> warnings;

    bool requires_signature() const { return !trusted_keys.empty(); }
};

// Reads and checks the shared options; false with a reason for the user.
// The proxy is chosen by choose_proxy() for --remote (so http_proxy and
// its kin count), its password completed by complete_proxy_password().
// Locations whose local directories are the same or one inside the other
// (compared after resolving the symbolic links of the part that exists)
// are refused: their runs would install into each other's trees. Every
// --trusted-key file is read and checked here, before anything is touched.
bool read_session_config(const ParsedArgs &args, SessionConfig &config, std::string &error);

struct LocationInfo {
    std::string name;         // "" for the tree itself
    std::string remote_base;  // ends with '/'
    std::string local_dir;    // ends with '/'
    std::string index_url;    // remote_base + "versions.dat"
    std::string index_path;   // local_dir + "versions.dat", present only while a check runs
};

// Owns a configured UpdSession.
class Session {
public:
    Session() = default;
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Creates the local directories that are missing and sets up the
    // session. False with a reason when a directory cannot be made, the
    // library cannot allocate the session or does not take a trusted key
    // (key_refused() then answers true: the command line was wrong).
    bool open(const SessionConfig &config, DownloadCallBack progress, std::string &error);
    bool key_refused() const { return m_key_refused; }

    UpdSession *get() const { return m_session; }
    const std::vector<LocationInfo> &locations() const { return m_locations; }
    std::vector<std::string> index_paths() const;
    // The display name of entry `name` of location `index`: relative to
    // --local, with the bytes outside printable ASCII escaped (visible()),
    // since the name came from the server's index.
    std::string display_name(size_t index, const std::string &name) const;

private:
    UpdSession *m_session = nullptr;
    std::vector<LocationInfo> m_locations;
    bool m_key_refused = false;
};

// One entry of the last check's lists, over all locations in index order:
// the name as shown (Session::display_name), its local path, the entry.
struct ListedEntry {
    std::string display_name;
    std::string local_path;
    const VerFileEntry *entry = nullptr;
};

std::vector<ListedEntry> listed_entries(const Session &session);

// One entry of the last check's lists as the local tree shows it now.
struct EntryState {
    std::string display_name;  // as Session::display_name
    std::string local_path;
    char action = '+';
    // A fetch ('+', '0') whose local file is a regular file with the
    // entry's digest, or a removal ('-') whose local file is gone. A check
    // lists only files that differ from the index (removals only of files
    // that exist), so after a run of that list these are what it changed.
    bool done = false;
};

std::vector<EntryState> entry_states(const Session &session);

// mkdir -p; false with errno set when a component cannot be made.
bool make_directories(const std::string &path);

}  // namespace updctl

#endif
