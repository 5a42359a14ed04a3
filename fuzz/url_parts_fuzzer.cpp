// parse_url on arbitrary text: a URL that parses has a host, a port in
// range, a path that starts with '/', an authority made of them, and parses
// again to the same parts when it is written back from them.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "download/url_parts.h"

namespace {

void check(bool ok)
{
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096) return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    upd::UrlParts parts;
    if (upd::parse_url(text.c_str(), &parts) != upd::DlCode::kOk) return 0;
    check(!parts.host.empty() && !parts.address.empty());
    check(parts.port >= 1 && parts.port <= 65535);
    check(!parts.path.empty() && parts.path[0] == '/');
    check(parts.literal_v6 == (parts.host[0] == '['));
    check(!(parts.literal_v6 && parts.literal_v4));
    const std::string again = (parts.https ? "https://" : "http://") + parts.authority() + parts.path;
    upd::UrlParts reparsed;
    check(upd::parse_url(again.c_str(), &reparsed) == upd::DlCode::kOk);
    check(reparsed.https == parts.https && reparsed.host == parts.host && reparsed.port == parts.port &&
          reparsed.path == parts.path && reparsed.address == parts.address);
    return 0;
}
