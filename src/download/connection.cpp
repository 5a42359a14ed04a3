// CDownloadManager::ConnectToServer: resolving the server or the proxy and
// making the one connection of a transfer (over IPv4 or IPv6, trying the
// addresses of a name in turn); and closing it again.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

#include "download/connection.h"
#include "download/dl_code.h"
#include "download/resolve.h"
#include "download/socket_wait.h"
#include "download/tls_handshake.h"
#include "download/tls_link.h"
#include "download/transfer_info.h"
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

}  // namespace

void upd::close_connection(CDownloadManager *manager)
{
    if (manager->m_nSocket >= 0) {
        upd::detach_tls(manager->m_nSocket);
        x_sock_close_socket(manager->m_nSocket);
    }
    manager->m_nSocket = -1;
}

int CDownloadManager::ConnectToServer()
{
    CallBack();
    if (m_nCancel != 0) return upd::to_int(DlCode::kCancelled);

    DlCode connected = connect_peer(this);
    // An https:// URL speaks TLS from the start unless a proxy's tunnel
    // must first be asked for (the response step then starts it).
    if (connected == DlCode::kOk && upd::transfer_state(this).https && m_bUseProxy != 1)
        connected = upd::start_tls(this);
    // Every failure once the socket is made closes it.
    if (connected != DlCode::kOk) upd::close_connection(this);
    return upd::to_int(connected);
}
