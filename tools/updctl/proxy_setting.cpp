// The proxy of a transfer.
#include "proxy_setting.h"

namespace updctl {

const char kProxySyntax[] = "http://[user[:password]@]host[:port] or [domain\\user[:password]@]host[:port]";

std::string ProxySetting::host_port() const
{
    return host + ":" + std::to_string(port);
}

std::string ProxySetting::library_string() const
{
    return host_port();
}

bool parse_proxy(const std::string &text, ProxySetting &proxy, std::string &)
{
    proxy = ProxySetting();
    proxy.host = text;
    return true;
}

bool no_proxy_matches(const std::string &, const std::string &)
{
    return false;
}

bool choose_proxy(const std::string &, const ParsedArgs &args, ProxyChoice &choice, std::string &error)
{
    choice = ProxyChoice();
    if (!args.has("proxy")) return true;
    choice.use = true;
    choice.source = "--proxy";
    return parse_proxy(args.value("proxy"), choice.proxy, error);
}

}  // namespace updctl
