// The states of one transfer's exchange, as the public members m_nState,
// m_nServerAuth and m_nProxyAuth hold them.  The numbers are part of the
// record a host can read, so they stay as they are.
#ifndef UPD_DOWNLOAD_EXCHANGE_STATES_H
#define UPD_DOWNLOAD_EXCHANGE_STATES_H

namespace upd {

// m_nState: the step DownloadFile runs next.
constexpr int kStateBuildRequest = 0;  // CreateRequest
constexpr int kStateConnect = 1;       // ConnectToServer
constexpr int kStateSend = 2;          // SendRequest; also after an answered challenge
constexpr int kStateReceive = 4;       // RetreiveHeaderAndData
constexpr int kStateDone = 8;          // the body is in the file

// m_nServerAuth and m_nProxyAuth: what the next request built carries for
// that party.
constexpr int kAuthNone = 0;       // no authorization line
constexpr int kAuthBasic = 1;      // Basic credentials
constexpr int kAuthNtlmType1 = 2;  // the NTLM type-1 token: the handshake has begun
constexpr int kAuthNtlmType3 = 4;  // the NTLM type-3 token, made from the type-2 token read

}  // namespace upd

#endif
