// Test support: temporary files, real peers (nginx, squid) and a scripted TCP peer.
// Independent of the library: nothing here links libupd.
#ifndef UPD_TESTS_SUPPORT_SERVERS_H
#define UPD_TESTS_SUPPORT_SERVERS_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stdint.h>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace updtest {

// A fresh temporary directory (mkdtemp under $TMPDIR or /tmp), removed recursively at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const;                 // no trailing '/'
    std::string file(const std::string &rel) const;  // path() + "/" + rel

private:
    std::string path_;
};

void write_file(const std::string &path, const std::string &data);  // creates parent directories
std::string read_file(const std::string &path);                     // throws std::runtime_error if unreadable
std::string read_or_empty(const std::string &path);                 // "" if unreadable
bool path_exists(const std::string &path);                          // lstat succeeds
std::string md5_hex(const std::string &data);                       // libcrypto directly (independent of the library)
// The same over a whole file of any size (read with 64-bit offsets); "cannot open/read PATH" on failure.
std::string md5_of_file(const std::string &path);
// A sparse file of size bytes holding nothing but marks (offset, text); throws std::runtime_error on failure.
void make_sparse_file(const std::string &path, uint64_t size,
                      const std::vector<std::pair<uint64_t, std::string>> &marks);
std::string gzip_bytes(const std::string &data);    // zlib directly, gzip format
std::string base64(const std::string &bytes);       // libcrypto directly, with padding
std::string unbase64(const std::string &text);      // "" if not Base64
std::string random_bytes(size_t n, unsigned seed);  // deterministic
int free_port();                                    // a currently free TCP port on 127.0.0.1
// The Apache MD5 ("$apr1$...") hash of a password, by the openssl command, for nginx's auth_basic_user_file.
std::string apr1_hash(const std::string &password);

// A child process in its own process group; stopped (SIGTERM, then SIGKILL to the group) at destruction.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    // Starts argv[0] (a path) with the given arguments; stdout/stderr go to log_path (or /dev/null if empty).
    void start(const std::vector<std::string> &argv, const std::string &log_path = "");
    bool running();                             // not yet exited
    void stop(int signal_first, int grace_ms);  // signal, wait grace_ms, then SIGKILL the group; waits
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// True once a TCP connect to 127.0.0.1:port succeeds.
bool port_accepts(int port);

// The contents of `path` once they contain `needle`, or as they are after timeout_ms.
std::string wait_for_text(const std::string &path, const std::string &needle, int timeout_ms);

// How an nginx serves beyond plain HTTP on 127.0.0.1.
struct NginxOptions {
    std::string tls_cert;                           // a PEM certificate (chain): the port then speaks TLS
    std::string tls_key;                            // its private key
    std::string tls_protocols = "TLSv1.2 TLSv1.3";  // nginx's ssl_protocols
    bool ipv6 = false;                              // also listen on [::1], on the same port
};

// Debian's nginx on a free 127.0.0.1 port, config/pid/logs in its own temp dir.
// Constructor starts it and waits until it accepts connections; throws std::runtime_error
// (message includes nginx's error log) if it cannot start. Destructor stops it (and waits).
// The echo module (load_module) is always loaded, so extra directives may use echo/echo_sleep/echo_flush.
class Nginx {
public:
    explicit Nginx(const std::string &root, const std::string &extra_server_directives = "",
                   const std::string &extra_http_directives = "", const NginxOptions &options = NginxOptions());
    ~Nginx();
    Nginx(const Nginx &) = delete;
    Nginx &operator=(const Nginx &) = delete;
    int port() const;
    // "http://127.0.0.1:<port>" + path (path starts with '/'); "https://" for a TLS server.
    std::string url(const std::string &path) const;
    // The same for another host text: url_for("localhost", "/x"), url_for("[::1]", "/x").
    std::string url_for(const std::string &host, const std::string &path) const;
    std::string access_log() const;  // contents of its access log so far
    // The access log once it contains `needle` (a request is logged just after its response
    // went out), or as it is when timeout_ms passed first.
    std::string wait_access_log(const std::string &needle, int timeout_ms = 5000) const;

private:
    TempDir dir_;
    int port_ = 0;
    bool tls_ = false;
    ChildProcess process_;
};

// Debian's squid as a forward proxy on a free 127.0.0.1 port, no cache, config in its own temp dir.
enum class ProxyAuth {
    None,
    Basic,
    Ntlm
};  // Basic: basic_ncsa_auth + htpasswd written by the harness; Ntlm: ntlm_fake_auth
class Squid {
public:
    // ipv6: it also listens on [::1] (same port) and forwards to ::1 as well.
    explicit Squid(ProxyAuth auth = ProxyAuth::None, const std::string &user = "", const std::string &password = "",
                   bool ipv6 = false);
    ~Squid();
    Squid(const Squid &) = delete;
    Squid &operator=(const Squid &) = delete;
    int port() const;
    std::string address() const;     // "127.0.0.1:<port>"
    std::string access_log() const;  // contents of its access log so far
    // The access log once it contains `needle` (squid logs a transaction when it ends),
    // or as it is when timeout_ms passed first.
    std::string wait_access_log(const std::string &needle, int timeout_ms = 5000) const;
    std::string cache_log() const;  // contents of its cache (diagnostic) log so far

private:
    void stop();
    TempDir dir_;
    std::string service_;  // unique service name: prefix of its shared-memory segments
    int port_ = 0;
    ChildProcess process_;
};

// A scripted TCP peer on a free 127.0.0.1 port. Each accepted connection runs `script` on its own thread.
class ScriptedPeer;
class PeerConnection {
public:
    PeerConnection(int fd, ScriptedPeer *owner);
    ~PeerConnection();
    PeerConnection(const PeerConnection &) = delete;
    PeerConnection &operator=(const PeerConnection &) = delete;
    std::string read_request(int timeout_ms = 10000);  // bytes up to and including "\r\n\r\n"; "" on close/timeout
    bool send(const std::string &bytes);               // MSG_NOSIGNAL; false if the peer is gone
    void send_slowly(const std::string &bytes, int delay_ms_per_byte);
    void close();                      // closes now (script may also just return)
    void reset();                      // closes now with a TCP reset (RST), as a crashed peer does
    bool wait_closed(int timeout_ms);  // true once the client closed its end

private:
    int fd_;
    ScriptedPeer *owner_;
    std::string pending_;  // bytes read past the last request
};

class ScriptedPeer {
public:
    explicit ScriptedPeer(std::function<void(PeerConnection &)> script);
    ~ScriptedPeer();  // stops accepting, joins all connection threads
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;
    int port() const;
    std::string url(const std::string &path) const;
    std::vector<std::string> requests() const;  // every request read by read_request, in order
    int connections() const;                    // number of accepted connections

private:
    friend class PeerConnection;
    void accept_loop();
    void record(const std::string &request);
    bool stopping() const { return stop_.load(); }

    std::function<void(PeerConnection &)> script_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace updtest

#endif
