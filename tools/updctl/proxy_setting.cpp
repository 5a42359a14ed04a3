// The proxy of a transfer.
#include "proxy_setting.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "config_file.h"
#include "download/url_parts.h"

namespace updctl {

// Turns a proxy written by the user or taken from the environment into host, port and credentials,
// and decides whether a URL's transfer uses one. choose_proxy is the way in: it extracts the URL's
// host, asks no_proxy_matches whether the proxy is bypassed, and hands the text it found to
// parse_proxy. That one takes the URL form or the library's form, depending on whether a scheme
// leads the text; both split off the credentials, run check_user on them and end in
// parse_host_port. A refused text leaves a default ProxySetting and a reason in `error`, which
// choose_proxy extends with the source.
const char kProxySyntax[] = "http://[user[:password]@]host[:port] or [domain\\user[:password]@]host[:port]";

std::string ProxySetting::host_port() const
{
    // An IPv6 host still has the brackets parse_host_port left on it, so the port's colon cannot
    // be mistaken for one of the address.
    return host + ":" + std::to_string(port);
}

std::string ProxySetting::library_string() const
{
    std::string text;
    if (!user.empty() || has_password || !domain.empty()) {
        // The library takes the text before the first '\\' as the domain:
        // an empty one keeps a '\\' of the user name or password where it
        // belongs.
        if (!domain.empty() || (user + password).find('\\') != std::string::npos) text += domain + "\\";
        // With no domain, user "me" and password "a\b" the text begins with a lone '\' and becomes
        // "\me:a\b@host:3128"; without that first '\' the domain would read as "me:a".
        text += user;
        // has_password decides, not the password's text, so an empty password keeps its colon:
        // "me:@host" is different from "me@host".
        if (has_password) text += ":" + password;
        text += "@";
    }
    return text + host_port();
}

namespace {

// Folds ASCII letters only and ignores the locale, so other bytes, such as those of UTF-8, pass
// unchanged.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(const std::string &text)
{
    std::string out = text;
    for (char &c : out) c = lower(c);
    return out;
}

// Returns 0 to 15, or -1 for a character that is no hex digit, which percent_decode takes as a
// broken escape.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Percent-decoding of a URL's user or password; false for a broken escape.
bool percent_decode(const std::string &text, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // An escape cut short by the end of the text gets -1 for the missing digit and fails like
        // a wrong one. "%5C" gives 5 and 12, so 5 * 16 + 12 = 92, the backslash.
        const int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        // Together with the loop's own step this passes the '%' and both digits. Decoded bytes are
        // not looked at again: "%2541" becomes "%41", not "A".
        i += 2;
    }
    return true;
}

// The length of a URL scheme and its "://" at the start of `text`, 0 when
// there is none (the library's form never starts with one: its user name
// cannot hold ':').
size_t scheme_length(const std::string &text)
{
    const std::string::size_type mark = text.find("://");
    if (mark == std::string::npos || mark == 0) return 0;
    for (size_t i = 0; i < mark; ++i) {
        const char c = lower(text[i]);
        const bool ok = (c >= 'a' && c <= 'z') ||
                        (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return 0;
    }
    return mark + 3;
}

bool host_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// "host[:port]" into the setting; false with a reason.
bool parse_host_port(const std::string &text, ProxySetting &proxy, std::string &error)
{
    std::string host;
    std::string rest;
    if (!text.empty() && text[0] == '[') {
        const std::string::size_type close = text.find(']');
        if (close == std::string::npos) {
            error = "the proxy's IPv6 address lacks its closing ']'";
            return false;
        }
        // The brackets stay part of the host, and `rest` is empty or starts with the port's colon:
        // "[::1]:8080" gives "[::1]" and ":8080".
        host = text.substr(0, close + 1);
        rest = text.substr(close + 1);
        const std::string inside = host.substr(1, host.size() - 2);
        unsigned char address[16];
        // inet_pton serves as a check here; the binary address it writes is not used.
        if (inside.empty() || inet_pton(AF_INET6, inside.c_str(), address) != 1) {
            error = "the proxy's host " + host + " is no IPv6 address";
            return false;
        }
        if (!rest.empty() && rest[0] != ':') {
            error = "the proxy's host " + host + " is followed by something other than :PORT";
            return false;
        }
    } else {
        const std::string::size_type colon = text.find(':');
        // Without a colon, substr(0, npos) takes the whole text and `rest` stays empty, which
        // leaves the default port in force.
        host = text.substr(0, colon);
        rest = colon == std::string::npos ? std::string() : text.substr(colon);
        for (char c : host) {
            if (!host_char(c)) {
                error =
                    "the proxy's host name may hold letters, digits, '-', '.' and '_' only "
                    "(an IPv6 address goes in brackets: [::1])";
                return false;
            }
        }
    }
    if (host.empty()) {
        error = "the proxy's host is missing";
        return false;
    }
    proxy.host = host;
    proxy.port = 3128;
    if (!rest.empty()) {
        const std::string digits = rest.substr(1);
        // At most five digits keep strtol far from overflow, and the digit test shuts out signs
        // and blanks that strtol would accept. "65536" gets through here and fails the range
        // check; a colon with nothing after it is refused.
        bool ok = !digits.empty() && digits.size() <= 5;
        for (char c : digits) ok = ok && c >= '0' && c <= '9';
        const long port = ok ? std::strtol(digits.c_str(), nullptr, 10) : 0;
        if (!ok || port < 1 || port > 65535) {
            error = "the proxy's port must be a number from 1 to 65535";
            return false;
        }
        proxy.port = static_cast<unsigned>(port);
    }
    return true;
}

// The user name (with its domain) as the library's string carries it.
bool check_user(ProxySetting &proxy, std::string &error)
{
    // Has to see decoded text: a URL can bring these characters in as %3A or %40, and in the
    // library's string they would end the user name early. The password may hold both, because the
    // first ':' and the last '@' are the ones that count.
    if (proxy.user.find(':') != std::string::npos || proxy.user.find('@') != std::string::npos ||
        proxy.domain.find('\\') != std::string::npos) {
        error = "the proxy's user name cannot hold ':' or '@'";
        return false;
    }
    // parse_proxy has already refused raw control characters, so a NUL can only come from %00; as
    // a C string the text would end there.
    if (proxy.user.find('\0') != std::string::npos || proxy.password.find('\0') != std::string::npos ||
        proxy.domain.find('\0') != std::string::npos) {
        error = "the proxy's user name or password holds a NUL byte";
        return false;
    }
    return true;
}

void split_domain(const std::string &name, ProxySetting &proxy)
{
    const std::string::size_type backslash = name.find('\\');
    if (backslash == std::string::npos) {
        proxy.user = name;
    } else {
        proxy.domain = name.substr(0, backslash);
        proxy.user = name.substr(backslash + 1);
    }
}

bool parse_url_form(const std::string &text, size_t scheme, ProxySetting &proxy, std::string &error)
{
    const std::string name = lowered(text.substr(0, scheme - 3));
    if (name == "https") {
        error =
            "an https:// proxy is not spoken (the connection to the proxy is plain HTTP; https:// sites "
            "are reached through it by a tunnel): write http://host:port";
        return false;
    }
    if (name != "http") {
        error = "a proxy URL starts with http://, not " + name + "://";
        return false;
    }
    std::string authority = text.substr(scheme);
    // The authority ends at the first of these characters, so a password that holds one must have
    // it percent-encoded.
    const std::string::size_type end = authority.find_first_of("/?#");
    if (end != std::string::npos) {
        // Only a single closing '/' is let through: "host:80/" passes, "host:80/x" and "host:80//"
        // do not.
        if (authority.compare(end, std::string::npos, "/") != 0) {
            error = "a proxy URL has no path: write http://host:port";
            return false;
        }
        authority.resize(end);
    }
    const std::string::size_type at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::string userinfo = authority.substr(0, at);
        // The colon is sought before decoding, so an encoded one never separates user and
        // password. Further colons belong to the password: "me:a:b" has the password "a:b".
        const std::string::size_type colon = userinfo.find(':');
        std::string name_part;
        if (!percent_decode(userinfo.substr(0, colon), name_part)) {
            error = "the proxy's user name holds a broken %-escape";
            return false;
        }
        split_domain(name_part, proxy);
        if (colon != std::string::npos) {
            if (!percent_decode(userinfo.substr(colon + 1), proxy.password)) {
                error = "the proxy's password holds a broken %-escape";
                return false;
            }
            proxy.has_password = true;
        }
        if (!check_user(proxy, error)) return false;
        authority = authority.substr(at + 1);
    }
    return parse_host_port(authority, proxy, error);
}

// The library's form, read as the library reads it: the last '@' ends the
// credentials, the first '\' in them ends the domain, the first ':' after
// it the user name.
bool parse_library_form(const std::string &text, ProxySetting &proxy, std::string &error)
{
    std::string host_part = text;
    const std::string::size_type at = text.rfind('@');
    if (at != std::string::npos) {
        const std::string credentials = text.substr(0, at);
        host_part = text.substr(at + 1);
        std::string user_part = credentials;
        // Nothing is percent-decoded in this form. The backslash is sought before the colon, so a
        // password with a backslash needs a domain or a leading '\': "me:a\b@host" has the domain
        // "me:a" and the user "b".
        const std::string::size_type backslash = credentials.find('\\');
        if (backslash != std::string::npos) {
            proxy.domain = credentials.substr(0, backslash);
            user_part = credentials.substr(backslash + 1);
        }
        const std::string::size_type colon = user_part.find(':');
        proxy.user = user_part.substr(0, colon);
        if (colon != std::string::npos) {
            proxy.password = user_part.substr(colon + 1);
            proxy.has_password = true;
        }
        if (proxy.user.find('@') != std::string::npos) {
            error = "the proxy's user name cannot hold ':' or '@'";
            return false;
        }
        if (!check_user(proxy, error)) return false;
    }
    return parse_host_port(host_part, proxy, error);
}

}  // namespace

bool parse_proxy(const std::string &text, ProxySetting &proxy, std::string &error)
{
    proxy = ProxySetting();
    if (text.empty()) {
        error = "the proxy is empty";
        return false;
    }
    // The unsigned type keeps bytes from 0x80 up from comparing as negative, so UTF-8 in a user
    // name or password is accepted.
    for (unsigned char c : text) {
        if (c < 0x21 || c == 0x7f) {
            error = "the proxy holds a space or a control character";
            return false;
        }
    }
    const size_t scheme = scheme_length(text);
    const bool ok = scheme ? parse_url_form(text, scheme, proxy, error) : parse_library_form(text, proxy, error);
    // A parser may have stored the user and password before it failed on the port; the reset keeps
    // callers from seeing half a setting.
    if (!ok) proxy = ProxySetting();
    return ok;
}

namespace {

std::string without_brackets(std::string host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host;
}

std::string trimmed(const std::string &text)
{
    std::string::size_type begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::string();
    std::string::size_type end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

bool no_proxy_matches(const std::string &list, const std::string &host)
{
    // Case, brackets and closing dots are evened out on both sides: "Example.ORG." is compared as
    // "example.org".
    std::string name = lowered(without_brackets(host));
    while (!name.empty() && name.back() == '.') name.pop_back();
    std::string::size_type start = 0;
    // After the last entry `start` is list.size() + 1, which ends the loop. An empty list gives
    // one empty entry, which is skipped, and so matches nothing.
    while (start <= list.size()) {
        std::string::size_type comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string entry = lowered(without_brackets(trimmed(list.substr(start, comma - start))));
        start = comma + 1;
        // Tested before the check for an empty name, so '*' also covers a URL whose host could not
        // be read.
        if (entry == "*") return true;
        while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        while (!entry.empty() && entry.back() == '.') entry.pop_back();
        if (entry.empty() || name.empty()) continue;
        if (name == entry) return true;
        // A domain names its subdomains: "example.org" matches
        // "www.example.org", never "badexample.org".
        if (name.size() > entry.size() && name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
            name[name.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

namespace {

// The value of an environment variable, "" when unset.
std::string environment(const char *name)
{
    // An unset variable and an empty one look the same to the callers, who treat both as not
    // given.
    const char *value = std::getenv(name);
    return value ? value : "";
}

std::string url_host(const std::string &url)
{
    upd::UrlParts parts;
    // A URL that does not parse is not refused here; its empty host merely matches no entry but
    // '*'.
    if (upd::parse_url(url.c_str(), &parts) != upd::DlCode::kOk) return std::string();
    return parts.host;
}

}  // namespace

// True means either a proxy (choice.use set) or a direct connection (choice.use false); false is
// kept for proxy text that does not parse.
bool choose_proxy(const std::string &url, const ParsedArgs &args, ProxyChoice &choice, std::string &error)
{
    choice = ProxyChoice();
    const std::string host = url_host(url);
    // --noproxy rules over every proxy; the environment's no_proxy only
    // over the environment's proxies.
    if (args.has("noproxy") && no_proxy_matches(args.value("noproxy"), host)) return true;
    // Once the option is given the environment is not consulted, even if its value is empty:
    // parse_proxy then refuses it.
    if (args.has("proxy")) {
        choice.source = "--proxy";
        if (!parse_proxy(args.value("proxy"), choice.proxy, error)) {
            error = "--proxy: " + error + " (expected " + kProxySyntax + ")";
            return false;
        }
        choice.use = true;
        choice.password_on_command_line = choice.proxy.has_password && !from_config_file(args, "proxy");
        return true;
    }
    const bool https = url.compare(0, 8, "https://") == 0;
    std::string value;
    if (https) {
        choice.source = "https_proxy";
        value = environment("https_proxy");
        if (value.empty()) {
            choice.source = "HTTPS_PROXY";
            value = environment("HTTPS_PROXY");
        }
    } else {
        // Lower case only: a CGI program's HTTP_PROXY comes from the
        // request's "Proxy:" header.
        choice.source = "http_proxy";
        value = environment("http_proxy");
    }
    if (value.empty()) {
        // The source was set before the lookup, so it is taken back when no proxy results.
        choice.source.clear();
        return true;
    }
    // A given --noproxy, already found not to match, replaces the environment's list altogether,
    // even where that list names the host.
    if (!args.has("noproxy")) {
        std::string list = environment("no_proxy");
        if (list.empty()) list = environment("NO_PROXY");
        if (no_proxy_matches(list, host)) {
            choice.source.clear();
            return true;
        }
    }
    // Parsed only after the bypass check, so a malformed variable does no harm to transfers that
    // go around the proxy.
    if (!parse_proxy(value, choice.proxy, error)) {
        error = "the environment's " + choice.source + ": " + error + " (expected " + kProxySyntax + ")";
        return false;
    }
    choice.use = true;
    return true;
}

}  // namespace updctl
