// Redirects: the Location of a redirect response kept for the transfer, and
// the URL it names resolved against the URL asked for (RFC 3986, section 5).
#include "download/redirect.h"

#include <string.h>

#include "download/response_header.h"
#include "download/transfer_state.h"
#include "download/url_parts.h"
#include "upd/download.h"

namespace upd {

namespace {

// Carries a redirect from one hop to the next in two steps. note_location copies the raw header
// value into the transfer's state, shortened if need be but otherwise unchecked; resolve_redirect
// later splits it and the current URL into Reference parts, merges them and joins the result into
// one URL. Length and bytes are tested before the split, scheme, authority and the finished URL
// after the merge, so a relative value passes the same final tests as an absolute one.
char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_alpha(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A URI reference split as in RFC 3986, appendix B; the fragment is left out.
struct Reference {
    bool has_scheme = false;
    std::string scheme;  // lower case
    bool has_authority = false;
    std::string authority;
    std::string path;
    bool has_query = false;
    std::string query;
};

// The path and query of a reference that has neither scheme nor authority
// left; the fragment is cut off already.
void split_path(const std::string &rest, Reference *ref)
{
    const size_t question = rest.find('?');
    // A bare "?" counts as a query: "/a?" gives has_query with an empty query, and the rebuilt URL
    // keeps its question mark.
    ref->has_query = question != std::string::npos;
    ref->query = ref->has_query ? rest.substr(question + 1) : std::string();
    ref->path = rest.substr(0, question);
}

void split_reference(const std::string &text, Reference *ref)
{
    std::string rest = text.substr(0, text.find('#'));
    const size_t colon = rest.find(':');
    // A colon ends a scheme only when it stands before the first '/' or '?'. "g:h" has the scheme
    // g, while "a/b:c" is all path. With neither character present the search gives npos, which is
    // above every index.
    if (colon != std::string::npos && colon > 0 && rest.find_first_of("/?") > colon) {
        ref->has_scheme = true;
        for (size_t i = 0; i < colon; ++i) ref->scheme += lower(rest[i]);
        rest.erase(0, colon + 1);
    }
    // "//host/p?q" leaves the authority "host" and "/p?q" for split_path; without a '/' or '?' the
    // rest is all authority.
    if (rest.compare(0, 2, "//") == 0) {
        const size_t end = rest.find_first_of("/?", 2);
        ref->has_authority = true;
        ref->authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        rest.erase(0, end == std::string::npos ? rest.size() : end);
    }
    split_path(rest, ref);
}

bool valid_scheme(const std::string &scheme)
{
    if (scheme.empty() || !is_alpha(scheme[0])) return false;
    for (char c : scheme)
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// host[:port] with a name of URI host characters or a bracketed address and
// a port of digits only; no user info.  An empty port (RFC 3986 allows
// "host:") is dropped.
bool clean_authority(std::string *authority)
{
    if (authority->find('@') != std::string::npos) return false;
    size_t host_end = 0;
    // Colons inside the brackets belong to the address, so the port is looked for only after ']'.
    // For "[::1]:80" host_end becomes 5, the index of the port's colon.
    if (!authority->empty() && (*authority)[0] == '[') {
        host_end = authority->find(']');
        if (host_end == std::string::npos) return false;
        ++host_end;
    } else {
        host_end = authority->find(':');
        if (host_end == std::string::npos) host_end = authority->size();
        for (size_t i = 0; i < host_end; ++i) {
            const char c = (*authority)[i];
            if (!is_alpha(c) && !is_digit(c) && strchr("-._~%!$&'()*+,;=", c) == nullptr) return false;
        }
    }
    if (host_end == 0) return false;
    if (host_end == authority->size()) return true;
    if ((*authority)[host_end] != ':') return false;
    const std::string port = authority->substr(host_end + 1);
    if (port.size() > 5) return false;
    for (char c : port)
        if (!is_digit(c)) return false;
    if (port.empty()) authority->erase(host_end);
    return true;
}

// RFC 3986, 5.2.4.
std::string remove_dot_segments(std::string input)
{
    std::string output;
    // Each branch shortens input, which is what ends the loop.
    while (!input.empty()) {
        if (input.compare(0, 3, "../") == 0) {
            input.erase(0, 3);
        } else if (input.compare(0, 2, "./") == 0) {
            input.erase(0, 2);
        } else if (input.compare(0, 3, "/./") == 0) {
            // Only two characters go, so the slash that opens the next segment stays: "/./b"
            // becomes "/b".
            input.erase(0, 2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.compare(0, 4, "/../") == 0 || input == "/..") {
            // Drops the last segment already written: for "/a/b/../c" the output goes from "/a/b"
            // to "/a" and ends as "/a/c". With nothing written yet, a surplus ".." has no effect.
            // A final "/.." leaves "/", so the result keeps its trailing slash.
            input = input.size() == 3 ? std::string("/") : input.substr(3);
            const size_t last = output.rfind('/');
            output.erase(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..") {
            input.clear();
        } else {
            // Moves one segment with its leading slash, stopping before the next slash so that the
            // following round can recognise "/./" or "/../".
            const size_t next = input.find('/', input[0] == '/' ? 1 : 0);
            output += input.substr(0, next);
            input.erase(0, next == std::string::npos ? input.size() : next);
        }
    }
    return output;
}

}  // namespace

bool is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void note_location(CDownloadManager *manager, const char *block, const ResponseHeader &header)
{
    std::string &location = transfer_state(manager).location;
    // Cleared before the test, so a value from an earlier response cannot outlive it.
    location.clear();
    if (!is_redirect(header.status) || header.location_offset < 0) return;
    // One byte past the bound is enough to refuse it later.
    const int kept = header.location_length > kMaxRedirectUrl ? kMaxRedirectUrl + 1 : header.location_length;
    // A value of 5000 bytes is stored as 2049 and then fails the length test in resolve_redirect.
    // Cut to 2048 it would pass as a different, shortened URL.
    location.assign(block + header.location_offset, static_cast<size_t>(kept));
}

DlCode resolve_redirect(const char *from_url, const char *location, std::string *to_url)
{
    // Emptied first, so a refusal leaves no URL behind; from_url and location must therefore not
    // point into *to_url.
    to_url->clear();
    UrlParts from;
    if (from_url == nullptr || location == nullptr || parse_url(from_url, &from) != DlCode::kOk)
        return DlCode::kRedirectRefused;
    const size_t length = strlen(location);
    if (length == 0 || length > static_cast<size_t>(kMaxRedirectUrl)) return DlCode::kRedirectRefused;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(location[i]);
        // Spaces and line breaks must stop here, because CreateRequest later writes the path into
        // the request line as it is.
        if (c < 0x21 || c == 0x7f) return DlCode::kRedirectRefused;
    }

    // The base as the request asked for it.
    Reference base;
    base.scheme = from.https ? "https" : "http";
    base.has_authority = true;
    base.authority = from.authority();
    split_path(from.path.substr(0, from.path.find('#')), &base);
    Reference ref;
    split_reference(location, &ref);

    // RFC 3986, 5.2.2 (strict: a scheme of its own makes it absolute).
    Reference target;
    if (ref.has_scheme) {
        if (!valid_scheme(ref.scheme)) return DlCode::kRedirectRefused;
        if (!ref.has_authority) return DlCode::kRedirectRefused;  // "http:path" names no server
        target = ref;
        target.path = remove_dot_segments(ref.path);
    } else {
        target.scheme = base.scheme;
        if (ref.has_authority) {
            target.authority = ref.authority;
            target.path = remove_dot_segments(ref.path);
            target.has_query = ref.has_query;
            target.query = ref.query;
        } else {
            target.authority = base.authority;
            // Against "/a/b?x", a Location of "?y" gives "/a/b?y", and "#f" alone gives "/a/b?x"
            // again.
            if (ref.path.empty()) {
                target.path = base.path;
                target.has_query = ref.has_query || base.has_query;
                target.query = ref.has_query ? ref.query : base.query;
            } else {
                if (ref.path[0] == '/') {
                    target.path = remove_dot_segments(ref.path);
                } else {
                    // The base always has a path from its first '/' on.
                    const std::string directory = base.path.substr(0, base.path.rfind('/') + 1);
                    // Everything after the base's last slash is replaced: "c" against "/a/b" gives
                    // "/a/c".
                    target.path = remove_dot_segments(directory + ref.path);
                }
                target.has_query = ref.has_query;
                target.query = ref.query;
            }
        }
    }
    if (target.scheme != "http" && target.scheme != "https") return DlCode::kRedirectRefused;
    if (from.https && target.scheme == "http") return DlCode::kRedirectRefused;
    if (!clean_authority(&target.authority)) return DlCode::kRedirectRefused;
    // An empty path is the root (RFC 9110, 4.2.3).
    if (target.path.empty()) target.path = "/";
    if (target.path[0] != '/') return DlCode::kRedirectRefused;

    std::string url = target.scheme + "://" + target.authority + target.path;
    if (target.has_query) url += "?" + target.query;
    UrlParts to;
    // The size is tested again because a short relative Location joined to a long base path can
    // exceed the bound.
    if (url.size() > static_cast<size_t>(kMaxRedirectUrl) || parse_url(url.c_str(), &to) != DlCode::kOk)
        return DlCode::kRedirectRefused;
    to_url->swap(url);
    return DlCode::kOk;
}

}  // namespace upd
