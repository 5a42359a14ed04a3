// CDownloadManager: construction and teardown of one transfer, the driver
// of its exchange, and the progress call.
#include <stdlib.h>
#include <string.h>

#include "download/connection.h"
#include "download/connection_pool.h"
#include "download/dl_code.h"
#include "download/exchange_states.h"
#include "download/resume_target.h"
#include "download/transfer_state.h"
#include "upd/auth.h"
#include "upd/download.h"
#include "upd/platform.h"

namespace {

using upd::DlCode;

// Port of a proxy string that names none.
const int kDefaultProxyPort = 2121;
const float kCallBackConstant = 20.1f;
const int kMaxAnsweredChallenges = 8;

// Where a response that was read leaves the exchange: done with a 200
// (a 206 reads as 200 by now), or back to sending after an answered
// challenge.
DlCode after_response(CDownloadManager *manager, int *answered)
{
    // Back to sending: an answered challenge, or the request rebuilt for
    // the server once a proxy's tunnel is up (its status is a 200 too).
    if (manager->m_nState == upd::kStateSend) return ++*answered > kMaxAnsweredChallenges ? DlCode::kAuth : DlCode::kOk;
    if (manager->m_nStatus == 200) {
        manager->m_nState = upd::kStateDone;
        return DlCode::kOk;
    }
    // A response that neither completed nor asked for another request:
    // nothing more can come on this connection.
    if (manager->m_nState == upd::kStateReceive) return DlCode::kAuth;
    return DlCode::kOk;
}

}  // namespace

CDownloadManager::CDownloadManager(const char *url, const char *local_file, const char *proxy, const char *user,
                                   const char *password, const char *domain, void *context, DownloadCallBack callback,
                                   int resume)
    : m_nCancel(0), m_sUrl(url), m_sLocalFile(local_file), m_sUser(user), m_sPassword(password), m_sDomain(domain),
      m_sHost(nullptr), m_pCallBack(callback), m_pCallBackData(context), m_nState(upd::kStateBuildRequest),
      m_nRequestLength(0), m_pRequestEnd(m_sRequest), m_nContentLength(-1), m_nReceived(0), m_bResume(resume),
      m_nResumeOffset(0), m_nProxyPort(0), m_nPort(0), m_nStatus(0), m_bUseProxy(0), m_pAuthenticate(nullptr),
      m_nServerAuth(upd::kAuthNone), m_nProxyAuth(upd::kAuthNone), m_nSocket(-1), m_pFile(nullptr)
{
    memset(m_sProxyHost, 0, sizeof(m_sProxyHost));
    m_sRequest[0] = '\0';
    m_pAuthenticate = new CAuthenticate(user, password, domain);

    if (proxy != nullptr && proxy[0] != '\0') {
        m_bUseProxy = 1;
        // A bracketed IPv6 address keeps its brackets (the resolver takes
        // them off); its port follows the ']'.
        const char *close = proxy[0] == '[' ? strchr(proxy, ']') : nullptr;
        const char *colon = close != nullptr ? (close[1] == ':' ? close + 1 : nullptr) : strchr(proxy, ':');
        const size_t host_length = colon != nullptr ? static_cast<size_t>(colon - proxy) : strlen(proxy);
        // A host that does not fit is not cut to another name: the empty
        // host makes CreateRequest refuse the transfer.
        if (host_length < sizeof(m_sProxyHost)) memcpy(m_sProxyHost, proxy, host_length);
        m_sProxyHost[sizeof(m_sProxyHost) - 1] = '\0';
        if (colon != nullptr) {
            const long port = strtol(colon + 1, nullptr, 10);
            m_nProxyPort = (port < 0 || port > 65535) ? 0 : static_cast<int>(port);
        } else {
            m_nProxyPort = kDefaultProxyPort;
        }
    }

    try {
        // An existing file to resume stays as it is until the server answers.
        if (!upd::opens_target_late(resume, local_file)) m_pFile = new CDownloadedFile(local_file, resume);
    } catch (...) {
        // The destructor does not run for an object never made.
        delete m_pAuthenticate;
        m_pAuthenticate = nullptr;
        throw;
    }
    x_sock_startup_interface();
}

CDownloadManager::~CDownloadManager()
{
    upd::close_connection(this);
    delete m_pFile;
    m_pFile = nullptr;
    delete m_pAuthenticate;
    m_pAuthenticate = nullptr;
    x_sock_cleanup_interface();
    IN_free(m_sHost);
    m_sHost = nullptr;
    upd::forget_transfer_state(this);
    upd::forget_connection_use(this);
}

int CDownloadManager::DownloadFile()
{
    // Challenges answered on this connection: a proxy and a server NTLM
    // handshake take four; a peer that keeps challenging is given up.
    int answered = 0;
    for (;;) {
        DlCode answer = DlCode::kOk;
        switch (m_nState) {
        case upd::kStateBuildRequest:
            answer = upd::dl_code(CreateRequest());
            if (answer == DlCode::kOk) m_nState = upd::kStateConnect;
            break;
        case upd::kStateConnect:
            answer = upd::dl_code(ConnectToServer());
            if (answer == DlCode::kOk) m_nState = upd::kStateSend;
            break;
        case upd::kStateSend:
            answer = upd::dl_code(SendRequest());
            if (answer == DlCode::kOk) m_nState = upd::kStateReceive;
            break;
        case upd::kStateReceive:
            answer = upd::dl_code(RetreiveHeaderAndData());
            if (answer == DlCode::kOk) answer = after_response(this, &answered);
            break;
        case upd::kStateDone: upd::keep_fit_connection(this); return upd::to_int(DlCode::kOk);
        default: answer = DlCode::kReceive; break;
        }
        if (answer != DlCode::kOk) {
            // A kept connection that the peer closed meanwhile.
            if (upd::retry_on_new_connection(this, answer)) continue;
            upd::close_connection(this);
            return upd::to_int(answer);
        }
    }
}

void CDownloadManager::CallBack()
{
    if (m_pCallBack == nullptr) return;
    // The callback's counts are int: past 2 GiB they stay at INT_MAX.  The
    // total is -1 only before the request is sent, when nothing is kept.
    const upd::TransferState &state = upd::transfer_state(this);
    const int64_t total = state.content_length < 0 ? -1 : state.resume_offset + state.content_length;
    m_pCallBack(m_pCallBackData, upd::clamp_count(state.resume_offset + state.received), upd::clamp_count(total),
                kCallBackConstant, &m_nCancel);
}
