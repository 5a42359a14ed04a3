// The byte transport of the one connection of a transfer: everything the
// exchange receives or sends goes through these calls, given the socket.
// Receives never block; the caller waits for readiness (socket_wait.h).
#ifndef UPD_DOWNLOAD_TRANSPORT_H
#define UPD_DOWNLOAD_TRANSPORT_H

namespace upd {

enum ReceiveMode {
    kReceiveTake,  // the bytes leave the socket
    kReceivePeek   // the bytes stay, to be taken with consume_peeked()
};

// Receives at most count bytes into buffer: -1 failed, 0 nothing to read
// now (or interrupted), else the count.  When the peer has closed, the
// answer is 0 and *closed is set.
int receive_some(int socket, char *buffer, int count, bool *closed, ReceiveMode mode);

// Receives into buffer until it holds count bytes or nothing more is at
// hand now: over plain TCP one receive (it takes all the socket holds, up to
// count), over TLS record after record until the session and the socket are
// drained.  Answers the bytes received; *closed is set when the peer closed
// after them, *failed when a receive failed after them.
int receive_gathered(int socket, char *buffer, int count, bool *closed, bool *failed);

// Asks the system to acknowledge received data at once rather than after
// its delay, which stalls a sender that waits for the acknowledgement of a
// large receive.  Linux clears it again by itself, so it is renewed after
// each receive; a socket that is not TCP ignores it.
void acknowledge_promptly(int socket);

// Takes count bytes that a peek has shown to be there; false when they
// cannot all be taken.
bool consume_peeked(int socket, char *buffer, int count);

// Takes and drops count bytes that a peek has shown to be there.
bool discard_peeked(int socket, int count);

// True when the peer has already closed a connection that is otherwise
// idle (or the socket is no longer usable).
bool peer_has_closed(int socket);

// Sends at most count bytes without blocking and without the broken-pipe
// signal: -1 failed, 0 the peer takes nothing now (or interrupted), else
// the count sent.
int send_some(int socket, const char *data, int count);

}  // namespace upd

#endif
