// Debian's squid as a forward proxy, on a free loopback port, without a cache.
#include "support/servers.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace updtest {
namespace {

const char kSquid[] = "/usr/sbin/squid";
const char kBasicHelper[] = "/usr/lib/squid/basic_ncsa_auth";
const char kNtlmHelper[] = "/usr/lib/squid/ntlm_fake_auth";

// MD5-crypt ("$1$...") hash of a password, by the openssl command; squid's NCSA helper reads it.
std::string md5_crypt(const std::string &password)
{
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl("/usr/bin/openssl", "openssl", "passwd", "-1", "-salt", "updtest1", password.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.compare(0, 3, "$1$") != 0)
        throw std::runtime_error("openssl passwd failed: " + out);
    return out;
}

std::string squid_config(const std::string &dir, int port, ProxyAuth auth, bool ipv6)
{
    std::string c;
    c += "http_port 127.0.0.1:" + std::to_string(port) + "\n";
    if (ipv6) c += "http_port [::1]:" + std::to_string(port) + "\n";
    c += "pid_filename " + dir + "/squid.pid\n";
    c += "cache_log " + dir + "/cache.log\n";
    c += "access_log stdio:" + dir + "/access.log\n";
    c += "cache_store_log none\n";
    c += "netdb_filename none\n";
    c += "coredump_dir " + dir + "\n";
    c += "visible_hostname updtest-" + std::to_string(port) + "\n";
    c += "cache deny all\n";
    c += "cache_mem 0 MB\n";
    c += "memory_cache_shared off\n";
    c += "workers 1\n";
    c += "max_filedescriptors 1024\n";
    c += "shutdown_lifetime 0 seconds\n";
    c += "pinger_enable off\n";
    c += "logfile_rotate 0\n";
    c += "client_persistent_connections on\n";
    c += "server_persistent_connections on\n";
    c += "forwarded_for delete\n";
    c += std::string("acl loopback src 127.0.0.1/32") + (ipv6 ? " ::1" : "") + "\n";
    c += std::string("acl loopback_server dst 127.0.0.1/32") + (ipv6 ? " ::1" : "") + "\n";
    switch (auth) {
    case ProxyAuth::None: c += "http_access allow loopback loopback_server\n"; break;
    case ProxyAuth::Basic:
        c += "auth_param basic program " + std::string(kBasicHelper) + " " + dir + "/passwd\n";
        c += "auth_param basic children 2 startup=1 idle=1\n";
        c += "auth_param basic realm updtest\n";
        c += "auth_param basic credentialsttl 1 second\n";
        c += "acl authenticated proxy_auth REQUIRED\n";
        c += "http_access allow loopback loopback_server authenticated\n";
        break;
    case ProxyAuth::Ntlm:
        c += "auth_param ntlm program " + std::string(kNtlmHelper) + "\n";
        c += "auth_param ntlm children 2 startup=1 idle=1\n";
        c += "auth_param ntlm keep_alive on\n";
        c += "acl authenticated proxy_auth REQUIRED\n";
        c += "http_access allow loopback loopback_server authenticated\n";
        break;
    }
    c += "http_access deny all\n";
    return c;
}

// True when a socket listens on 127.0.0.1:port, from /proc/net/tcp (local
// address as hex "0100007F:PORT", state 0A = LISTEN).
bool loopback_port_listens(int port)
{
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(port));
    const std::string table = read_or_empty("/proc/net/tcp");
    size_t at = 0;
    while ((at = table.find(wanted, at)) != std::string::npos) {
        // "local remote state": the state follows the remote address.
        const size_t remote = table.find(' ', at);
        const size_t state = remote == std::string::npos ? remote : table.find(' ', remote + 1);
        if (state != std::string::npos && table.compare(state + 1, 2, "0A") == 0) return true;
        at += std::strlen(wanted);
    }
    return false;
}

std::string service_name()
{
    static std::atomic<unsigned> counter{0};
    return "updtest" + std::to_string(getpid()) + "x" + std::to_string(counter.fetch_add(1));
}

}  // namespace

Squid::Squid(ProxyAuth auth, const std::string &user, const std::string &password, bool ipv6)
{
    const std::string &dir = dir_.path();
    if (auth == ProxyAuth::Basic) write_file(dir + "/passwd", user + ":" + md5_crypt(password) + "\n");
    // Squid drops to its effective user before it opens its logs: give that user the directory.
    if (geteuid() == 0) {
        struct passwd entry, *pw = nullptr;
        char buffer[4096];
        if (getpwnam_r("proxy", &entry, buffer, sizeof buffer, &pw) == 0 && pw) {
            if (chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0)
                throw std::runtime_error(std::string("chown of the squid directory failed: ") + strerror(errno));
        }
    }
    std::string failures;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        unlink((dir + "/cache.log").c_str());
        write_file(dir + "/squid.conf", squid_config(dir, port_, auth, ipv6));
        // -N: no daemon, no kid processes; -n: its own service name, so the
        // shared-memory and IPC names of simultaneous instances differ.
        service_ = service_name();
        process_.start({kSquid, "-N", "-n", service_, "-f", dir + "/squid.conf"}, dir + "/stderr.log");
        const std::string ready = "local=127.0.0.1:" + std::to_string(port_);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool up = false, bind_failed = false;
        while (std::chrono::steady_clock::now() < deadline && process_.running()) {
            std::string log = read_or_empty(dir + "/cache.log");
            // The log line can come a moment before the socket listens on a
            // loaded machine.  The kernel's socket table says when it does;
            // a probing connection would add a line to squid's access log.
            if (log.find("Accepting HTTP Socket connections") != std::string::npos &&
                log.find(ready) != std::string::npos && loopback_port_listens(port_) &&
                (!ipv6 || log.find("local=[::1]:" + std::to_string(port_)) != std::string::npos)) {
                up = true;
                break;
            }
            if (log.find("Address already in use") != std::string::npos ||
                log.find("Cannot bind") != std::string::npos) {
                bind_failed = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (up) return;
        std::string log = read_or_empty(dir + "/cache.log") + read_or_empty(dir + "/stderr.log");
        stop();
        failures += "attempt on port " + std::to_string(port_) + ":\n" + log + "\n";
        if (!bind_failed && log.find("Address already in use") == std::string::npos) break;
    }
    throw std::runtime_error("squid did not start:\n" + failures);
}

// Squid's orderly shutdown takes about two seconds whatever shutdown_lifetime says;
// a short grace and then SIGKILL keeps test runs quick. What a killed squid leaves
// behind is its shared-memory segments, named after its unique service name.
void Squid::stop()
{
    process_.stop(SIGTERM, 200);
    if (service_.empty()) return;
    if (DIR *d = opendir("/dev/shm")) {
        const std::string prefix = service_ + "-";
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0)
                unlink(("/dev/shm/" + std::string(e->d_name)).c_str());
        closedir(d);
    }
}

Squid::~Squid()
{
    stop();
}

int Squid::port() const
{
    return port_;
}

std::string Squid::address() const
{
    return "127.0.0.1:" + std::to_string(port_);
}

std::string Squid::access_log() const
{
    return read_or_empty(dir_.file("access.log"));
}

std::string Squid::wait_access_log(const std::string &needle, int timeout_ms) const
{
    return wait_for_text(dir_.file("access.log"), needle, timeout_ms);
}

std::string Squid::cache_log() const
{
    return read_or_empty(dir_.file("cache.log"));
}

}  // namespace updtest
