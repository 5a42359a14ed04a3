// The configuration file parser and the proxy parser on arbitrary text: a
// parsed file has well-formed keys on rising lines, its merge either works
// or names a line, and every proxy value that parses has a host and a port
// in range, and the library reads its string back as the same setting.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <upd/update.h>

#include "config_file.h"
#include "proxy_setting.h"

namespace {

void check(bool ok)
{
    if (!ok) abort();
}

void check_proxy(const std::string &text)
{
    updctl::ProxySetting proxy;
    std::string error;
    if (!updctl::parse_proxy(text, proxy, error)) {
        check(!error.empty() && proxy.host.empty());
        return;
    }
    check(!proxy.host.empty() && proxy.port >= 1 && proxy.port <= 65535);
    check(proxy.user.find(':') == std::string::npos && proxy.user.find('@') == std::string::npos);
    // What the session is given is read back by the library as the
    // setting says.
    UpdSession *session = UpdInit();
    if (!session) return;
    UpdSet(session, UPD_OPT_PROXY, proxy.library_string().c_str());
    check(session->proxy_host && proxy.host_port() == session->proxy_host);
    check(session->proxy_user && proxy.user == session->proxy_user);
    check(session->proxy_password && proxy.password == session->proxy_password);
    check(session->proxy_domain && proxy.domain == session->proxy_domain);
    UpdUninit(session);
    updctl::no_proxy_matches(text, proxy.host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > updctl::kMaxConfigBytes + 16) return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<updctl::ConfigEntry> entries;
    std::string error;
    if (!updctl::parse_config_text(text, entries, error)) {
        check(entries.empty() && !error.empty());
        return 0;
    }
    unsigned last = 0;
    for (const updctl::ConfigEntry &entry : entries) {
        check(entry.line > last);
        last = entry.line;
        check(!entry.key.empty() && entry.key[0] != '-');
        for (char c : entry.key) check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
        check(entry.value.size() <= updctl::kMaxConfigLine);
        if (!entry.value.empty()) check(entry.value.front() != ' ' && entry.value.back() != ' ');
        check_proxy(entry.value);
    }
    for (bool keeps_secret : {false, true}) {
        updctl::ParsedArgs args;
        if (!updctl::apply_config_entries(entries, keeps_secret, updctl::config_option_specs(), args, error))
            check(error.compare(0, 5, "line ") == 0);
    }
    return 0;
}
