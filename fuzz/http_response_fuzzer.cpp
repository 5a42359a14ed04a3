// Arbitrary bytes from the peer, fed to the whole exchange (send, receive,
// challenges, body) through a socket pair that has already seen the end of
// the input: the transfer must end with a download result code, without a
// crash, an overrun or a wait.
//
// Input: one byte of options (bit 0 resume, bit 1 through a proxy, bit 2
// user and password, bit 3 a domain, bit 4 cancel), one byte naming the
// progress call that cancels, then the bytes the peer sends.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "download/exchange_states.h"
#include "upd/download.h"

namespace {

const size_t kMaxPeerBytes = 64 * 1024;

struct CancelAt {
    int call;
    int seen;
};

int progress(void *context, int, int, float, int *cancel)
{
    CancelAt *at = static_cast<CancelAt *>(context);
    if (++at->seen >= at->call) *cancel = 1;
    return 0;
}

char g_target[] = "/tmp/upd-http-fuzz-XXXXXX";

void remove_target()
{
    unlink(g_target);
}

// One target file per process, removed when the process ends.
const char *target_path()
{
    static const bool made = [] {
        const int fd = mkstemp(g_target);
        if (fd < 0) return false;
        close(fd);
        atexit(remove_target);
        return true;
    }();
    if (!made) abort();
    return g_target;
}

void prepare_target(bool resume)
{
    FILE *file = fopen(target_path(), "wb");
    if (file == nullptr) return;
    if (resume) {
        static const std::string partial(8096 + 1000, 'p');
        fwrite(partial.data(), 1, partial.size(), file);
    }
    fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    const unsigned options = data[0];
    CancelAt cancel_at = {1 + data[1], 0};
    data += 2;
    size -= 2;
    if (size > kMaxPeerBytes) size = kMaxPeerBytes;

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
    // The whole input and every request sent back fit the buffers, so
    // neither side ever blocks.
    const int buffer_size = 1024 * 1024;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof(buffer_size));
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof(buffer_size));
    setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));
    fcntl(pair[1], F_SETFL, O_NONBLOCK);
    size_t put = 0;
    while (put < size) {
        const ssize_t n = write(pair[1], data + put, size - put);
        if (n <= 0) break;
        put += static_cast<size_t>(n);
    }
    shutdown(pair[1], SHUT_WR);

    const bool resume = (options & 1) != 0;
    prepare_target(resume);
    const char *proxy = (options & 2) ? "127.0.0.1:3128" : nullptr;
    const char *user = (options & 4) ? "user" : nullptr;
    const char *password = (options & 4) ? "password" : nullptr;
    const char *domain = (options & 8) ? "DOMAIN" : nullptr;
    int answer = -1;
    {
        CDownloadManager manager("http://origin.example:8080/path/file.gz", target_path(), proxy, user, password,
                                 domain, &cancel_at, (options & 16) ? progress : nullptr, resume ? 1 : 0);
        if (manager.CreateRequest() != UPD_DL_OK) abort();
        // The connection is the socket pair; the exchange starts by sending.
        manager.m_nSocket = pair[0];
        manager.m_nState = upd::kStateSend;
        answer = manager.DownloadFile();
        if (manager.m_nSocket >= 0) abort();  // every end of a transfer closes it
    }
    close(pair[1]);
    switch (answer) {
    case UPD_DL_OK:
    case UPD_DL_BAD_URL:
    case UPD_DL_SEND:
    case UPD_DL_RECEIVE:
    case UPD_DL_FILE_NOT_OPEN:
    case UPD_DL_WRITE:
    case UPD_DL_AUTH:
    case UPD_DL_STATUS:
    case UPD_DL_CANCELLED: break;
    default: abort();
    }
    return 0;
}
