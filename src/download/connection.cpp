// CDownloadManager::ConnectToServer: resolving the server or the proxy and
// making the one connection of a transfer; and closing it again.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "download/connection.h"
#include "download/dl_code.h"
#include "download/resolve.h"
#include "download/socket_wait.h"
#include "download/tls_handshake.h"
#include "download/tls_link.h"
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

// The address of the server, or of the proxy when one is used.
DlCode find_peer(const CDownloadManager *manager, struct sockaddr_in *peer)
{
    const char *host = manager->m_bUseProxy == 1 ? manager->m_sProxyHost : manager->m_sHost;
    const int port = manager->m_bUseProxy == 1 ? manager->m_nProxyPort : manager->m_nPort;
    if (host == nullptr) return DlCode::kResolve;

    struct in_addr address;
    memset(&address, 0, sizeof(address));
    if (upd::is_letter(host[0])) {
        const int found = manager->m_bUseProxy == 1 ? upd::resolve_proxy_address(host, &address)
                                                    : upd::resolve_server_address(host, &address);
        if (found != 1) return DlCode::kResolve;
    } else if (strpbrk(host, " \t\r\n") != nullptr || inet_aton(host, &address) == 0) {
        // A name that does not begin with a letter is a numeric address, in
        // the forms the system's inet_addr reads; unlike inet_addr this
        // tells 255.255.255.255 from a text that is no address.
        return DlCode::kResolve;
    }

    memset(peer, 0, sizeof(*peer));
    peer->sin_family = AF_INET;
    peer->sin_port = htons(static_cast<uint16_t>(port));
    peer->sin_addr = address;
    return DlCode::kOk;
}

// Makes the socket in m_nSocket, or leaves -1 there.
DlCode open_socket(CDownloadManager *manager)
{
    manager->m_nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (manager->m_nSocket < 0) {
        manager->m_nSocket = -1;
        return DlCode::kConnect;
    }
    // A host that closed its standard descriptors would get one of them;
    // the socket layer does not close descriptor 0, and writes meant for
    // standard output must not reach the peer.
    if (manager->m_nSocket < 3) {
        const int moved = fcntl(manager->m_nSocket, F_DUPFD_CLOEXEC, 3);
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
            if (getsockopt(manager->m_nSocket, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
                return DlCode::kConnect;
            return DlCode::kOk;
        }
        manager->CallBack();
        if (manager->m_nCancel != 0) return DlCode::kCancelled;
        if (upd::monotonic_ms() - started >= upd::idle_limit_ms()) return DlCode::kConnect;
    }
}

// Connects the socket to the peer.  The connection is made without
// blocking so that a peer that never answers is given up after the idle
// limit, and a cancel through the callback takes effect within about a
// second; the socket then blocks again.
DlCode connect_socket(CDownloadManager *manager, const struct sockaddr_in &peer)
{
    const DlCode opened = open_socket(manager);
    if (opened != DlCode::kOk) return opened;
    if (!set_nonblocking(manager->m_nSocket, true)) return DlCode::kConnect;
    if (connect(manager->m_nSocket, reinterpret_cast<const struct sockaddr *>(&peer), sizeof(peer)) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return DlCode::kConnect;
        const DlCode awaited = await_connection(manager);
        if (awaited != DlCode::kOk) return awaited;
    }
    if (!set_nonblocking(manager->m_nSocket, false)) return DlCode::kConnect;
    return DlCode::kOk;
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

    struct sockaddr_in peer;
    const DlCode found = find_peer(this, &peer);
    if (found != DlCode::kOk) return upd::to_int(found);

    DlCode connected = connect_socket(this, peer);
    // An https:// URL speaks TLS from the start unless a proxy's tunnel
    // must first be asked for (the response step then starts it).
    if (connected == DlCode::kOk && upd::transfer_state(this).https && m_bUseProxy != 1)
        connected = upd::start_tls(this);
    // Every failure once the socket is made closes it.
    if (connected != DlCode::kOk) upd::close_connection(this);
    return upd::to_int(connected);
}
