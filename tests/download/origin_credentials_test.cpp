// The origin's own credentials (UPD_TAG_ORIGIN_*) beside a proxy's: which
// line each party's credentials go in, request by request, against a
// scripted forwarding proxy (what squid does not show: the exact lines a
// request carries, an NTLM proxy followed by an NTLM origin on one
// connection), the redirect rule, and the tags in the place of USER and
// PASSWORD without a proxy.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "download/download_helpers.h"
#include "download/ntlm_reference.h"
#include "support/ntlm_origin.h"
#include "support/servers.h"

using updtest::header_field;
using updtest::PeerConnection;
using updtest::ScriptedPeer;
using updtest::TempDir;

namespace {

// Downloads through or from a scripted peer and checks the credential lines of the requests it
// recorded. Each test walks a table of cases: the peer sends canned responses, fetch passes the
// case's tags to httpgetfile, and expect_lines compares each recorded request with the expected
// pair of lines. The two sides of an NTLM exchange meet in one fixed challenge, which type2_field
// sends and expect_lines uses to recompute the response.
std::string basic(const std::string &user, const std::string &password)
{
    return "Basic " + updtest::base64(user + ":" + password);
}

const unsigned char kChallenge[8] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18};
// Compared as a whole header value, so a change to any byte of the client's first NTLM message
// fails the cases that use it. Proxy and origin expect the same text although their domains
// differ.
const char kType1[] = "NTLM TlRMTVNTUAABAAAAB4IAoAAAAAAAAAAAAAAAAAAAAAA=";

std::string challenge(int code, const std::string &field_line)
{
    // Any code but 401 becomes a 407. The zero Content-Length ends the response without a close,
    // so the next request can follow on the same connection.
    return std::string("HTTP/1.1 ") + (code == 401 ? "401 Unauthorized" : "407 Proxy Authentication Required") +
           "\r\n" + field_line + "\r\nContent-Length: 0\r\n\r\n";
}

std::string type2_field(const char *name)
{
    return std::string(name) + ": NTLM " + updtest::base64(dltest::type2_message(kChallenge));
}

// The NT response inside an authenticate token, "" when it is none.
std::string nt_of(const std::string &token)
{
    if (token.rfind("NTLM ", 0) != 0) return "";
    // Skips the five characters of "NTLM " and reads the security buffer at offset 20, which
    // describes the NT response in an authenticate message. A message too short for it gives "".
    return dltest::security_buffer(updtest::unbase64(token.substr(5)), 20);
}

// Null and "" differ for the domains: in the cases below, a null domain puts Basic in the first
// request, while "" holds it back until the party's challenge has come.
struct Tags {
    const char *user, *password, *domain;
    const char *origin_user, *origin_password, *origin_domain;
};

int fetch(const std::string &url, const std::string &target, const char *proxy, const Tags &t, bool follow = false)
{
    // The arguments are tag and value pairs closed by UPD_TAG_END. Every tag is passed on each
    // call, so a null value has to count as a tag that was not given.
    return httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, target.c_str(), UPD_TAG_PROXY, proxy, UPD_TAG_USER,
                       t.user, UPD_TAG_PASSWORD, t.password, UPD_TAG_DOMAIN, t.domain, UPD_TAG_ORIGIN_USER,
                       t.origin_user, UPD_TAG_ORIGIN_PASSWORD, t.origin_password, UPD_TAG_ORIGIN_DOMAIN,
                       t.origin_domain, UPD_TAG_FOLLOW_REDIRECTS, follow ? 1 : 0, UPD_TAG_END);
}

// What one request must carry: the two lines exactly ("" for none; "nt:P"
// for an NTLM authenticate message made with password P).
struct Expected {
    std::string proxy_authorization;
    std::string authorization;
};

void expect_lines(const std::string &request, const Expected &e)
{
    SCOPED_TRACE(request);
    // Both fields are checked on every request, so credentials that turn up in the other party's
    // line fail the test as surely as missing ones.
    for (const auto &pair : {std::make_pair(std::string("Proxy-Authorization"), e.proxy_authorization),
                             std::make_pair(std::string("Authorization"), e.authorization)}) {
        const std::string value = header_field(request, pair.first);
        if (pair.second.rfind("nt:", 0) == 0) {
            // The password after "nt:" is put through the reference and only the NT response is
            // compared; the message's other fields are left unchecked. "nt:origin pw" stands for
            // an answer made with "origin pw".
            EXPECT_EQ(nt_of(value), dltest::nt_response(pair.second.substr(3), kChallenge)) << pair.first;
        } else {
            EXPECT_EQ(value, pair.second) << pair.first;
        }
    }
}

// Responses and requests pair up by index. In the NTLM to NTLM case the third request completes
// the proxy's handshake, so the fourth and fifth carry no Proxy-Authorization: NTLM authenticates
// the connection, and the origin's handshake then runs over that same one.
TEST(OriginCredentials, EachPartyGetsOnlyItsOwnThroughAForwardingProxy)
{
    const std::string ok = dltest::ok_response("the body");
    const std::string proxy_basic = basic("joe", "proxy pw");
    const std::string origin_basic = basic("alice", "origin pw");
    struct Case {
        const char *label;
        Tags tags;
        std::vector<std::string> responses;  // one per request, on one connection
        std::vector<Expected> requests;
        int code;
    } cases[] = {
        {"both Basic up front",
         {"joe", "proxy pw", nullptr, "alice", "origin pw", nullptr},
         {ok},
         {{proxy_basic, origin_basic}},
         UPD_DL_OK},
        {"Basic proxy after its 407, Basic origin after its 401",
         {"joe", "proxy pw", "", "alice", "origin pw", ""},
         {challenge(407, "Proxy-Authenticate: Basic realm=\"p\""),
          challenge(401, "WWW-Authenticate: Basic realm=\"o\""), ok},
         {{"", ""}, {proxy_basic, ""}, {proxy_basic, origin_basic}},
         UPD_DL_OK},
        {"Basic proxy, NTLM origin",
         {"joe", "proxy pw", nullptr, "alice", "origin pw", "DOM"},
         {challenge(401, "WWW-Authenticate: NTLM"), challenge(401, type2_field("WWW-Authenticate")), ok},
         {{proxy_basic, ""}, {proxy_basic, kType1}, {proxy_basic, "nt:origin pw"}},
         UPD_DL_OK},
        {"NTLM proxy, then NTLM origin on the proxy's authenticated connection",
         {"joe", "proxy pw", "PDOM", "alice", "origin pw", "DOM"},
         {challenge(407, "Proxy-Authenticate: NTLM"), challenge(407, type2_field("Proxy-Authenticate")),
          challenge(401, "WWW-Authenticate: NTLM"), challenge(401, type2_field("WWW-Authenticate")), ok},
         {{"", ""}, {kType1, ""}, {"nt:proxy pw", ""}, {"", kType1}, {"", "nt:origin pw"}},
         UPD_DL_OK},
        // Without the origin's tags its 401 is refused, nothing sent to it.
        {"no origin credentials",
         {"joe", "proxy pw", nullptr, nullptr, nullptr, nullptr},
         {challenge(401, "WWW-Authenticate: Basic realm=\"o\"")},
         {{proxy_basic, ""}},
         UPD_DL_AUTH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        ScriptedPeer peer([&](PeerConnection &connection) {
            for (const std::string &response : c.responses) {
                // One request is read before each response, which keeps the script in step with
                // the client. An empty read means there is no further request, and the script
                // stops.
                if (connection.read_request().empty()) return;
                connection.send(response);
            }
            // Leaves it to the client to close first, so the script does not force a new
            // connection that the count below would show.
            connection.wait_closed(10000);
        });
        // The peer plays proxy and origin at once: the client connects to it and names
        // origin.example only inside its requests.
        const std::string proxy = "127.0.0.1:" + std::to_string(peer.port());
        EXPECT_EQ(fetch("http://origin.example/f", dir.file("t"), proxy.c_str(), c.tags), c.code);
        EXPECT_EQ(peer.connections(), 1);
        const std::vector<std::string> requests = peer.requests();
        // An assertion, because the loop below indexes c.requests by the number of requests
        // received.
        ASSERT_EQ(requests.size(), c.requests.size());
        for (size_t i = 0; i < requests.size(); ++i) expect_lines(requests[i], c.requests[i]);
        if (c.code == UPD_DL_OK) {
            EXPECT_EQ(updtest::read_file(dir.file("t")), "the body");
        }
    }
}

// An origin is scheme, host and port together, so a change of port alone is enough to drop the
// origin's credentials on the second hop.
TEST(OriginCredentials, ThroughAProxyTheyStayWithTheFirstUrlsOriginOverRedirects)
{
    const std::string proxy_basic = basic("joe", "pp");
    const std::string origin_basic = basic("alice", "op");
    struct Case {
        const char *label;
        std::string location;
        std::string second_authorization;
    } cases[] = {
        {"same origin", "http://origin.example/next", origin_basic},
        {"same host, another port", "http://origin.example:8080/next", ""},
        {"another host", "http://elsewhere.example/next", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        ScriptedPeer peer([&](PeerConnection &connection) {
            const std::string request = connection.read_request();
            if (request.empty()) return;
            // The handler answers one request per connection and tells the hops apart by path. The
            // space after "/first" matches the end of the request target.
            if (request.find("/first ") != std::string::npos) {
                connection.send("HTTP/1.1 301 Moved\r\nLocation: " + c.location + "\r\nContent-Length: 0\r\n\r\n");
            } else {
                connection.send(dltest::ok_response("moved body"));
            }
            connection.wait_closed(10000);
        });
        const std::string proxy = "127.0.0.1:" + std::to_string(peer.port());
        // Null domains make Basic go out at once, so each hop takes one request and two are
        // expected in all.
        const Tags tags = {"joe", "pp", nullptr, "alice", "op", nullptr};
        ASSERT_EQ(fetch("http://origin.example/first", dir.file("t"), proxy.c_str(), tags, true), UPD_DL_OK);
        const std::vector<std::string> requests = peer.requests();
        ASSERT_EQ(requests.size(), 2u);
        expect_lines(requests[0], {proxy_basic, origin_basic});
        // The proxy's credentials serve every hop.
        expect_lines(requests[1], {proxy_basic, c.second_authorization});
    }
}

// The peer never sends a challenge, so the credentials must already be in the only request. When
// both pairs are set, the origin's pair wins: alice and "op" are sent, not bob and "bp".
// Proxy-Authorization must be absent in each case.
TEST(OriginCredentials, WithoutAProxyTheyTakeThePlaceOfUserAndPassword)
{
    struct Case {
        const char *label;
        Tags tags;
        std::string authorization;
    } cases[] = {
        {"origin tags only", {nullptr, nullptr, nullptr, "alice", "op", nullptr}, basic("alice", "op")},
        {"origin tags over user and password", {"bob", "bp", nullptr, "alice", "op", nullptr}, basic("alice", "op")},
        {"user and password alone, as before", {"bob", "bp", nullptr, nullptr, nullptr, nullptr}, basic("bob", "bp")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        ScriptedPeer peer([&](PeerConnection &connection) {
            if (connection.read_request().empty()) return;
            connection.send(dltest::ok_response("direct"));
            connection.wait_closed(10000);
        });
        ASSERT_EQ(fetch(peer.url("/f"), dir.file("t"), nullptr, c.tags), UPD_DL_OK);
        ASSERT_EQ(peer.requests().size(), 1u);
        expect_lines(peer.requests()[0], {"", c.authorization});
    }
}

}  // namespace
