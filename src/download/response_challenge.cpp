// Answering a 401 (server) or 407 (proxy) challenge: the authentication
// state table, the NTLM type-2 token taken from the header, and the
// request rebuilt for the same connection.  And the proxy's tunnel opened
// once it has taken the credentials.
#include "download/dl_code.h"
#include "download/exchange_states.h"
#include "download/response_header.h"
#include "download/response_phases.h"
#include "download/tls_handshake.h"
#include "download/transfer_state.h"
#include "download/transport.h"
#include "upd/auth.h"
#include "upd/download.h"

namespace upd {

namespace {

enum ChallengeOutcome { kAnswered, kRefused };

// The state table for one party: the server for a 401, else the proxy.
ChallengeOutcome move_auth_state(CDownloadManager *manager, char *block, const ResponseHeader &header, bool server)
{
    TransferState &transfer = transfer_state(manager);
    const bool proxy = manager->m_bUseProxy == 1;
    // Through a proxy the manager's credentials are the proxy's, whatever
    // the origin server offers: Basic would hand them over in the clear, and
    // an NTLM answer computed over a challenge of the server's choosing lets
    // anyone there recover the password offline (even the negotiate message
    // names the domain and host).  Only the origin's own credentials, when
    // given, answer its 401; without them no Authorization line leaves.
    if (server && proxy && !transfer.origin_auth) return kRefused;
    // A 407 from inside the tunnel is the server's: the proxy's credentials
    // are never its to ask for.
    if (!server && transfer.tunnel_open) return kRefused;
    int *state = server ? &manager->m_nServerAuth : &manager->m_nProxyAuth;
    CAuthenticate *auth = server && proxy ? transfer.origin_auth.get() : manager->m_pAuthenticate;
    const bool basic = header.offers_basic;
    const bool ntlm = header.offers_ntlm;
    // The party for which every request built carries Basic credentials.
    const bool party_gets_basic = server && proxy
                                      ? transfer.origin_user != nullptr && transfer.origin_password != nullptr &&
                                            transfer.origin_domain == nullptr
                                      : (server || proxy) && manager->m_sUser != nullptr &&
                                            manager->m_sPassword != nullptr && manager->m_sDomain == nullptr;

    if (*state == kAuthNtlmType3 && ntlm) return kRefused;
    if (*state == kAuthBasic && basic) return kRefused;
    if (*state == kAuthNtlmType1 && ntlm) {
        if (header.ntlm_token_offset < 0 || header.ntlm_token_length <= 0) return kRefused;
        char *token = block + header.ntlm_token_offset;
        token[header.ntlm_token_length] = '\0';
        // A challenge of another layout is not taken; the type-3 answer then
        // fails at the peer, which challenges again and ends the transfer.
        auth->ReadNtlmIsaRecvMsg2(token, header.ntlm_token_length);
        *state = kAuthNtlmType3;
        return kAnswered;
    }
    if (basic) {
        *state = kAuthBasic;
        return kAnswered;
    }
    if (ntlm) {
        // Basic was sent and would be sent again by every rebuilt request.
        if (*state == kAuthBasic && party_gets_basic) return kRefused;
        *state = kAuthNtlmType1;
        return kAnswered;
    }
    return kRefused;
}

}  // namespace

DlCode answer_challenge(CDownloadManager *manager, ResponseBuffer *response, ResponseHeader *header)
{
    const bool server = manager->m_nStatus == 401;
    parse_response_header(response->data, response->header_length, server ? "WWW-Authenticate" : "Proxy-Authenticate",
                          header);
    if (move_auth_state(manager, response->data, *header, server) != kAnswered) return DlCode::kAuth;
    // The origin challenges behind a forwarding proxy that took the NTLM
    // handshake: that connection is the proxy's authenticated one, and a
    // type-3 token sent again would start the handshake over.
    if (server && manager->m_bUseProxy == 1 && manager->m_nProxyAuth == kAuthNtlmType3)
        manager->m_nProxyAuth = kAuthNone;
    // A challenge without a length or chunks has no body beyond the bytes
    // that came with its header: those are dropped.
    if (header->framing == kFramingNone && !discard_peeked(manager->m_nSocket, response->beyond_header))
        return DlCode::kReceive;
    const DlCode rebuilt = dl_code(manager->CreateRequest());
    if (rebuilt != DlCode::kOk) return rebuilt;
    manager->m_nState = kStateSend;
    return DlCode::kOk;
}

DlCode open_tunnel(CDownloadManager *manager)
{
    const DlCode started = start_tls(manager);
    if (started != DlCode::kOk) return started;
    TransferState &state = transfer_state(manager);
    state.tunnel_pending = false;
    state.tunnel_open = true;
    const DlCode rebuilt = dl_code(manager->CreateRequest());
    if (rebuilt != DlCode::kOk) return rebuilt;
    manager->m_nState = kStateSend;
    return DlCode::kOk;
}

}  // namespace upd
