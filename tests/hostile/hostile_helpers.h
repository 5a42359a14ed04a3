// Helpers shared by the hostile-peer tests: response texts, NTLM challenge
// tokens built independently of the library, request inspection and one
// call of httpgetfile with the options a case needs.
#ifndef UPD_TESTS_HOSTILE_HOSTILE_HELPERS_H
#define UPD_TESTS_HOSTILE_HOSTILE_HELPERS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/servers.h"
#include "upd/download.h"

namespace hostile {

using updtest::PeerConnection;
using Script = std::function<void(PeerConnection &)>;

// How long a scripted peer waits for the client (a request, or its close)
// before it gives up and closes: well below the client's 60 s idle limit,
// so a client that never closes is found out by the file or code it leaves.
constexpr int kPeerPatienceMs = 15000;

using updtest::base64;
using updtest::unbase64;

// An NTLM type-2 (challenge) message the client accepts: flags 0xA0818205,
// target name "DOM" at offset 48, the given 8-byte challenge; `payload_extra`
// bytes are appended after the target name (and counted in no field).
std::string ntlm_type2(const std::string &challenge = "\x01\x23\x45\x67\x89\xab\xcd\xef",
                       const std::string &payload_extra = "");

// Base64 texts of the start of the client's type-1 and type-3 messages
// ("NTLMSSP\0" and the message type), enough to tell the legs apart.
extern const char kNtlmType1Prefix[];
extern const char kNtlmType3Prefix[];

// "HTTP/1.1 200 OK" with a Content-Length matching `body`.
std::string ok_response(const std::string &body);
// A response with the given status line text ("401 Unauthorized"), extra
// header lines (each ending in "\r\n") and a Content-Length body.
std::string response(const std::string &status, const std::string &lines, const std::string &body = "");

// The value of the first header line called `name` (case-insensitive) in a
// request, or "\x01absent" when there is none.
std::string header_value(const std::string &request, const std::string &name);
bool has_header(const std::string &request, const std::string &name);

// Scripts: each reads the request(s) and then behaves as stated.
// answer: sends `bytes` and waits for the client to close.
Script answer(const std::string &bytes);
// answer_then_close: sends `bytes` and closes at once.
Script answer_then_close(const std::string &bytes);
// answer_each: one response per request read; then waits for the client to close.
Script answer_each(const std::vector<std::string> &responses);
// answer_slowly: sends `fast` at once, then `slow` one byte every `ms` milliseconds,
// then waits for the client to close.
Script answer_slowly(const std::string &fast, const std::string &slow, int ms);
// silent_after: sends `bytes` (may be empty) and then sends nothing more, waiting
// up to `wait_ms` for the client to close.
Script silent_after(const std::string &bytes, int wait_ms);

// Options of one transfer.
struct Options {
    std::string proxy;  // "" = direct
    const char *user = nullptr;
    const char *password = nullptr;
    const char *domain = nullptr;  // set (even "") to keep the first request free of Basic
    bool resume = false;
    DownloadCallBack callback = nullptr;
    void *context = nullptr;
    // Tags left out unless set (the library's defaults then apply).
    uint64_t max_size = 0;     // UPD_TAG_MAX_SIZE when not 0
    int low_speed_limit = -1;  // UPD_TAG_LOW_SPEED_LIMIT when not -1
    int low_speed_time = -1;   // UPD_TAG_LOW_SPEED_TIME when not -1
};

int fetch(const std::string &url, const std::string &local, const Options &options);

// Contents of a file, or "<missing>" when it does not exist.
std::string file_or_missing(const std::string &path);

// Printable form of bytes for failure messages (escapes, shortened).
std::string printable(const std::string &bytes, size_t limit = 400);

}  // namespace hostile

#endif
