// An origin server that speaks only NTLM and checks the response it is
// given, for the session tests and the updctl tests alike: each request
// without a token is challenged, a negotiate message answered with a fixed
// challenge, and an authenticate message accepted only when its LM and NT
// responses, user and domain are those of the configured password; then
// the file below `root` is served.  As a forwarding proxy too (absolute
// request targets under kNtlmProxiedBase), it first asks for its own Basic
// proxy credentials, which every request must then carry, apart from the
// origin's.  Everything that a well-behaved client would not do is
// recorded in `faults`.
#ifndef UPD_TESTS_SUPPORT_NTLM_ORIGIN_H
#define UPD_TESTS_SUPPORT_NTLM_ORIGIN_H

#include <mutex>
#include <string>
#include <vector>

#include "support/servers.h"

namespace updtest {

// The base URL a client names when it reaches the origin through it as a
// forwarding proxy; the name never resolves, so only a proxy can serve it.
extern const char kNtlmProxiedBase[];  // "http://origin.example"

struct NtlmOrigin {
    std::string root;  // files are served from root + the request's path
    bool as_proxy = false;
    std::string user;            // the NTLM user name an authenticate message must carry
    std::string domain;          // and its domain
    std::string password;        // the password its responses must come from
    std::string proxy_user;      // the proxy's Basic credentials (as_proxy only)
    std::string proxy_password;  // from here

    std::mutex mutex;  // guards faults
    std::vector<std::string> faults;

    // Runs one connection; ScriptedPeer's script.
    void serve(PeerConnection &c);
    // A copy of the faults recorded so far.
    std::vector<std::string> faults_seen();

private:
    void fault(const std::string &text);
    bool type3_valid(const std::string &authorization) const;
};

// The value of a request's header line "name: " up to its CR LF; "" when absent.
std::string header_field(const std::string &request, const std::string &name);

}  // namespace updtest

#endif
