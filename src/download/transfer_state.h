// What one transfer keeps beyond the members of CDownloadManager, whose
// layout hosts compile against and which therefore cannot grow: the scheme
// and the TLS peer of its URL, the state of a proxy tunnel, the Location of
// a redirect, the facts of a failure that UpdDlGetReport hands out, the
// origin's credentials when the manager's are a proxy's, and the byte counts
// of the response at their full width.
// Kept in a table keyed by the manager's address; made on first use and
// dropped when the manager is destroyed.  Internal.
#ifndef UPD_DOWNLOAD_TRANSFER_STATE_H
#define UPD_DOWNLOAD_TRANSFER_STATE_H

#include <stdint.h>

#include <memory>
#include <string>

#include "upd/auth.h"

class CDownloadManager;

namespace upd {

struct TransferState {
    bool https = false;              // the URL's scheme (set by CreateRequest)
    std::string tls_host;            // what the certificate must name: a host name, or an address without brackets
    bool tls_host_is_ip = false;     // tls_host is an address literal: no SNI, the address is checked
    std::string authority;           // host[:port] as the request's Host line and a CONNECT name it
    bool tunnel_pending = false;     // through a proxy: the CONNECT exchange is under way
    bool tunnel_open = false;        // the proxy's tunnel is up and TLS runs inside it
    int status = 0;                  // of the last response read (a placed 206 reads 200 in m_nStatus); 0: none
    std::string location;            // the Location field of the last redirect, as received
    bool status_from_proxy = false;  // the last response read was the proxy's own answer
    long verify_result = 0;          // X509 verification result of a refused certificate
    // Through a proxy: the origin server's own credentials (borrowed from
    // the call) and the authenticator that answers its 401 with them, while
    // the manager's are the proxy's.  Null when none serve this hop.
    const char *origin_user = nullptr;
    const char *origin_password = nullptr;
    const char *origin_domain = nullptr;
    std::unique_ptr<CAuthenticate> origin_auth;
    // The counts of the response being read, which pass 2 GiB for a large
    // file.  The manager's int members m_nContentLength, m_nReceived and
    // m_nResumeOffset hold them clamped to INT_MAX (set_counts); the
    // exchange reads only these.
    int64_t content_length = -1;  // -1 until the request is sent, 0 while unknown
    int64_t received = 0;         // body bytes of this response taken so far
    int64_t resume_offset = 0;    // where a placed 206 continues the target
};

// The manager's state, made with the defaults on first use.  The reference
// stays valid until forget_transfer_state for the same manager; only the
// thread that drives the manager uses it.  Throws std::bad_alloc.
TransferState &transfer_state(const CDownloadManager *manager);

// Sets the three counts of state and their clamped copies in the manager.
void set_counts(CDownloadManager *manager, TransferState &state, int64_t content_length, int64_t received,
                int64_t resume_offset);

// The counts again in the manager's members, after state changed them.
void mirror_counts(CDownloadManager *manager, const TransferState &state);

// A count as an int member or callback argument holds it: at most INT_MAX.
int clamp_count(int64_t count);

// Drops the manager's state; at its destruction.
void forget_transfer_state(const CDownloadManager *manager);

}  // namespace upd

#endif
