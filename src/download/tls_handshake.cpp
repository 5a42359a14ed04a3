// start_tls: the client side of the TLS handshake on a connected socket,
// under the same waits as the rest of the exchange: a second at most at a
// time, progress between the waits, and the idle limit over the whole.
#include "download/tls_handshake.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "download/socket_wait.h"
#include "download/tls_context.h"
#include "download/tls_link.h"
#include "download/transfer_limits.h"
#include "download/transfer_state.h"
#include "upd/download.h"

namespace upd {

namespace {

// The session's bytes go through a BIO of our own rather than OpenSSL's
// socket BIO, which writes with write(2): a peer that has gone away would
// raise SIGPIPE in the host.  send(MSG_NOSIGNAL) does not.
int descriptor_of(BIO *bio)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

int bio_write(BIO *bio, const char *data, int count)
{
    BIO_clear_retry_flags(bio);
    const ssize_t sent = send(descriptor_of(bio), data, static_cast<size_t>(count), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

int bio_read(BIO *bio, char *buffer, int count)
{
    BIO_clear_retry_flags(bio);
    const ssize_t got = recv(descriptor_of(bio), buffer, static_cast<size_t>(count), MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
    // The session tells the end of the stream (BIO_eof) from a close alert.
    if (got == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    return static_cast<int>(got);
}

int bio_puts(BIO *bio, const char *text)
{
    int length = 0;
    while (text[length] != '\0') ++length;
    return bio_write(bio, text, length);
}

long bio_ctrl(BIO *bio, int command, long, void *)
{
    switch (command) {
    case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP: return 1;
    default: return 0;
    }
}

const BIO_METHOD *socket_method()
{
    // Made once; a BIO_METHOD is read only once made.
    static BIO_METHOD *method = [] {
        BIO_METHOD *made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "upd socket");
        if (made != nullptr && (BIO_meth_set_write(made, bio_write) != 1 || BIO_meth_set_read(made, bio_read) != 1 ||
                                BIO_meth_set_puts(made, bio_puts) != 1 || BIO_meth_set_ctrl(made, bio_ctrl) != 1)) {
            BIO_meth_free(made);
            made = nullptr;
        }
        return made;
    }();
    return method;
}

// A session for the socket, set to check the peer the state names.
SSL *new_session(SSL_CTX *context, int socket, const TransferState &state)
{
    const BIO_METHOD *method = socket_method();
    if (method == nullptr) return nullptr;
    SSL *ssl = SSL_new(context);
    if (ssl == nullptr) return nullptr;
    BIO *bio = BIO_new(method);
    if (bio == nullptr) {
        SSL_free(ssl);
        return nullptr;
    }
    BIO_set_data(bio, reinterpret_cast<void *>(static_cast<intptr_t>(socket)));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);

    bool named = false;
    if (state.tls_host_is_ip) {
        // An address is checked against the certificate's IP entries, and
        // never sent as a server name.
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), state.tls_host.c_str()) == 1;
    } else if (!state.tls_host.empty()) {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = SSL_set1_host(ssl, state.tls_host.c_str()) == 1 &&
                SSL_set_tlsext_host_name(ssl, state.tls_host.c_str()) == 1;
    }
    if (!named) {
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

bool set_nonblocking(int socket)
{
    const int flags = fcntl(socket, F_GETFL, 0);
    return flags >= 0 && ((flags & O_NONBLOCK) != 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0);
}

// A refused certificate says why; any other failure is of the handshake.
DlCode failed_handshake(CDownloadManager *manager, SSL *ssl)
{
    const long verified = SSL_get_verify_result(ssl);
    if (verified == X509_V_OK) return DlCode::kTlsHandshake;
    transfer_state(manager).verify_result = verified;
    if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) return DlCode::kTlsName;
    return DlCode::kTlsUntrusted;
}

DlCode run_handshake(CDownloadManager *manager, SSL *ssl)
{
    const int64_t started = monotonic_ms();
    for (;;) {
        ERR_clear_error();
        const int answer = SSL_connect(ssl);
        if (answer == 1) break;
        const int error = SSL_get_error(ssl, answer);
        int ready;
        if (error == SSL_ERROR_WANT_READ)
            ready = wait_readable(manager->m_nSocket, kWaitStepMs);
        else if (error == SSL_ERROR_WANT_WRITE)
            ready = wait_writable(manager->m_nSocket, kWaitStepMs);
        else
            return failed_handshake(manager, ssl);
        if (ready == kWaitFailed) return DlCode::kTlsHandshake;
        // After every wait, not only those that ran out: a peer that drips
        // its handshake must not keep a cancel from being seen.
        manager->CallBack();
        if (manager->m_nCancel != 0) return DlCode::kCancelled;
        if (monotonic_ms() - started >= idle_limit_ms()) return DlCode::kTlsHandshake;
    }
    // Verification is asked for, so a peer without a certificate (or with a
    // refused one) cannot get here; this holds that up.
    X509 *certificate = SSL_get1_peer_certificate(ssl);
    if (certificate == nullptr) return DlCode::kTlsUntrusted;
    X509_free(certificate);
    if (SSL_get_verify_result(ssl) != X509_V_OK) return failed_handshake(manager, ssl);
    return DlCode::kOk;
}

}  // namespace

DlCode start_tls(CDownloadManager *manager)
{
    ERR_clear_error();
    SSL_CTX *context = nullptr;
    DlCode code = client_tls_context(transfer_limits().ca_path, &context);
    if (code != DlCode::kOk) return code;
    SSL *ssl = new_session(context, manager->m_nSocket, transfer_state(manager));
    SSL_CTX_free(context);  // the session holds its own reference
    if (ssl == nullptr || !set_nonblocking(manager->m_nSocket)) {
        SSL_free(ssl);
        ERR_clear_error();
        return DlCode::kTlsHandshake;
    }
    code = run_handshake(manager, ssl);
    ERR_clear_error();
    if (code != DlCode::kOk) {
        SSL_free(ssl);
        return code;
    }
    attach_tls(manager->m_nSocket, ssl);
    return DlCode::kOk;
}

}  // namespace upd
