// The update session that update and loop drive: the server tree, the local
// directory, the locations (sub-trees with an index each) and the proxy.
#ifndef UPDCTL_SESSION_SETUP_H
#define UPDCTL_SESSION_SETUP_H

#include <string>
#include <vector>

#include <upd/update.h>

#include "options.h"

namespace updctl {

// The options update and loop share: --remote, --local, --location, --proxy.
std::vector<OptionSpec> session_option_specs();

struct SessionConfig {
    std::string remote;                  // http://host[:port]/path/
    std::string local;                   // ends with '/'
    std::vector<std::string> locations;  // empty: the tree itself is the one location
    std::string proxy;                   // the library's "[domain\user[:password]@]host[:port]"; empty: none
};

// Reads and checks the shared options; false with a reason for the user.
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
    // session. False with a reason when a directory cannot be made or the
    // library cannot allocate the session.
    bool open(const SessionConfig &config, DownloadCallBack progress, std::string &error);

    UpdSession *get() const { return m_session; }
    const std::vector<LocationInfo> &locations() const { return m_locations; }
    std::vector<std::string> index_paths() const;
    // The display name of entry `name` of location `index`: relative to --local.
    std::string display_name(size_t index, const std::string &name) const;

private:
    UpdSession *m_session = nullptr;
    std::vector<LocationInfo> m_locations;
};

// mkdir -p; false with errno set when a component cannot be made.
bool make_directories(const std::string &path);

}  // namespace updctl

#endif
