// CDownloadManager: construction and teardown of one transfer, the driver
// of its exchange, and the progress call.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "download/connection.h"
#include "upd/auth.h"
#include "upd/download.h"
#include "upd/platform.h"

namespace {

// Port of a proxy string that names none.
const int kDefaultProxyPort = 2121;
const float kCallBackConstant = 20.1f;
const int kMaxAnsweredChallenges = 8;

// The counts are 32-bit; their sum is kept within that range.
int clamped_sum(int a, int b)
{
    const long long sum = static_cast<long long>(a) + b;
    if (sum > INT_MAX) return INT_MAX;
    if (sum < INT_MIN) return INT_MIN;
    return static_cast<int>(sum);
}

}  // namespace

CDownloadManager::CDownloadManager(const char *url, const char *local_file, const char *proxy, const char *user,
                                   const char *password, const char *domain, void *context, DownloadCallBack callback,
                                   int resume)
    : m_nCancel(0), m_sUrl(url), m_sLocalFile(local_file), m_sUser(user), m_sPassword(password), m_sDomain(domain),
      m_sHost(nullptr), m_pCallBack(callback), m_pCallBackData(context), m_nState(0), m_nRequestLength(0),
      m_pRequestEnd(m_sRequest), m_nContentLength(-1), m_nReceived(0), m_bResume(resume), m_nResumeOffset(0),
      m_nProxyPort(0), m_nPort(0), m_nStatus(0), m_bUseProxy(0), m_pAuthenticate(nullptr), m_nServerAuth(0),
      m_nProxyAuth(0), m_nSocket(-1), m_pFile(nullptr)
{
    memset(m_sProxyHost, 0, sizeof(m_sProxyHost));
    m_sRequest[0] = '\0';
    m_pAuthenticate = new CAuthenticate(user, password, domain);

    if (proxy != nullptr && proxy[0] != '\0') {
        m_bUseProxy = 1;
        const char *colon = strchr(proxy, ':');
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
        m_pFile = new CDownloadedFile(local_file, resume);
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
}

int CDownloadManager::DownloadFile()
{
    // Challenges answered on this connection: a proxy and a server NTLM
    // handshake take four; a peer that keeps challenging is given up.
    int answered = 0;
    for (;;) {
        int answer = UPD_DL_OK;
        switch (m_nState) {
        case 0:
            answer = CreateRequest();
            if (answer == UPD_DL_OK) m_nState = 1;
            break;
        case 1:
            answer = ConnectToServer();
            if (answer == UPD_DL_OK) m_nState = 2;
            break;
        case 2:
            answer = SendRequest();
            if (answer == UPD_DL_OK) m_nState = 4;
            break;
        case 4:
            answer = RetreiveHeaderAndData();
            if (answer != UPD_DL_OK) break;
            if (m_nStatus == 200) {
                m_nState = 8;
            } else if (m_nState == 2) {
                if (++answered > kMaxAnsweredChallenges) answer = UPD_DL_AUTH;
            } else if (m_nState == 4) {
                // A response that neither completed nor asked for another
                // request: nothing more can come on this connection.
                answer = UPD_DL_AUTH;
            }
            break;
        case 8: return UPD_DL_OK;
        default: answer = UPD_DL_RECEIVE; break;
        }
        if (answer != UPD_DL_OK) {
            upd::close_connection(this);
            return answer;
        }
    }
}

void CDownloadManager::CallBack()
{
    if (m_pCallBack == nullptr) return;
    m_pCallBack(m_pCallBackData, clamped_sum(m_nResumeOffset, m_nReceived),
                clamped_sum(m_nResumeOffset, m_nContentLength), kCallBackConstant, &m_nCancel);
}
