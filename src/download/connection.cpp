// CDownloadManager::ConnectToServer: resolving the server or the proxy and
// making the one connection of a transfer (over IPv4 or IPv6, trying the
// addresses of a name in turn), or taking a kept one from the thread's
// pool; closing it again, or keeping it for the next transfer.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "download/connection.h"
#include "download/connection_pool.h"
#include "download/dl_code.h"
#include "download/exchange_states.h"
#include "download/resolve.h"
#include "download/socket_wait.h"
#include "download/tls_handshake.h"
#include "download/tls_link.h"
#include "download/transfer_info.h"
#include "download/transfer_limits.h"
#include "download/transfer_state.h"
#include "upd/download.h"
#include "upd/platform.h"
#include "platform/ascii.h"

namespace {

using upd::DlCode;

bool set_nonblocking(int socket, bool on)
{
    const int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0) return false;
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || fcntl(socket, F_SETFL, wanted) == 0;
}

// The peer of the connection: the server, or the proxy when one is used.
struct Peer {
    const char *host;  // as written; a bracketed IPv6 address keeps its brackets
    int port;
    bool proxy;
};

Peer peer_of(const CDownloadManager *manager)
{
    if (manager->m_bUseProxy == 1) return Peer{manager->m_sProxyHost, manager->m_nProxyPort, true};
    return Peer{manager->m_sHost, manager->m_nPort, false};
}

// The first IPv4 address of a name: the server's through the cache, the
// proxy's straight from the system.
bool first_ipv4(const Peer &peer, struct sockaddr_storage *address)
{
    memset(address, 0, sizeof(*address));
    struct sockaddr_in *v4 = reinterpret_cast<struct sockaddr_in *>(address);
    const int found = peer.proxy ? upd::resolve_proxy_address(peer.host, &v4->sin_addr)
                                 : upd::resolve_server_address(peer.host, &v4->sin_addr);
    if (found != 1) return false;
    v4->sin_family = AF_INET;
    return true;
}

// Makes a socket of the family in m_nSocket, or leaves -1 there.
DlCode open_socket(CDownloadManager *manager, int family)
{
    manager->m_nSocket = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (manager->m_nSocket < 0) {
        upd::note_errno(DlCode::kConnect, errno);
        manager->m_nSocket = -1;
        return DlCode::kConnect;
    }
    // A host that closed its standard descriptors would get one of them;
    // the socket layer does not close descriptor 0, and writes meant for
    // standard output must not reach the peer.
    if (manager->m_nSocket < 3) {
        const int moved = fcntl(manager->m_nSocket, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) upd::note_errno(DlCode::kConnect, errno);
        close(manager->m_nSocket);
        manager->m_nSocket = moved;
        if (manager->m_nSocket < 0) {
            manager->m_nSocket = -1;
            return DlCode::kConnect;
        }
    }
    return DlCode::kOk;
}

// Waits for a connection under way, a second at a time, calling progress
// between the waits.
DlCode await_connection(CDownloadManager *manager)
{
    const int64_t started = upd::monotonic_ms();
    for (;;) {
        const int ready = upd::wait_writable(manager->m_nSocket, upd::kWaitStepMs);
        if (ready == upd::kWaitFailed) return DlCode::kConnect;
        if (ready == upd::kWaitReady) {
            int error = 0;
            socklen_t size = sizeof(error);
            if (getsockopt(manager->m_nSocket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
            if (error != 0) {
                // The connection's own failure: refused, unreachable.
                upd::note_errno(DlCode::kConnect, error);
                return DlCode::kConnect;
            }
            return DlCode::kOk;
        }
        manager->CallBack();
        if (manager->m_nCancel != 0) return DlCode::kCancelled;
        if (upd::monotonic_ms() - started >= upd::idle_limit_ms()) return DlCode::kConnect;
    }
}

// Connects a new socket to one address of the peer.  The connection is
// made without blocking so that a peer that never answers is given up
// after the idle limit, and a cancel through the callback takes effect
// within about a second; the socket then blocks again.
DlCode connect_socket(CDownloadManager *manager, struct sockaddr_storage address, int port)
{
    socklen_t size = 0;
    if (address.ss_family == AF_INET6) {
        reinterpret_cast<struct sockaddr_in6 *>(&address)->sin6_port = htons(static_cast<uint16_t>(port));
        size = sizeof(struct sockaddr_in6);
    } else {
        reinterpret_cast<struct sockaddr_in *>(&address)->sin_port = htons(static_cast<uint16_t>(port));
        size = sizeof(struct sockaddr_in);
    }
    // Only the errno of this address's attempt can be its answer.
    upd::clear_errno(DlCode::kConnect);
    const DlCode opened = open_socket(manager, address.ss_family);
    if (opened != DlCode::kOk) return opened;
    if (!set_nonblocking(manager->m_nSocket, true)) return DlCode::kConnect;
    if (connect(manager->m_nSocket, reinterpret_cast<const struct sockaddr *>(&address), size) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            upd::note_errno(DlCode::kConnect, errno);
            return DlCode::kConnect;
        }
        const DlCode awaited = await_connection(manager);
        if (awaited != DlCode::kOk) return awaited;
    }
    if (!set_nonblocking(manager->m_nSocket, false)) return DlCode::kConnect;
    return DlCode::kOk;
}

// The addresses of a peer tried so far, and the answer of the last try.
class Attempts {
public:
    explicit Attempts(CDownloadManager *manager, const Peer &peer) : manager_(manager), peer_(peer) {}

    // Tries one more address unless it was tried already or the bound is
    // reached; true once the transfer has its answer (connected, or
    // cancelled).
    bool settled_by(const struct sockaddr_storage &address)
    {
        if (tried_.size() >= upd::kMaxPeerAddresses) return false;
        for (const struct sockaddr_storage &earlier : tried_)
            if (upd::same_address(earlier, address)) return false;
        tried_.push_back(address);
        last_ = connect_socket(manager_, address, peer_.port);
        if (last_ == DlCode::kOk || last_ == DlCode::kCancelled) return true;
        upd::close_connection(manager_);
        return false;
    }

    // kResolve while no address was tried.
    DlCode last() const { return last_; }

private:
    CDownloadManager *manager_;
    Peer peer_;
    std::vector<struct sockaddr_storage> tried_;
    DlCode last_ = DlCode::kResolve;
};

// Connects to the peer: an address written in the URL or the proxy
// setting, or each address of its name in turn until one connects.  A
// name is first taken as it always was (its first IPv4 address); only
// when that is missing or does not connect are all its addresses asked for.
DlCode connect_peer(CDownloadManager *manager)
{
    const Peer peer = peer_of(manager);
    if (peer.host == nullptr) return DlCode::kResolve;
    Attempts attempts(manager, peer);
    struct sockaddr_storage address;
    if (!upd::is_letter(peer.host[0])) {
        if (upd::numeric_address(peer.host, &address) != 1) return DlCode::kResolve;
        attempts.settled_by(address);
        return attempts.last();
    }
    if (first_ipv4(peer, &address) && attempts.settled_by(address)) return attempts.last();
    for (const struct sockaddr_storage &next : upd::address_lookup(peer.host))
        if (attempts.settled_by(next)) break;
    return attempts.last();
}

// A credential into the digest: absent and empty differ, and the length
// goes first so that no two lists of texts give the same bytes.
bool digest_text(EVP_MD_CTX *context, const char *text)
{
    const size_t length = text != nullptr ? strlen(text) : 0;
    unsigned char head[9];
    head[0] = text != nullptr ? 1 : 0;
    for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<unsigned char>(static_cast<uint64_t>(length) >> (8 * i));
    return EVP_DigestUpdate(context, head, sizeof(head)) == 1 && EVP_DigestUpdate(context, text, length) == 1;
}

// SHA-256 of every credential the transfer may use on its connection, in
// hexadecimal: a connection that NTLM authenticated serves only the same
// ones, and none of them is held in the clear by the pool.
bool credentials_digest(const CDownloadManager *manager, std::string *hex)
{
    const upd::TransferState &state = upd::transfer_state(manager);
    const char *texts[] = {manager->m_sUser,  manager->m_sPassword,  manager->m_sDomain,
                           state.origin_user, state.origin_password, state.origin_domain};
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    bool made = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    for (const char *text : texts) made = made && digest_text(context, text);
    made = made && EVP_DigestFinal_ex(context, digest, &size) == 1;
    EVP_MD_CTX_free(context);
    if (!made) return false;
    static const char kHex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < size; ++i) {
        hex->push_back(kHex[digest[i] >> 4]);
        hex->push_back(kHex[digest[i] & 15]);
    }
    OPENSSL_cleanse(digest, sizeof(digest));
    return true;
}

void append_peer(std::string *key, const char *host, int port)
{
    for (const char *c = host; *c != '\0'; ++c)
        key->push_back(*c >= 'A' && *c <= 'Z' ? static_cast<char>(*c - 'A' + 'a') : *c);
    key->push_back(':');
    key->append(std::to_string(port));
}

// Everything a kept connection must match to serve this transfer; false
// when the key cannot be made (the transfer then connects anew).
bool connection_key(const CDownloadManager *manager, std::string *key)
{
    const upd::TransferState &state = upd::transfer_state(manager);
    if (manager->m_sHost == nullptr) return false;
    try {
        key->assign(state.https ? "https " : "http ");
        if (manager->m_bUseProxy == 1) {
            key->append("proxy ");
            append_peer(key, manager->m_sProxyHost, manager->m_nProxyPort);
            if (state.https) key->append(" tunnel ");
        }
        if (manager->m_bUseProxy != 1 || state.https) append_peer(key, manager->m_sHost, manager->m_nPort);
        if (state.https) {
            key->append(" ca ");
            key->append(upd::transfer_limits().ca_path);
        }
        key->append(" credentials ");
        return credentials_digest(manager, key);
    } catch (...) {
        return false;
    }
}

// Takes a kept connection for the transfer from the thread's pool; true
// when it has one (*answer is then the step's answer).  Through a proxy's
// tunnel the tunnel is up already, so the request built for the proxy is
// rebuilt for the server inside it.
bool take_kept_connection(CDownloadManager *manager, DlCode *answer)
{
    upd::ConnectionPool *pool = upd::scoped_connection_pool();
    upd::ConnectionUse *use = upd::connection_use(manager);
    if (pool == nullptr || use == nullptr) return false;
    use->from_pool = false;
    use->answered = false;
    use->reusable = false;
    if (!connection_key(manager, &use->key)) {
        use->key.clear();
        return false;
    }
    // The retry after a kept connection failed makes a new one.
    if (use->retried) return false;
    const int socket = pool->take(use->key);
    if (socket < 0) return false;
    manager->m_nSocket = socket;
    use->from_pool = true;
    upd::TransferState &state = upd::transfer_state(manager);
    *answer = DlCode::kOk;
    if (state.tunnel_pending) {
        state.tunnel_pending = false;
        state.tunnel_open = true;
        *answer = upd::dl_code(manager->CreateRequest());
    }
    return true;
}

}  // namespace

void upd::close_connection(CDownloadManager *manager)
{
    upd::close_socket(manager->m_nSocket);
    manager->m_nSocket = -1;
}

bool upd::retry_on_new_connection(CDownloadManager *manager, DlCode answer)
{
    ConnectionUse *use = connection_use(manager);
    if (use == nullptr || !use->from_pool || use->answered || use->retried) return false;
    if (answer != DlCode::kSend && answer != DlCode::kReceive) return false;
    close_connection(manager);
    use->from_pool = false;
    use->retried = true;
    // The request goes again as it went first: through a proxy's tunnel it
    // starts over with the CONNECT.
    TransferState &state = transfer_state(manager);
    state.tunnel_open = false;
    state.tunnel_pending = false;
    clear_errno(DlCode::kSend);
    clear_errno(DlCode::kReceive);
    manager->m_nState = kStateBuildRequest;
    return true;
}

void upd::keep_fit_connection(CDownloadManager *manager)
{
    ConnectionPool *pool = scoped_connection_pool();
    ConnectionUse *use = connection_use(manager);
    const int socket = manager->m_nSocket;
    if (pool != nullptr && use != nullptr && use->reusable && !use->key.empty() && connection_is_idle(socket)) {
        manager->m_nSocket = -1;
        use->reusable = false;
        pool->give(use->key, socket);
    }
}

int CDownloadManager::ConnectToServer()
{
    CallBack();
    if (m_nCancel != 0) return upd::to_int(DlCode::kCancelled);
    DlCode kept = DlCode::kOk;
    if (take_kept_connection(this, &kept)) {
        if (kept != DlCode::kOk) upd::close_connection(this);
        return upd::to_int(kept);
    }

    DlCode connected = connect_peer(this);
    // An https:// URL speaks TLS from the start unless a proxy's tunnel
    // must first be asked for (the response step then starts it).
    if (connected == DlCode::kOk && upd::transfer_state(this).https && m_bUseProxy != 1)
        connected = upd::start_tls(this);
    // Every failure once the socket is made closes it.
    if (connected != DlCode::kOk) upd::close_connection(this);
    return upd::to_int(connected);
}
