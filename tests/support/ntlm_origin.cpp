// The NTLM-verifying origin (see ntlm_origin.h).
#include "support/ntlm_origin.h"

#include "download/ntlm_reference.h"

namespace updtest {

// Plays the server side of an NTLM login, optionally behind a Basic proxy check, and then serves
// files. serve reads requests in a loop and picks each answer from the credentials the request
// carries, with type3_valid judging the authenticate message. Departures from the expected
// exchange go through fault into a list under a mutex, so faults_seen can be called while a
// connection is served. The settings are read without that lock and must be in place before
// serving starts.
const char kNtlmProxiedBase[] = "http://origin.example";

namespace {

// The fixed server challenge of every type-2 message.
const unsigned char kChallenge[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};

// The negotiate message the library sends: its flags, no domain, no workstation.
const char kNegotiate[] = "NTLM TlRMTVNTUAABAAAAB4IAoAAAAAAAAAAAAAAAAAAAAAA=";

// The fields must be whole header lines, each with its CR LF, or empty. The zero Content-Length
// marks the end of the response, so the connection can carry the next request.
std::string status(int code, const std::string &fields)
{
    const char *reason = code == 401   ? "Unauthorized"
                         : code == 407 ? "Proxy Authentication Required"
                         : code == 400 ? "Bad Request"
                         : code == 404 ? "Not Found"
                                       : "OK";
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n" + fields + "Content-Length: 0\r\n\r\n";
}

}  // namespace

std::string header_field(const std::string &request, const std::string &name)
{
    // The leading CR LF ties the name to the start of a line, so "Authorization" does not match
    // inside "Proxy-Authorization". Case must match exactly.
    const size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // The 4 counts the CR LF before the name and the colon and space after it.
    const size_t start = at + 4 + name.size();
    return request.substr(start, request.find("\r\n", start) - start);
}

void NtlmOrigin::fault(const std::string &text)
{
    std::lock_guard<std::mutex> hold(mutex);
    faults.push_back(text);
}

std::vector<std::string> NtlmOrigin::faults_seen()
{
    std::lock_guard<std::mutex> hold(mutex);
    return faults;
}

bool NtlmOrigin::type3_valid(const std::string &authorization) const
{
    if (authorization.rfind("NTLM ", 0) != 0) return false;
    const std::string m = unbase64(authorization.substr(5));
    // The size is tested first because the reads after it go as far as the field at offset 36. The
    // explicit 8 keeps the NUL in the signature, which would otherwise end the string.
    return m.size() >= 64 && m.compare(0, 8, std::string("NTLMSSP\0", 8)) == 0 && dltest::get32(m, 8) == 3 &&
           dltest::security_buffer(m, 12) == dltest::lm_response(password, kChallenge) &&
           dltest::security_buffer(m, 20) == dltest::nt_response(password, kChallenge) &&
           dltest::security_buffer(m, 28) == dltest::widen(domain) &&
           dltest::security_buffer(m, 36) == dltest::widen(user);
}

void NtlmOrigin::serve(PeerConnection &c)
{
    const std::string proxy_basic = "Basic " + base64(proxy_user + ":" + proxy_password);
    // A full login through the proxy takes four requests (407, 401, 401 with the type-2 message,
    // 200), so ten leave room for more files and still stop a client that retries forever.
    for (int step = 0; step < 10; ++step) {
        const std::string request = c.read_request();
        if (request.empty()) return;
        const std::string line = request.substr(0, request.find("\r\n"));
        const std::string authorization = header_field(request, "Authorization");
        const std::string proxy_authorization = header_field(request, "Proxy-Authorization");
        if (authorization.find("Basic") != std::string::npos) fault("Basic to the NTLM origin: " + line);
        if (proxy_authorization.find("NTLM") != std::string::npos)
            fault("the origin's NTLM as proxy credentials: " + line);
        if (!as_proxy && !proxy_authorization.empty()) fault("proxy credentials without a proxy: " + line);
        // Checked on every request and before the origin's own login, so the 401 answers below are
        // reached only with the right proxy credentials.
        if (as_proxy && proxy_authorization != proxy_basic) {
            if (!proxy_authorization.empty()) fault("wrong proxy credentials: " + proxy_authorization);
            if (!authorization.empty()) fault("origin credentials before the proxy's: " + line);
            c.send(status(407, "Proxy-Authenticate: Basic realm=\"gate\"\r\n"));
            continue;
        }
        // The branch depends on this request's header alone: a request without a token is
        // challenged again even after a successful login on the same connection.
        if (authorization.empty()) {
            c.send(status(401, "WWW-Authenticate: NTLM\r\n"));
        } else if (authorization == kNegotiate) {
            c.send(status(401, "WWW-Authenticate: NTLM " + base64(dltest::type2_message(kChallenge)) + "\r\n"));
        } else if (type3_valid(authorization)) {
            // "GET TARGET HTTP/1.1": an absolute target through the proxy, a path otherwise.
            const size_t target_start = line.find(' ') + 1;
            // Searching from the end keeps a target whole if it contains this text itself. For
            // "GET /x HTTP/1.1" the bounds are 4 and 6, giving "/x".
            const size_t target_end = line.rfind(" HTTP/");
            const std::string target = target_end == std::string::npos || target_end < target_start
                                           ? std::string()
                                           : line.substr(target_start, target_end - target_start);
            const std::string base = as_proxy ? std::string(kNtlmProxiedBase) + "/" : "/";
            if (target.compare(0, base.size(), base) != 0) {
                fault("a request target not under " + base + ": " + line);
                c.send(status(400, ""));
                return;
            }
            const std::string path = target.substr(base.size() - 1);
            // A missing file is an ordinary answer, not a fault, and the connection stays open for
            // the next request.
            if (!path_exists(root + path)) {
                c.send(status(404, ""));
                continue;
            }
            const std::string body = read_or_empty(root + path);
            c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        } else {
            fault("an authenticate message that does not verify: " + line);
            c.send(status(401, "WWW-Authenticate: NTLM\r\n"));
            return;
        }
    }
}

}  // namespace updtest
