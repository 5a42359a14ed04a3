// Building the update session from the command line.
#include "session_setup.h"

#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "publish_names.h"
#include "secret_file.h"
#include "text.h"

namespace updctl {

// Turns command line options into a running update session and reports on the files that session
// lists. read_session_config checks the arguments and gathers addresses, locations, proxy,
// credentials and keys into a SessionConfig without contacting the library. Session::open then
// creates the local directories, hands the settings to the library and adds the locations. After
// that listed_entries walks the library's lists, and entry_states compares each entry with the
// disk. Both depend on the library keeping its locations in the order of m_locations, since the
// two are matched by position.
std::vector<OptionSpec> session_option_specs()
{
    return {{"remote", true, false},        {"local", true, false},   {"location", true, true},
            {"proxy", true, false},         {"noproxy", true, false}, {"proxy-password-file", true, false},
            {"trusted-key", true, true},    {"ca", true, false},      {"no-redirects", false, false},
            {"user", true, false},          {"domain", true, false},  {"password", true, false},
            {"password-file", true, false}, {"config", true, false},  {"instance", true, false},
            {"hash-threads", true, false}};
}

const char kPasswordWarning[] =
    "a password on the command line can be read by other users (ps); use --password-file or UPDCTL_PASSWORD";
const char kProxyPasswordWarning[] =
    "a password on the command line can be read by other users (ps); use --proxy-password-file or "
    "UPDCTL_PROXY_PASSWORD";

bool read_credentials(const ParsedArgs &args, Credentials &credentials, std::vector<std::string> &warnings,
                      std::string &error)
{
    // Starting from empty credentials means that an earlier call leaves nothing behind when no
    // user is given.
    credentials = Credentials();
    if (args.has("password")) warnings.push_back(kPasswordWarning);
    if (!args.has("user")) {
        // These options have no meaning without a user, so they are refused instead of being
        // silently ignored.
        for (const char *name : {"domain", "password", "password-file"}) {
            if (args.has(name)) {
                error = std::string("--") + name + " needs --user";
                return false;
            }
        }
        return true;
    }
    credentials.given = true;
    const std::string user = args.value("user");
    const std::string::size_type backslash = user.find('\\');
    // The first backslash divides the value: CORP\ann gives domain CORP and user ann, and a later
    // backslash would stay in the user name.
    if (backslash != std::string::npos) {
        if (args.has("domain")) {
            error = "--user DOMAIN\\USER and --domain both give a domain: give one of them";
            return false;
        }
        credentials.domain = user.substr(0, backslash);
        credentials.user = user.substr(backslash + 1);
    } else {
        credentials.user = user;
        credentials.domain = args.value("domain");
    }
    if (credentials.user.empty()) {
        error = "--user needs a user name";
        return false;
    }
    // HTTP Basic authentication joins name and password with a colon and ends the name at the
    // first one, so a colon in the name would shift the border.
    if (credentials.user.find(':') != std::string::npos) {
        error = "--user: a user name cannot hold ':'";
        return false;
    }
    if (args.has("domain") && credentials.domain.empty()) {
        error = "--domain needs a domain name";
        return false;
    }
    // The file comes first, then a non-empty UPDCTL_PASSWORD, and --password last. A file that
    // cannot be used is an error and does not fall back to the others.
    if (args.has("password-file")) {
        if (!read_password_file(args.value("password-file"), credentials.password, error)) {
            error = "--password-file: " + error;
            return false;
        }
        return true;
    }
    const char *from_environment = std::getenv("UPDCTL_PASSWORD");
    // An empty variable counts as unset, so --password still applies.
    if (from_environment && *from_environment) {
        credentials.password = from_environment;
        return true;
    }
    credentials.password = args.value("password");
    return true;
}

bool complete_proxy_password(const ParsedArgs &args, ProxySetting &proxy, std::string &error)
{
    // A password that is already part of the proxy setting is kept, and neither the file nor the
    // environment is consulted.
    if (proxy.has_password) return true;
    if (proxy.user.empty()) {
        if (args.has("proxy-password-file")) {
            error = "--proxy-password-file needs a user in the proxy (http://user@host:port)";
            return false;
        }
        return true;
    }
    if (args.has("proxy-password-file")) {
        if (!read_password_file(args.value("proxy-password-file"), proxy.password, error)) {
            error = "--proxy-password-file: " + error;
            return false;
        }
        proxy.has_password = true;
        return true;
    }
    const char *from_environment = std::getenv("UPDCTL_PROXY_PASSWORD");
    // Without a file or a non-empty variable the call still succeeds, and has_password stays
    // false.
    if (from_environment && *from_environment) {
        proxy.password = from_environment;
        proxy.has_password = true;
    }
    return true;
}

namespace {

std::string with_slash(std::string text)
{
    if (text.empty() || text.back() != '/') text += '/';
    return text;
}

// Drops slashes at the end only; a leading one stays. A name made of slashes alone becomes empty,
// which stands for the top of the local directory.
std::string without_outer_slashes(std::string name)
{
    while (!name.empty() && name.back() == '/') name.pop_back();
    return name;
}

// `path` with the symbolic links of its longest existing part resolved
// (realpath) and the rest as written, without a final '/'.
std::string resolved_path(const std::string &path)
{
    std::string head = path;  // the part handed to realpath
    std::string tail;         // the components below it that do not exist
    for (;;) {
        while (head.size() > 1 && head.back() == '/') head.pop_back();
        // Suppose /srv/app is a link to /data/app and new/sub does not exist below it. For
        // /srv/app/new/sub two rounds move "sub" and "new" into tail, then /srv/app resolves and
        // the result is /data/app/new/sub. A relative path with no existing part ends at "." and
        // so gets the current directory in front.
        if (char *resolved = realpath(head.empty() ? "." : head.c_str(), nullptr)) {
            std::string full = resolved;
            // With a null buffer realpath allocates its result by malloc, so free has to release
            // it.
            free(resolved);
            if (!tail.empty()) full += (full == "/" ? "" : "/") + tail;
            return full;
        }
        if (head.empty() || head == "/") return path;  // not even the start resolves
        const std::string::size_type slash = head.rfind('/');
        const std::string last = slash == std::string::npos ? head : head.substr(slash + 1);
        tail = tail.empty() ? last : last + "/" + tail;
        // A slash at position 0 keeps "/" as the next head; an empty head would mean the current
        // directory instead.
        head = slash == std::string::npos ? std::string() : slash == 0 ? std::string("/") : head.substr(0, slash);
    }
}

// True when `inner` is `outer` or lies below it.
bool same_or_inside(const std::string &inner, const std::string &outer)
{
    if (inner == outer) return true;
    // The root needs its own case, as it already ends in the slash that the test below looks for
    // after outer.
    if (outer == "/") return true;
    // The slash after the common part matters: /a/bc begins with /a/b but does not lie inside it.
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

// Empty when no two locations share their local directories; otherwise the
// reason for the user.
std::string overlapping_locations(const std::string &local, const std::vector<std::string> &names,
                                  const std::vector<std::string> &given)
{
    std::vector<std::string> dirs;
    // Resolving first finds locations that meet through a symbolic link, and it works before the
    // directories have been created.
    for (const std::string &name : names) dirs.push_back(resolved_path(name.empty() ? local : local + name));
    for (size_t i = 0; i < dirs.size(); ++i) {
        for (size_t j = i + 1; j < dirs.size(); ++j) {
            // The message quotes the names as the user typed them, so given must run parallel to
            // names.
            const std::string pair = "--location '" + given[i] + "' and --location '" + given[j] + "'";
            if (dirs[i] == dirs[j]) return pair + " name the same local directory " + dirs[i];
            if (same_or_inside(dirs[i], dirs[j]) || same_or_inside(dirs[j], dirs[i]))
                return pair + ": the local directory of one lies inside the other's";
        }
    }
    return std::string();
}

}  // namespace

uint32_t default_hash_threads()
{
    // The result is kept between 1 and 4; sysconf returns -1 when it cannot tell, which gives 1.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online < 1 ? 1u : online > 4 ? 4u : static_cast<uint32_t>(online);
}

namespace {

// A whole number from 1 to most given as --NAME; false with a reason.
bool read_count(const ParsedArgs &args, const char *name, uint32_t most, uint32_t &count, std::string &error)
{
    // An absent option leaves count as it was, so the caller's default stands.
    if (!args.has(name)) return true;
    const std::string text = args.value(name);
    unsigned long value = 0;
    // Only digits may reach stoul, which would also accept leading spaces and signs and turn "-1"
    // into a huge number. The limit of ten digits bounds the value before the conversion.
    bool valid = !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
    if (valid) value = std::stoul(text);
    if (!valid || value < 1 || value > most) {
        error = std::string("--") + name + " takes a whole number from 1 to " + std::to_string(most);
        return false;
    }
    count = static_cast<uint32_t>(value);
    return true;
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
    const size_t scheme = http_scheme_length(config.remote);
    if (scheme == 0 || config.remote.size() <= scheme) {
        error = "--remote must be an http:// URL or an https:// one (for example https://updates.example/app/)";
        return false;
    }
    // Session::open appends location names and versions.dat directly to the remote and local
    // bases, so both must end in a slash.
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
        // Names are appended in the order given, which keeps them parallel to
        // args.values("location") for the overlap messages. config must therefore come in without
        // locations.
        config.locations.push_back(name);
    }
    // The empty location is the local directory itself, so giving it together with "lib" is
    // normally refused: the directory of lib lies inside it.
    const std::string overlap = overlapping_locations(config.local, config.locations, args.values("location"));
    if (!overlap.empty()) {
        error = overlap;
        return false;
    }
    ProxyChoice choice;
    if (!choose_proxy(config.remote, args, choice, error)) return false;
    if (choice.use) {
        // The password has to be completed before library_string() turns the setting into the text
        // that the session gets.
        if (!complete_proxy_password(args, choice.proxy, error)) return false;
        config.proxy = choice.proxy.library_string();
        config.proxy_source = choice.source;
        if (choice.password_on_command_line) config.warnings.push_back(kProxyPasswordWarning);
    }
    Credentials credentials;
    if (!read_credentials(args, credentials, config.warnings, error)) return false;
    config.origin_user = credentials.user;
    config.origin_domain = credentials.domain;
    config.origin_password = credentials.password;
    config.ca = args.value("ca");
    if (args.has("ca") && config.ca.empty()) {
        error = "--ca needs a file or directory of CA certificates";
        return false;
    }
    config.follow_redirects = !args.has("no-redirects");
    if (!read_count(args, "hash-threads", UPD_HASH_THREADS_MAX, config.hash_threads, error) ||
        !read_count(args, "parallel", UPD_PARALLEL_MAX, config.parallel, error)) {
        return false;
    }
    return read_trusted_keys(args.values("trusted-key"), config.trusted_keys, error);
}

bool make_directories(const std::string &path)
{
    // Goes through the path from the top: for "a/b/" it looks at "a", "a/b" and then "a/b/", which
    // exists by then.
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
                // stat succeeded and left no reason in errno, but Session::open builds its message
                // from it.
                errno = ENOTDIR;
                return false;
            }
            continue;
        }
        // EEXIST is accepted because another process may create the directory between the stat and
        // this call.
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

Session::~Session()
{
    // Also covers an open() that failed after UpdInit, so its error returns leave the session in
    // place.
    if (m_session) UpdUninit(m_session);
}

bool Session::open(const SessionConfig &config, DownloadCallBack progress, std::string &error)
{
    std::vector<std::string> names = config.locations;
    // Without --location there is one location with an empty name, which uses the remote and local
    // bases as they are.
    if (names.empty()) names.push_back("");
    m_locations.clear();
    for (const std::string &name : names) {
        LocationInfo info;
        info.name = name;
        info.remote_base = name.empty() ? config.remote : config.remote + name + "/";
        info.local_dir = name.empty() ? config.local : config.local + name + "/";
        info.index_url = info.remote_base + "versions.dat";
        info.index_path = info.local_dir + "versions.dat";
        // Done before UpdInit, so a directory that cannot be made ends the call with no session
        // allocated.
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
    if (!config.origin_user.empty()) {
        // Puts the domain back in front of the user, whichever of the two ways it was given: CORP
        // and ann become CORP\ann.
        const std::string user = config.origin_domain.empty() ? config.origin_user
                                                              : config.origin_domain + "\\" + config.origin_user;
        UpdSet(m_session, UPD_OPT_ORIGIN_USER, user.c_str());
        UpdSet(m_session, UPD_OPT_ORIGIN_PASSWORD, config.origin_password.c_str());
    }
    UpdSet(m_session, UPD_OPT_PROGRESS, progress);
    if (!config.ca.empty()) UpdSet(m_session, UPD_OPT_CA, config.ca.c_str());
    UpdSet(m_session, UPD_OPT_FOLLOW_REDIRECTS, static_cast<uint32_t>(config.follow_redirects ? 1 : 0));
    UpdSet(m_session, UPD_OPT_HASH_THREADS, config.hash_threads);
    UpdSet(m_session, UPD_OPT_KEEP_ALIVE, static_cast<uint32_t>(1));
    UpdSet(m_session, UPD_OPT_PARALLEL, config.parallel);
    if (!give_trusted_keys(m_session, config.trusted_keys, error)) {
        // Tells a failure over the trusted keys apart from the other reasons for which open()
        // returns false.
        m_key_refused = true;
        return false;
    }
    // Each location takes the remote base and the local directory set just
    // before it is added.
    for (const LocationInfo &info : m_locations) {
        UpdSet(m_session, UPD_OPT_REMOTE_BASE, info.remote_base.c_str());
        UpdSet(m_session, UPD_OPT_LOCAL_DIR, info.local_dir.c_str());
        UpdSet(m_session, UPD_OPT_LOCATION, info.name.c_str());
    }
    size_t added = 0;
    // The results of the UpdSet calls are not looked at, so counting the library's list is what
    // shows that each location was added.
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
    // An index beyond the known locations, or a location without a name, gives the plain file
    // name; otherwise lib and a.txt give lib/a.txt.
    if (index >= m_locations.size() || m_locations[index].name.empty()) return visible(name);
    return visible(m_locations[index].name + "/" + name);
}

namespace {

bool has_digest(const std::string &path, const char *digest)
{
    struct stat info;
    // An MD5 digest in hexadecimal has 32 characters, and one more holds the NUL.
    char actual[33];
    // The run installs regular files only; VerDoMd5File is its own test.
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && VerDoMd5File(path.c_str(), actual) &&
           std::strcmp(actual, digest) == 0;
}

}  // namespace

std::vector<ListedEntry> listed_entries(const Session &session)
{
    std::vector<ListedEntry> listed;
    size_t index = 0;
    // Needs a session that was opened successfully, because the pointer from get() is used without
    // a test. index advances along with the list to find the matching location name.
    for (VerLocation *location = session.get()->locations; location; location = location->next, ++index) {
        const std::string dir = location->local_dir ? location->local_dir : "";
        for (VerFileEntry *entry = location->files; entry; entry = entry->next) {
            if (!entry->name) continue;
            ListedEntry item;
            item.display_name = session.display_name(index, entry->name);
            // Joined without a separator, so the directory has to end in a slash, as open() sets
            // it.
            item.local_path = dir + entry->name;
            // Points into the library's own list and does not own the entry; it must not be used
            // after the session has gone.
            item.entry = entry;
            listed.push_back(item);
        }
    }
    return listed;
}

std::vector<EntryState> entry_states(const Session &session)
{
    std::vector<EntryState> states;
    for (const ListedEntry &item : listed_entries(session)) {
        EntryState state;
        state.display_name = item.display_name;
        state.local_path = item.local_path;
        state.action = item.entry->action;
        struct stat info;
        // A '-' entry is done once nothing exists at its path. lstat makes a dangling link count
        // as still there, and an error other than ENOENT, such as a denied directory, does not
        // count as done. Other actions are done when a regular file with the listed digest is in
        // place.
        state.done = state.action == '-' ? lstat(state.local_path.c_str(), &info) != 0 && errno == ENOENT
                                         : has_digest(state.local_path, item.entry->digest);
        states.push_back(state);
    }
    return states;
}

}  // namespace updctl
