// The byte transport over a plain TCP socket.
#include "download/transport.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace upd {

namespace {

bool would_block(int error)
{
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

int receive_some(int socket, char *buffer, int count, bool *closed, ReceiveMode mode)
{
    *closed = false;
    const int flags = MSG_DONTWAIT | (mode == kReceivePeek ? MSG_PEEK : 0);
    const ssize_t got = recv(socket, buffer, static_cast<size_t>(count), flags);
    if (got < 0) return would_block(errno) ? 0 : -1;
    if (got == 0) *closed = true;
    return static_cast<int>(got);
}

bool consume_peeked(int socket, char *buffer, int count)
{
    while (count > 0) {
        const ssize_t got = recv(socket, buffer, static_cast<size_t>(count), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buffer += got;
        count -= static_cast<int>(got);
    }
    return true;
}

bool discard_peeked(int socket, int count)
{
    char scratch[512];
    while (count > 0) {
        const int step = count < static_cast<int>(sizeof scratch) ? count : static_cast<int>(sizeof scratch);
        if (!consume_peeked(socket, scratch, step)) return false;
        count -= step;
    }
    return true;
}

bool peer_has_closed(int socket)
{
    char probe;
    const ssize_t got = recv(socket, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && !would_block(errno));
}

int send_some(int socket, const char *data, int count)
{
    const ssize_t sent = send(socket, data, static_cast<size_t>(count), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && would_block(errno)) return 0;
    if (sent <= 0) return -1;
    return static_cast<int>(sent);
}

}  // namespace upd
