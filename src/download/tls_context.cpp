// The cache of client TLS contexts.  Making one reads the CA certificates,
// so it is done once per trust source; a CA path is looked at (stat) on
// every use, and a file or directory that changed gets a new context.
#include "download/tls_context.h"

#include <ctype.h>
#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <vector>

namespace upd {

namespace {

// A host names few CA paths; more than this and the oldest is dropped.
const size_t kMaxCustomContexts = 8;

struct PathStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    time_t mtime_s = 0;
    long mtime_ns = 0;
    bool operator==(const PathStamp &other) const
    {
        return device == other.device && inode == other.inode && size == other.size && mtime_s == other.mtime_s &&
               mtime_ns == other.mtime_ns;
    }
};

struct CachedContext {
    std::string path;
    PathStamp stamp;
    SSL_CTX *context = nullptr;
};

// The contexts live until the process ends: freeing them from a static
// destructor could run after OpenSSL's own cleanup at exit.
std::mutex g_mutex;
SSL_CTX *g_system_context = nullptr;
std::vector<CachedContext> &g_custom = *new std::vector<CachedContext>;  // oldest first

SSL_CTX *new_client_context()
{
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) return nullptr;
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
        SSL_CTX_free(context);
        return nullptr;
    }
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    // Unlike the other setters this one answers 0 on success.
    if (SSL_CTX_set_alpn_protos(context, kAlpn, sizeof kAlpn) != 0) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

// OpenSSL works out a certificate's extensions (key usage, constraints)
// the first time a verification looks at them, writing into the shared
// certificate: handshakes on several threads would race there.  Working
// them out while the context is made, under the cache's lock, leaves
// nothing to write later.
void settle_extensions(X509 *certificate)
{
    (void)X509_get_extension_flags(certificate);
}

// Adds every PEM certificate of the file to the context's store; false
// when the file cannot be read or holds none.
bool load_ca_file(SSL_CTX *context, const std::string &path)
{
    BIO *file = BIO_new_file(path.c_str(), "r");
    if (file == nullptr) return false;
    X509_STORE *store = SSL_CTX_get_cert_store(context);
    int added = 0;
    bool failed = false;
    while (X509 *certificate = PEM_read_bio_X509(file, nullptr, nullptr, nullptr)) {
        settle_extensions(certificate);
        if (X509_STORE_add_cert(store, certificate) == 1)
            ++added;
        else
            failed = true;
        X509_free(certificate);
    }
    BIO_free(file);
    return added > 0 && !failed;
}

// The names `openssl rehash` gives certificates: 8 hex digits, '.', a number.
bool is_hashed_certificate_name(const char *name)
{
    for (int i = 0; i < 8; ++i)
        if (!isxdigit(static_cast<unsigned char>(name[i]))) return false;
    if (name[8] != '.' || name[9] == '\0') return false;
    for (const char *p = name + 9; *p != '\0'; ++p)
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

// The certificates of a hashed directory, read when the context is made
// (rather than looked up by hash during handshakes, which would add them to
// the shared store while other handshakes use it).  It must be readable,
// hold at least one hashed certificate name, and every such file must be
// read.  A directory that changes gets a new context (its stamp changes).
bool use_ca_directory(SSL_CTX *context, const std::string &path)
{
    DIR *directory = opendir(path.c_str());
    if (directory == nullptr) return false;
    bool found = false;
    bool failed = false;
    while (struct dirent *entry = readdir(directory)) {
        if (!is_hashed_certificate_name(entry->d_name)) continue;
        found = true;
        if (!load_ca_file(context, path + "/" + entry->d_name)) failed = true;
    }
    closedir(directory);
    return found && !failed;
}

// The same for the certificates the system's store has read already.
void settle_store_extensions(SSL_CTX *context)
{
    STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509 *certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (certificate != nullptr) settle_extensions(certificate);
    }
}

bool stamp_of(const std::string &path, PathStamp *stamp, bool *directory)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return false;
    stamp->device = info.st_dev;
    stamp->inode = info.st_ino;
    stamp->size = info.st_size;
    stamp->mtime_s = info.st_mtim.tv_sec;
    stamp->mtime_ns = info.st_mtim.tv_nsec;
    *directory = S_ISDIR(info.st_mode);
    return S_ISDIR(info.st_mode) || S_ISREG(info.st_mode);
}

DlCode system_context(SSL_CTX **context)
{
    if (g_system_context == nullptr) {
        SSL_CTX *made = new_client_context();
        if (made == nullptr) return DlCode::kTlsHandshake;
        if (SSL_CTX_set_default_verify_paths(made) != 1) {
            SSL_CTX_free(made);
            return DlCode::kTlsHandshake;
        }
        settle_store_extensions(made);
        g_system_context = made;
    }
    SSL_CTX_up_ref(g_system_context);
    *context = g_system_context;
    return DlCode::kOk;
}

DlCode custom_context(const std::string &path, SSL_CTX **context)
{
    PathStamp stamp;
    bool directory = false;
    if (!stamp_of(path, &stamp, &directory)) return DlCode::kTlsCa;
    for (auto it = g_custom.begin(); it != g_custom.end(); ++it) {
        if (it->path != path) continue;
        if (it->stamp == stamp) {
            SSL_CTX_up_ref(it->context);
            *context = it->context;
            return DlCode::kOk;
        }
        // Transfers still using the old context hold their own references.
        SSL_CTX_free(it->context);
        g_custom.erase(it);
        break;
    }

    SSL_CTX *made = new_client_context();
    if (made == nullptr) return DlCode::kTlsHandshake;
    if (!(directory ? use_ca_directory(made, path) : load_ca_file(made, path))) {
        SSL_CTX_free(made);
        return DlCode::kTlsCa;
    }
    if (g_custom.size() >= kMaxCustomContexts) {
        SSL_CTX_free(g_custom.front().context);
        g_custom.erase(g_custom.begin());
    }
    g_custom.push_back(CachedContext{path, stamp, made});
    SSL_CTX_up_ref(made);
    *context = made;
    return DlCode::kOk;
}

}  // namespace

DlCode client_tls_context(const std::string &ca_path, SSL_CTX **context)
{
    *context = nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    const DlCode code = ca_path.empty() ? system_context(context) : custom_context(ca_path, context);
    // Reading the certificates may leave errors (the end of the PEM file
    // among them) that must not reach the next TLS call of this thread.
    ERR_clear_error();
    return code;
}

}  // namespace upd
