// Building the update session from the command line.
#include "session_setup.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "publish_names.h"

namespace updctl {

std::vector<OptionSpec> session_option_specs()
{
    return {{"remote", true, false}, {"local", true, false}, {"location", true, true}, {"proxy", true, false}};
}

namespace {

std::string with_slash(std::string text)
{
    if (text.empty() || text.back() != '/') text += '/';
    return text;
}

std::string without_outer_slashes(std::string name)
{
    while (!name.empty() && name.back() == '/') name.pop_back();
    return name;
}

}  // namespace

bool read_session_config(const ParsedArgs &args, SessionConfig &config, std::string &error)
{
    if (!args.has("remote")) {
        error = "--remote URL is required";
        return false;
    }
    if (!args.has("local")) {
        error = "--local DIR is required";
        return false;
    }
    config.remote = args.value("remote");
    if (config.remote.compare(0, 7, "http://") != 0 || config.remote.size() <= 7) {
        error = "--remote must be an http:// URL (for example http://updates.example/app/)";
        return false;
    }
    config.remote = with_slash(config.remote);
    config.local = args.value("local");
    if (config.local.empty()) {
        error = "--local must name a directory";
        return false;
    }
    config.local = with_slash(config.local);
    for (const std::string &given : args.values("location")) {
        const std::string name = without_outer_slashes(given);
        if (!name.empty()) {
            const std::string problem = location_name_problem(name);
            if (!problem.empty()) {
                error = "--location '" + given + "': " + problem;
                return false;
            }
        }
        config.locations.push_back(name);
    }
    config.proxy = args.value("proxy");
    if (args.has("proxy") && (config.proxy.empty() || config.proxy.back() == '@')) {
        error = "--proxy needs a host: [domain\\user[:password]@]host[:port]";
        return false;
    }
    return true;
}

bool make_directories(const std::string &path)
{
    std::string partial;
    std::string::size_type start = 0;
    while (start <= path.size()) {
        std::string::size_type slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        partial = path.substr(0, slash);
        start = slash + 1;
        if (partial.empty()) continue;  // the root
        struct stat info;
        if (stat(partial.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                errno = ENOTDIR;
                return false;
            }
            continue;
        }
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

Session::~Session()
{
    if (m_session) UpdUninit(m_session);
}

bool Session::open(const SessionConfig &config, DownloadCallBack progress, std::string &error)
{
    std::vector<std::string> names = config.locations;
    if (names.empty()) names.push_back("");
    m_locations.clear();
    for (const std::string &name : names) {
        LocationInfo info;
        info.name = name;
        info.remote_base = name.empty() ? config.remote : config.remote + name + "/";
        info.local_dir = name.empty() ? config.local : config.local + name + "/";
        info.index_url = info.remote_base + "versions.dat";
        info.index_path = info.local_dir + "versions.dat";
        if (!make_directories(info.local_dir)) {
            error = "cannot create the local directory " + info.local_dir + ": " + strerror(errno);
            return false;
        }
        m_locations.push_back(info);
    }

    m_session = UpdInit();
    if (!m_session) {
        error = "the library cannot allocate an update session";
        return false;
    }
    if (!config.proxy.empty()) UpdSet(m_session, UPD_OPT_PROXY, config.proxy.c_str());
    UpdSet(m_session, UPD_OPT_PROGRESS, progress);
    // Each location takes the remote base and the local directory set just
    // before it is added.
    for (const LocationInfo &info : m_locations) {
        UpdSet(m_session, UPD_OPT_REMOTE_BASE, info.remote_base.c_str());
        UpdSet(m_session, UPD_OPT_LOCAL_DIR, info.local_dir.c_str());
        UpdSet(m_session, UPD_OPT_LOCATION, info.name.c_str());
    }
    size_t added = 0;
    for (VerLocation *location = m_session->locations; location; location = location->next) ++added;
    if (added != m_locations.size()) {
        error = "the library cannot allocate the locations";
        return false;
    }
    return true;
}

std::vector<std::string> Session::index_paths() const
{
    std::vector<std::string> paths;
    for (const LocationInfo &info : m_locations) paths.push_back(info.index_path);
    return paths;
}

std::string Session::display_name(size_t index, const std::string &name) const
{
    if (index >= m_locations.size() || m_locations[index].name.empty()) return name;
    return m_locations[index].name + "/" + name;
}

}  // namespace updctl
