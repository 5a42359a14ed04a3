// Texts for the update and download result codes: the library's own meaning
// of each code (UpdStrError, UpdDlStrError), with the system's reason where
// the failed download recorded one (UpdDlGetInfo), and the tool's own words
// where a code can only mean a fault of the tool or of the library.
#include "messages.h"

#include <openssl/x509.h>

#include <cstring>

#include "download/url_parts.h"
#include "text.h"
#include "upd/download.h"
#include "upd/update.h"
#include "update/release_doc.h"

namespace updctl {

namespace {

std::string with_hint(const char *meaning, const char *hint)
{
    return std::string(meaning) + " (" + hint + ")";
}

UpdDlReport last_report()
{
    UpdDlReport report;
    std::memset(&report, 0, sizeof(report));
    UpdDlGetReport(&report);
    report.url[sizeof(report.url) - 1] = '\0';
    return report;
}

// The codes of failed system calls: a connection, its sending and
// receiving, and the local file.
bool system_call_code(int download_code)
{
    switch (download_code) {
    case UPD_DL_CONNECT:
    case UPD_DL_SEND:
    case UPD_DL_RECEIVE:
    case UPD_DL_FILE_NOT_OPEN:
    case UPD_DL_WRITE: return true;
    default: return false;
    }
}

// The meaning of a code that names a failed system call, with the system's
// reason when the last download on this thread failed on it (`download_code`
// is that download's code), else with `fallback` ("" for none).
std::string with_reason(const char *meaning, int download_code, const char *fallback)
{
    const std::string reason = system_reason(download_code);
    if (!reason.empty()) return std::string(meaning) + ": " + reason;
    if (fallback && *fallback) return with_hint(meaning, fallback);
    return meaning;
}

}  // namespace

std::string system_reason(int download_code)
{
    if (!system_call_code(download_code) || last_report().code != download_code) return std::string();
    int64_t error = 0;
    if (!UpdDlGetInfo(UPD_DL_INFO_ERRNO, &error) || error <= 0 || error > 4095) return std::string();
    return strerror(static_cast<int>(error));
}

std::string update_result_message(int code)
{
    switch (code) {
    // The tool reports code 1 from checks only; a run's is below.
    case UPD_NOTHING_TO_DO: return "already up to date (nothing to do)";
    // The tool gives every download a URL, a local file and valid tags.
    case UPD_FETCH_BAD_TAG: return "internal error: the library refused a download tag";
    case UPD_FETCH_NO_URL: return "internal error: no URL for a download";
    case UPD_FETCH_NO_LOCAL_FILE: return "internal error: no local file for a download";
    case UPD_UNUSED_3:
    case UPD_UNUSED_12: return "unexpected result " + std::to_string(code) + " from the library";
    case UPD_UNUSED_7:
    case UPD_UNUSED_18: return "unexpected download failure (" + std::to_string(code) + ")";
    case UPD_FETCH_BAD_URL: return with_hint(UpdStrError(code), "expected http[s]://host[:port]/path");
    case UPD_FETCH_CONNECT: return with_reason(UpdStrError(code), UPD_DL_CONNECT, "");
    case UPD_FETCH_SEND: return with_reason(UpdStrError(code), UPD_DL_SEND, "");
    case UPD_FETCH_RECEIVE:
        return with_reason(UpdStrError(code), UPD_DL_RECEIVE, "connection lost, or the header is too large");
    case UPD_FILE_OPEN: return with_reason(UpdStrError(code), UPD_DL_FILE_NOT_OPEN, "");
    case UPD_FETCH_WRITE: return with_reason(UpdStrError(code), UPD_DL_WRITE, "");
    default: break;
    }
    if (code < UPD_OK || code > UPD_FETCH_REDIRECT_REFUSED) return "unknown update result " + std::to_string(code);
    return UpdStrError(code);
}

std::string run_result_message(int code)
{
    // The tool adds no entries of its own, so a run's code 1 can only mean
    // that memory ran out.
    if (code == UPD_NOTHING_TO_DO) return "out of memory while building file names";
    return update_result_message(code);
}

namespace {

int64_t release_value(const VerLocation *location, int what)
{
    int64_t value = 0;
    if (!location || !UpdGetRelease(location, what, &value)) return 0;
    return value;
}

}  // namespace

std::string release_refusal(int code, const VerLocation *location)
{
    switch (code) {
    case UPD_RELEASE_MISSING: return "the server has no signed release";
    case UPD_RELEASE_BAD_SIGNATURE: return "bad signature";
    case UPD_RELEASE_UNTRUSTED_KEY: return "signed by a key that is not trusted";
    case UPD_RELEASE_EXPIRED: {
        const int64_t expires = release_value(location, UPD_INFO_SEEN_EXPIRES);
        return expires > 0 ? "expired since " + upd::format_utc_time(expires) : std::string("expired");
    }
    case UPD_RELEASE_OLDER: {
        const int64_t seen = release_value(location, UPD_INFO_SEEN_SERIAL);
        const int64_t accepted = release_value(location, UPD_INFO_SERIAL);
        if (seen >= accepted) return "older than the release last accepted";
        return "older serial " + std::to_string(seen) + " < " + std::to_string(accepted);
    }
    case UPD_RELEASE_MALFORMED: return "the release document cannot be read";
    case UPD_INDEX_MISMATCH: return "the index does not match the release";
    case UPD_RELEASE_NOT_LISTED: return "a file is not covered by the release";
    case UPD_PAYLOAD_MISMATCH: return "a payload does not match the release";
    case UPD_BAD_TRUSTED_KEY: return "a trusted key cannot be read";
    default: return std::string();
    }
}

std::string expiry_warning(const VerLocation *location, int64_t now)
{
    const int64_t expires = release_value(location, UPD_INFO_EXPIRES);
    const int64_t week = 7 * 24 * 3600;
    if (expires <= 0 || expires - now > week) return std::string();
    return "the release expires on " + upd::format_utc_time(expires) + "; the publisher must publish again";
}

std::string download_result_message(int code)
{
    switch (code) {
    case UPD_DL_BAD_TAG: return "internal error: the library refused a download tag";
    case UPD_DL_UNUSED_4:
    case UPD_DL_UNUSED_9:
    case UPD_DL_UNUSED_15:
    case UPD_DL_UNUSED_17:
    case UPD_DL_UNUSED_18:
    case UPD_DL_UNUSED_19:
    case UPD_DL_UNUSED_20: return "unexpected download failure (" + std::to_string(code) + ")";
    case UPD_DL_BAD_URL: return with_hint(UpdDlStrError(code), "expected http[s]://host[:port]/path");
    case UPD_DL_CONNECT:
    case UPD_DL_SEND:
    case UPD_DL_FILE_NOT_OPEN:
    case UPD_DL_WRITE: return with_reason(UpdDlStrError(code), code, "");
    case UPD_DL_RECEIVE: return with_reason(UpdDlStrError(code), code, "connection lost, or the header is too large");
    default: break;
    }
    // 22 to 31 are update codes only: no download answers them.
    if (code > UPD_DL_TOO_LARGE && code < UPD_DL_TLS_UNTRUSTED)
        return "unexpected download failure (" + std::to_string(code) + ")";
    if (code < UPD_DL_OK || code > UPD_DL_REDIRECT_REFUSED) return "unknown download result " + std::to_string(code);
    return UpdDlStrError(code);
}

namespace {

// The standard reason phrases of the statuses a server commonly answers
// (RFC 9110); the server's own words are never shown, they are its text.
const char *reason_phrase(int status)
{
    switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return nullptr;
    }
}

std::string status_text(int status)
{
    const char *phrase = reason_phrase(status);
    return std::to_string(status) + (phrase ? std::string(" ") + phrase : std::string());
}

// The host of a URL as its certificate must name it, read as the library
// reads it: without port or the brackets of an IPv6 address.  A URL that
// does not parse (it never reached a server) is shown whole.
std::string url_host(const std::string &url)
{
    upd::UrlParts parts;
    if (upd::parse_url(url.c_str(), &parts) != upd::DlCode::kOk) return url;
    return parts.address;
}

std::string report_detail(const UpdDlReport &report, const std::string &ca_path)
{
    const std::string url = visible(report.url);
    const std::string host = visible(url_host(report.url));
    switch (report.code) {
    case UPD_DL_STATUS:
    case UPD_DL_AUTH:
        if (report.status == 0) return std::string();
        if (report.status == 407 || report.from_proxy)
            return "proxy answered " + status_text(report.status) + (report.from_proxy ? " for CONNECT" : "");
        return "server answered " + status_text(report.status) + (url.empty() ? "" : " for " + url);
    case UPD_DL_TLS_UNTRUSTED: {
        const std::string words = "certificate for " + host + " not trusted";
        if (report.tls_verify == 0) return words;
        return words + ": " + X509_verify_cert_error_string(report.tls_verify);
    }
    case UPD_DL_TLS_NAME: return "certificate for " + host + " does not name it";
    case UPD_DL_TLS_HANDSHAKE: return "TLS handshake with " + host + " failed";
    case UPD_DL_TLS_CA:
        if (ca_path.empty()) return "the system's CA certificates cannot be used";
        return "the CA file or directory " + visible(ca_path) + " cannot be used";
    case UPD_DL_TOO_MANY_REDIRECTS: return "too many redirects (last: " + url + ")";
    case UPD_DL_REDIRECT_REFUSED: return "redirect refused (from " + url + ")";
    default: return std::string();
    }
}

}  // namespace

std::string download_failure_detail(int download_code, const std::string &ca_path)
{
    const UpdDlReport report = last_report();
    if (download_code == UPD_DL_OK || report.code != download_code) return std::string();
    return report_detail(report, ca_path);
}

std::string update_failure_detail(int update_code, const std::string &ca_path)
{
    const UpdDlReport report = last_report();
    if (report.code == UPD_DL_OK || transform_retcode(static_cast<uint32_t>(report.code)) != update_code)
        return std::string();
    return report_detail(report, ca_path);
}

}  // namespace updctl
