/*
 * Builds the bytes that scripted peers send, and runs and inspects transfers for the hostile-peer
 * tests. The response builders return complete texts, which the script factories capture in
 * lambdas that run against one connection: read a request, send, then wait or close. On the client
 * side, fetch turns an Options into one httpgetfile call, and file_or_missing and printable show
 * what it left behind. The parts share no mutable state.
 */
#include "hostile/hostile_helpers.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace hostile {

// Signature and type make 12 bytes, which encode to exactly 16 base64 characters without padding,
// so these prefixes hold whatever follows in the message.
const char kNtlmType1Prefix[] = "TlRMTVNTUAABAAAA";
const char kNtlmType3Prefix[] = "TlRMTVNTUAADAAAA";

namespace {
void put16(std::string &m, unsigned v)
{
    m += (char)(v & 0xff);
    m += (char)(v >> 8 & 0xff);
}
// Low half first, so the value goes out little-endian: 0xA0818205 becomes 05 82 81 A0.
void put32(std::string &m, unsigned v)
{
    put16(m, v & 0xffff);
    put16(m, v >> 16);
}
}  // namespace

std::string ntlm_type2(const std::string &challenge, const std::string &payload_extra)
{
    // The explicit length keeps the embedded zero bytes; without it the string would end after
    // "D".
    const std::string target("D\0O\0M\0", 6);
    std::string m("NTLMSSP\0", 8);
    put32(m, 2);
    put16(m, (unsigned)target.size());
    put16(m, (unsigned)target.size());
    // Offset of the name, equal to the size of the fixed part: 8 + 4 + 8 + 4 + 8 + 8 + 8 = 48. A
    // field added or resized before the name must change this number and the one below.
    put32(m, 48);
    put32(m, 0xA0818205u);
    // A longer challenge is cut to 8 bytes; a shorter one would shift all later fields away from
    // their offsets.
    m += challenge.substr(0, 8);
    m += std::string(8, '\0');  // context
    put16(m, 0);                // target information: empty
    put16(m, 0);
    put32(m, 48 + (unsigned)target.size());
    m += target;
    m += payload_extra;
    return m;
}

std::string ok_response(const std::string &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string response(const std::string &status, const std::string &lines, const std::string &body)
{
    return "HTTP/1.1 " + status + "\r\n" + lines + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string header_value(const std::string &request, const std::string &name)
{
    // Starting at the first line break skips the request line.
    size_t pos = request.find("\r\n");
    while (pos != std::string::npos) {
        size_t start = pos + 2;
        size_t end = request.find("\r\n", start);
        // An empty line ends the header, so body bytes are never searched.
        if (end == std::string::npos || end == start) break;
        std::string line = request.substr(start, end - start);
        // The colon must directly follow the name, so "Host" does not match "Hostname: x"; the
        // size test keeps the index in range.
        if (line.size() > name.size() && line[name.size()] == ':') {
            bool same = true;
            for (size_t i = 0; i < name.size(); ++i)
                if (std::tolower((unsigned char)line[i]) != std::tolower((unsigned char)name[i])) same = false;
            if (same) {
                size_t v = name.size() + 1;
                while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
                return line.substr(v);
            }
        }
        pos = end;
    }
    // The literal is split because "\x01a" would be read as one longer hex escape. The marker
    // differs from "", which is what a header with an empty value returns.
    return "\x01"
           "absent";
}

bool has_header(const std::string &request, const std::string &name)
{
    return header_value(request, name) !=
           "\x01"
           "absent";
}

Script answer(const std::string &bytes)
{
    return [bytes](PeerConnection &c) {
        if (c.read_request(kPeerPatienceMs).empty()) return;
        c.send(bytes);
        c.wait_closed(kPeerPatienceMs);
    };
}

Script answer_then_close(const std::string &bytes)
{
    return [bytes](PeerConnection &c) {
        if (c.read_request(kPeerPatienceMs).empty()) return;
        c.send(bytes);
        c.close();
    };
}

Script answer_each(const std::vector<std::string> &responses)
{
    return [responses](PeerConnection &c) {
        for (const std::string &r : responses) {
            // A client that sends fewer requests than there are responses ends the script here,
            // without the final wait.
            if (c.read_request(kPeerPatienceMs).empty()) return;
            if (!c.send(r)) return;
        }
        c.wait_closed(kPeerPatienceMs);
    };
}

Script answer_slowly(const std::string &fast, const std::string &slow, int ms)
{
    return [fast, slow, ms](PeerConnection &c) {
        if (c.read_request(kPeerPatienceMs).empty()) return;
        if (!fast.empty()) c.send(fast);
        c.send_slowly(slow, ms);
        c.wait_closed(kPeerPatienceMs);
    };
}

Script silent_after(const std::string &bytes, int wait_ms)
{
    return [bytes, wait_ms](PeerConnection &c) {
        if (c.read_request(kPeerPatienceMs).empty()) return;
        if (!bytes.empty()) c.send(bytes);
        c.wait_closed(wait_ms);
    };
}

namespace {

// Appends the optional tags one step at a time, so that a tag not set is
// not passed at all, and calls httpgetfile with the whole list.
template <int Step, typename... Tags> int call_with(const Options &o, Tags... tags)
{
    // An argument list is fixed at compile time, so each runtime choice picks another
    // instantiation with a longer or unchanged pack.
    if constexpr (Step == 0) {
        if (o.resume) return call_with<1>(o, tags..., UPD_TAG_RESUME);
        return call_with<1>(o, tags...);
    } else if constexpr (Step == 1) {
        if (o.max_size != 0) return call_with<2>(o, tags..., UPD_TAG_MAX_SIZE, o.max_size);
        return call_with<2>(o, tags...);
    } else if constexpr (Step == 2) {
        if (o.low_speed_limit != -1) return call_with<3>(o, tags..., UPD_TAG_LOW_SPEED_LIMIT, o.low_speed_limit);
        return call_with<3>(o, tags...);
    } else if constexpr (Step == 3) {
        // Only -1 leaves the tag out; 0 is passed on, which the trickling tests use to turn the
        // limit off.
        if (o.low_speed_time != -1) return call_with<4>(o, tags..., UPD_TAG_LOW_SPEED_TIME, o.low_speed_time);
        return call_with<4>(o, tags...);
    } else {
        return httpgetfile(tags..., UPD_TAG_END);
    }
}

}  // namespace

int fetch(const std::string &url, const std::string &local, const Options &o)
{
    const char *proxy = o.proxy.empty() ? nullptr : o.proxy.c_str();
    return call_with<0>(o, UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, local.c_str(), UPD_TAG_PROXY, proxy, UPD_TAG_USER,
                        o.user, UPD_TAG_PASSWORD, o.password, UPD_TAG_DOMAIN, o.domain, UPD_TAG_CALLBACK, o.callback,
                        UPD_TAG_CONTEXT, o.context);
}

std::string file_or_missing(const std::string &path)
{
    if (!updtest::path_exists(path)) return "<missing>";
    return updtest::read_file(path);
}

std::string printable(const std::string &bytes, size_t limit)
{
    std::string out;
    // The limit counts input bytes, so escapes can make the result up to four times as long.
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        unsigned char ch = (unsigned char)bytes[i];
        if (ch == '\r')
            out += "\\r";
        else if (ch == '\n')
            out += "\\n";
        else if (ch == '\\')
            out += "\\\\";
        else if (ch < 32 || ch > 126) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", ch);
            out += hex;
        } else
            out += (char)ch;
    }
    if (bytes.size() > limit) out += "...(" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

}  // namespace hostile
