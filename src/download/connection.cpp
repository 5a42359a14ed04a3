// CDownloadManager::ConnectToServer and SendRequest: resolving the server
// or the proxy, making the one connection of a transfer, and sending the
// request text over it.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "download/connection.h"
#include "download/resolve.h"
#include "download/socket_wait.h"
#include "upd/download.h"
#include "upd/platform.h"
#include "platform/ascii.h"

namespace {

bool set_nonblocking(int socket, bool on)
{
    const int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0) return false;
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || fcntl(socket, F_SETFL, wanted) == 0;
}

}  // namespace

void upd::close_connection(CDownloadManager *manager)
{
    if (manager->m_nSocket >= 0) x_sock_close_socket(manager->m_nSocket);
    manager->m_nSocket = -1;
}

int CDownloadManager::ConnectToServer()
{
    CallBack();
    if (m_nCancel != 0) return UPD_DL_CANCELLED;

    const char *host = m_bUseProxy == 1 ? m_sProxyHost : m_sHost;
    const int port = m_bUseProxy == 1 ? m_nProxyPort : m_nPort;
    if (host == nullptr) return UPD_DL_RESOLVE;

    struct in_addr address;
    memset(&address, 0, sizeof(address));
    if (upd::is_letter(host[0])) {
        const int found = m_bUseProxy == 1 ? upd::resolve_proxy_address(host, &address)
                                           : upd::resolve_server_address(host, &address);
        if (found != 1) return UPD_DL_RESOLVE;
    } else if (strpbrk(host, " \t\r\n") != nullptr || inet_aton(host, &address) == 0) {
        // A name that does not begin with a letter is a numeric address, in
        // the forms the system's inet_addr reads; unlike inet_addr this
        // tells 255.255.255.255 from a text that is no address.
        return UPD_DL_RESOLVE;
    }

    struct sockaddr_in peer;
    memset(&peer, 0, sizeof(peer));
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr = address;

    m_nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_nSocket < 0) {
        m_nSocket = -1;
        return UPD_DL_CONNECT;
    }
    // A host that closed its standard descriptors would get one of them;
    // the socket layer does not close descriptor 0, and writes meant for
    // standard output must not reach the peer.
    if (m_nSocket < 3) {
        const int moved = fcntl(m_nSocket, F_DUPFD_CLOEXEC, 3);
        close(m_nSocket);
        m_nSocket = moved;
        if (m_nSocket < 0) {
            m_nSocket = -1;
            return UPD_DL_CONNECT;
        }
    }

    // The connection is made without blocking so that a peer that never
    // answers is given up after the idle limit, and a cancel through the
    // callback takes effect within about a second.
    if (!set_nonblocking(m_nSocket, true)) {
        upd::close_connection(this);
        return UPD_DL_CONNECT;
    }
    if (connect(m_nSocket, reinterpret_cast<struct sockaddr *>(&peer), sizeof(peer)) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            upd::close_connection(this);
            return UPD_DL_CONNECT;
        }
        const int64_t started = upd::monotonic_ms();
        for (;;) {
            const int ready = upd::wait_writable(m_nSocket, upd::kWaitStepMs);
            if (ready == upd::kWaitFailed) {
                upd::close_connection(this);
                return UPD_DL_CONNECT;
            }
            if (ready == upd::kWaitReady) {
                int error = 0;
                socklen_t size = sizeof(error);
                if (getsockopt(m_nSocket, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
                    upd::close_connection(this);
                    return UPD_DL_CONNECT;
                }
                break;
            }
            CallBack();
            if (m_nCancel != 0) {
                upd::close_connection(this);
                return UPD_DL_CANCELLED;
            }
            if (upd::monotonic_ms() - started >= upd::idle_limit_ms()) {
                upd::close_connection(this);
                return UPD_DL_CONNECT;
            }
        }
    }
    if (!set_nonblocking(m_nSocket, false)) {
        upd::close_connection(this);
        return UPD_DL_CONNECT;
    }
    return UPD_DL_OK;
}

int CDownloadManager::SendRequest()
{
    m_nContentLength = -1;
    m_nReceived = 0;
    m_nResumeOffset = 0;

    if (m_nCancel != 0) return UPD_DL_OK;
    // The peer closed the connection after a challenge: there is nothing
    // to send on, and no second connection is made.
    if (m_nSocket < 0) return UPD_DL_SEND;

    int sent = 0;
    int64_t last_progress = upd::monotonic_ms();
    while (sent < m_nRequestLength) {
        const ssize_t answer = send(m_nSocket, m_sRequest + sent, static_cast<size_t>(m_nRequestLength - sent),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (answer < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            // The peer does not take the bytes; wait, but not past the idle limit.
            if (upd::wait_writable(m_nSocket, upd::kWaitStepMs) == upd::kWaitFailed ||
                upd::monotonic_ms() - last_progress >= upd::idle_limit_ms()) {
                upd::close_connection(this);
                return UPD_DL_SEND;
            }
            continue;
        }
        if (answer <= 0) {
            upd::close_connection(this);
            return UPD_DL_SEND;
        }
        sent += static_cast<int>(answer);
        last_progress = upd::monotonic_ms();
        CallBack();
        if (m_nCancel != 0) return UPD_DL_OK;
    }
    return UPD_DL_OK;
}
