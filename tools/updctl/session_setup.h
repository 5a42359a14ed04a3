// The update session that update and loop drive: the server tree, the local
// directory, the locations (sub-trees with an index each) and the proxy.
#ifndef UPDCTL_SESSION_SETUP_H
#define UPDCTL_SESSION_SETUP_H

#include <string>
#include <vector>

#include <upd/update.h>

#include "options.h"
#include "trusted_keys.h"

namespace updctl {

// The options update and loop share: --remote, --local, --location, --proxy,
// --trusted-key, --ca, --no-redirects.
std::vector<OptionSpec> session_option_specs();

struct SessionConfig {
    std::string remote;                    // http[s]://host[:port]/path/ (host may be [IPv6])
    std::string local;                     // ends with '/'
    std::vector<std::string> locations;    // empty: the tree itself is the one location
    std::string proxy;                     // the library's "[domain\user[:password]@]host[:port]"; empty: none
    std::vector<TrustedKey> trusted_keys;  // empty: releases need no signature
    std::string ca;                        // CA file or directory for https://; empty: the system's
    bool follow_redirects = true;          // false with --no-redirects

    bool requires_signature() const { return !trusted_keys.empty(); }
};

// Reads and checks the shared options; false with a reason for the user.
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
