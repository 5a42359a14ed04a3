// Debian's nginx as the update server, on a free loopback port.
#include "support/servers.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace updtest {
namespace {

// Runs a real nginx for tests: writes a configuration below dir_, starts the process on a free
// port and waits until it accepts connections. The constructor throws if that fails, so the other
// methods can rely on port_ belonging to a started server. Both URL builders use that port and
// tls_, the access log is read from the same directory, and the destructor stops the process.
// apr1_hash stands apart and gets password hashes from the openssl command.
const char kNginx[] = "/usr/sbin/nginx";
const char kEchoModule[] = "/usr/lib/nginx/modules/ngx_http_echo_module.so";

std::string listen_lines(int port, const NginxOptions &options)
{
    const std::string tail = std::to_string(port) + (options.tls_cert.empty() ? ";\n" : " ssl;\n");
    std::string lines = "    listen 127.0.0.1:" + tail;
    if (options.ipv6) lines += "    listen [::1]:" + tail;
    if (!options.tls_cert.empty()) {
        lines += "    ssl_certificate " + options.tls_cert + ";\n";
        lines += "    ssl_certificate_key " + options.tls_key + ";\n";
        lines += "    ssl_protocols " + options.tls_protocols + ";\n";
    }
    return lines;
}

// Both extra strings are pasted in unchanged, http_extra ahead of the server block and
// server_extra at its end, so they must be complete directives with their semicolons. Logs, pid
// file and temp paths lie under dir, which keeps servers with different directories apart.
std::string nginx_config(const std::string &dir, int port, const std::string &root, const std::string &server_extra,
                         const std::string &http_extra, const NginxOptions &options)
{
    std::string c;
    // Workers drop to an unprivileged user by default; as root they would then
    // be unable to read test trees created 0700 by mkdtemp.
    if (geteuid() == 0) c += "user root;\n";
    c += "load_module " + std::string(kEchoModule) + ";\n";
    c += "worker_processes 1;\n";
    // In the foreground the started process is the nginx master itself; as a daemon it would fork
    // and exit, and running() would no longer tell whether the server lives.
    c += "daemon off;\n";
    c += "master_process on;\n";
    c += "pid " + dir + "/nginx.pid;\n";
    c += "error_log " + dir + "/error.log info;\n";
    c += "events { worker_connections 512; }\n";
    c += "http {\n";
    c += "  access_log " + dir + "/access.log;\n";
    c += "  client_body_temp_path " + dir + "/tmp/client_body;\n";
    c += "  proxy_temp_path " + dir + "/tmp/proxy;\n";
    c += "  fastcgi_temp_path " + dir + "/tmp/fastcgi;\n";
    c += "  uwsgi_temp_path " + dir + "/tmp/uwsgi;\n";
    c += "  scgi_temp_path " + dir + "/tmp/scgi;\n";
    c += "  default_type application/octet-stream;\n";
    c += "  sendfile on;\n";
    c += "  tcp_nopush on;\n";
    c += "  keepalive_timeout 65;\n";
    c += "  keepalive_requests 100000;\n";
    c += "  server_tokens off;\n";
    c += http_extra + "\n";
    c += "  server {\n";
    c += listen_lines(port, options);
    c += "    server_name localhost 127.0.0.1;\n";
    c += "    root " + root + ";\n";
    c += server_extra + "\n";
    c += "  }\n";
    c += "}\n";
    return c;
}

}  // namespace

Nginx::Nginx(const std::string &root, const std::string &extra_server_directives,
             const std::string &extra_http_directives, const NginxOptions &options)
    : tls_(!options.tls_cert.empty())
{
    const std::string &dir = dir_.path();
    // nginx creates the temp directories named in its configuration but not their parent, so tmp
    // has to exist first.
    write_file(dir + "/tmp/.keep", "");
    std::string failures;
    // Another process can take the port between free_port and nginx's bind, so each attempt picks
    // a port anew and rewrites the configuration for it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        // Remains of a failed attempt would mislead this one: an old pid file looks like a
        // finished start, and an old bind error in the log would cause a needless retry.
        unlink((dir + "/nginx.pid").c_str());
        unlink((dir + "/error.log").c_str());
        write_file(dir + "/nginx.conf",
                   nginx_config(dir, port_, root, extra_server_directives, extra_http_directives, options));
        process_.start({kNginx, "-p", dir + "/", "-c", dir + "/nginx.conf", "-e", dir + "/error.log"},
                       dir + "/stderr.log");
        // The master writes its pid file only after its listening socket is bound,
        // so pid file + accepting port + still running means this nginx owns the port.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        bool up = false;
        // Also ends when the process dies, so a failed bind does not cost the full 15 seconds.
        while (std::chrono::steady_clock::now() < deadline && process_.running()) {
            if (path_exists(dir + "/nginx.pid") && port_accepts(port_)) {
                up = process_.running();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (up) return;
        std::string log = read_or_empty(dir + "/error.log") + read_or_empty(dir + "/stderr.log");
        process_.stop(SIGKILL, 0);
        failures += "attempt on port " + std::to_string(port_) + ":\n" + log + "\n";
        if (log.find("Address already in use") == std::string::npos) break;  // not a port race
    }
    throw std::runtime_error("nginx did not start:\n" + failures);
}

// openssl picks a random salt, so two calls with the same password return different hashes.
std::string apr1_hash(const std::string &password)
{
    const std::string command = "openssl passwd -apr1 '" + password + "'";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("openssl passwd cannot run");
    char line[256] = {0};
    const bool read = fgets(line, sizeof(line), pipe) != nullptr;
    pclose(pipe);
    std::string hash = read ? line : "";
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    // A failed read leaves the hash empty, so this one check covers missing output as well as
    // unexpected output.
    if (hash.rfind("$apr1$", 0) != 0) throw std::runtime_error("openssl passwd gave no apr1 hash");
    return hash;
}

Nginx::~Nginx()
{
    // On SIGTERM the master shuts down its worker before it exits.
    process_.stop(SIGTERM, 5000);
}

int Nginx::port() const
{
    return port_;
}

std::string Nginx::url(const std::string &path) const
{
    return url_for("127.0.0.1", path);
}

std::string Nginx::url_for(const std::string &host, const std::string &path) const
{
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

std::string Nginx::access_log() const
{
    return read_or_empty(dir_.file("access.log"));
}

// nginx logs a request when it has finished with it, which can be after the client has the
// response, so a test that looks for a certain request should wait here rather than read the log
// once.
std::string Nginx::wait_access_log(const std::string &needle, int timeout_ms) const
{
    return wait_for_text(dir_.file("access.log"), needle, timeout_ms);
}

}  // namespace updtest
