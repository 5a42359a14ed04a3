// A Location from the peer resolved against the URL asked for: the answer
// is a refusal or a URL the client can ask for, within the bound, never from
// https to http, and one that, resolved against itself, then stays as it is.
//
// Input: the URL asked for, a NUL byte, then the Location (a URL that
// parse_url refuses is replaced by a fixed one).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "download/redirect.h"
#include "download/url_parts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192) return 0;
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t split = input.find('\0');
    std::string from = split == std::string::npos ? "" : input.substr(0, split);
    const std::string location = split == std::string::npos ? input : input.substr(split + 1);
    upd::UrlParts from_parts;
    if (upd::parse_url(from.c_str(), &from_parts) != upd::DlCode::kOk) {
        from = "https://origin.example:8443/a/b/c?q";
        upd::parse_url(from.c_str(), &from_parts);
    }

    std::string to;
    const upd::DlCode code = upd::resolve_redirect(from.c_str(), location.c_str(), &to);
    if (code != upd::DlCode::kOk) {
        if (code != upd::DlCode::kRedirectRefused || !to.empty()) abort();
        return 0;
    }
    if (to.empty() || to.size() > static_cast<size_t>(upd::kMaxRedirectUrl)) abort();
    if (to.compare(0, 7, "http://") != 0 && to.compare(0, 8, "https://") != 0) abort();
    upd::UrlParts to_parts;
    if (upd::parse_url(to.c_str(), &to_parts) != upd::DlCode::kOk) abort();
    if (from_parts.https && !to_parts.https) abort();
    if (to.find('#') != std::string::npos || to_parts.host.find('@') != std::string::npos) abort();
    // As a Location of its own it is followed too; a base path is taken as
    // it was asked for, dot segments and all, so only the second answer
    // must be fixed.
    std::string again, third;
    if (upd::resolve_redirect(to.c_str(), to.c_str(), &again) != upd::DlCode::kOk) abort();
    if (upd::resolve_redirect(again.c_str(), again.c_str(), &third) != upd::DlCode::kOk || third != again) abort();
    return 0;
}
