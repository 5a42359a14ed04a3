// Which addresses a transfer connects to: the resolver's answers for a name
// come from a hosts file the test writes (through the library's internal
// look-up seam), the host-name cache answers only what a case gives it, and
// real nginx and squid listen on 127.0.0.1 and [::1].
#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "download/host_cache_seams.h"
#include "download/resolve.h"
#include "download/socket_wait.h"
#include "support/servers.h"
#include "upd/download.h"

using updtest::Nginx;
using updtest::NginxOptions;
using updtest::Squid;
using updtest::TempDir;

namespace {

std::mutex seam_mutex;
std::string hosts_path;                           // "address name..." lines, as in /etc/hosts
std::map<std::string, std::string> cache_answer;  // name -> the IPv4 address the cache's resolver gives
std::map<std::string, int> lookups;               // name -> calls of the look-up seam

// The look-up seam: every address the hosts file gives the name, in order.
std::vector<struct sockaddr_storage> lookup_from_file(const char *name)
{
    std::lock_guard<std::mutex> lock(seam_mutex);
    ++lookups[name];
    std::vector<struct sockaddr_storage> found;
    std::istringstream lines(updtest::read_or_empty(hosts_path));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string address, word;
        words >> address;
        bool named = false;
        while (words >> word) named = named || word == name;
        if (!named) continue;
        struct sockaddr_storage a;
        memset(&a, 0, sizeof(a));
        auto *v4 = reinterpret_cast<struct sockaddr_in *>(&a);
        auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&a);
        if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1)
            v4->sin_family = AF_INET;
        else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1)
            v6->sin6_family = AF_INET6;
        else
            continue;
        found.push_back(a);
    }
    return found;
}

// The cache's resolver seam: one IPv4 address for the names a case gives, none otherwise.
struct hostent *cache_resolver(const char *name)
{
    static struct in_addr address;
    static char *list[2];
    static struct hostent entry;
    std::lock_guard<std::mutex> lock(seam_mutex);
    auto it = cache_answer.find(name);
    if (it == cache_answer.end() || inet_pton(AF_INET, it->second.c_str(), &address) != 1) {
        h_errno = HOST_NOT_FOUND;
        return nullptr;
    }
    list[0] = reinterpret_cast<char *>(&address);
    list[1] = nullptr;
    entry.h_name = const_cast<char *>(name);
    entry.h_aliases = &list[1];
    entry.h_addrtype = AF_INET;
    entry.h_length = sizeof(address);
    entry.h_addr_list = list;
    return &entry;
}

class Addresses : public ::testing::Test {
protected:
    void SetUp() override
    {
        updtest::write_file(www.file("x.bin"), body);
        NginxOptions options;
        options.ipv6 = true;
        nginx.reset(new Nginx(www.path(), "", "", options));
        hosts_path = dir.file("hosts");
        saved_lookup = upd::address_lookup;
        saved_resolver = upd::host_cache_resolver;
        upd::address_lookup = lookup_from_file;
        upd::host_cache_resolver = cache_resolver;
    }
    void TearDown() override
    {
        upd::address_lookup = saved_lookup;
        upd::host_cache_resolver = saved_resolver;
    }

    // A name of its own for each case: the host-name cache keeps answers for an hour.
    static std::string fresh_name(const std::string &stem)
    {
        static int serial = 0;
        return stem + "-" + std::to_string(++serial) + ".test";
    }

    int fetch(const std::string &url, const std::string &proxy = "")
    {
        const std::string target = dir.file("out");
        unlink(target.c_str());
        return proxy.empty() ? httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, target.c_str(), UPD_TAG_END)
                             : httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, target.c_str(), UPD_TAG_PROXY,
                                           proxy.c_str(), UPD_TAG_END);
    }

    std::string fetched() const { return updtest::read_or_empty(dir.file("out")); }

    TempDir www;
    TempDir dir;
    const std::string body = updtest::random_bytes(70000, 61);
    std::unique_ptr<Nginx> nginx;
    upd::AddressLookup saved_lookup = nullptr;
    upd::HostCacheResolver saved_resolver = nullptr;
};

struct Case {
    const char *what;
    const char *cache;                   // the cache's IPv4 answer, or null for none
    std::vector<std::string> addresses;  // the resolver's answers, in order
    int want;
    int want_lookups;  // calls of the look-up seam
};

// Addresses on the loopback network where nothing listens: connecting there is refused at once.
std::vector<std::string> refusing(int count)
{
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i) list.push_back("127.0.0." + std::to_string(2 + i));
    return list;
}

std::vector<std::string> plus(std::vector<std::string> list, const std::string &last)
{
    list.push_back(last);
    return list;
}

TEST_F(Addresses, EachAddressOfANameIsTriedInOrderUntilOneConnects)
{
    const Case cases[] = {
        // The cache's answer connects: nothing else is asked for, as always.
        {"cache connects", "127.0.0.1", {"::1"}, UPD_DL_OK, 0},
        {"only IPv6", nullptr, {"::1"}, UPD_DL_OK, 1},
        {"first refuses, second connects", nullptr, {"127.0.0.2", "127.0.0.1"}, UPD_DL_OK, 1},
        {"first refuses, IPv6 connects", nullptr, {"127.0.0.2", "::1"}, UPD_DL_OK, 1},
        {"cache refuses, resolver's next connects", "127.0.0.2", {"127.0.0.2", "::1"}, UPD_DL_OK, 1},
        {"unknown name", nullptr, {}, UPD_DL_RESOLVE, 1},
        {"every address refuses", nullptr, {"127.0.0.2", "127.0.0.3"}, UPD_DL_CONNECT, 1},
        {"cache refuses, resolver has nothing else", "127.0.0.2", {"127.0.0.2"}, UPD_DL_CONNECT, 1},
        {"sixteenth address connects", nullptr, plus(refusing(15), "127.0.0.1"), UPD_DL_OK, 1},
        {"seventeenth address is never tried", nullptr, plus(refusing(16), "127.0.0.1"), UPD_DL_CONNECT, 1},
        {"the cache's address counts among the sixteen", "127.0.0.50", plus(refusing(15), "127.0.0.1"), UPD_DL_CONNECT,
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = fresh_name("peer");
        std::string hosts;
        for (const std::string &a : c.addresses) hosts += a + " other.test " + name + "\n";
        updtest::write_file(hosts_path, hosts);
        {
            std::lock_guard<std::mutex> lock(seam_mutex);
            if (c.cache != nullptr) cache_answer[name] = c.cache;
        }
        EXPECT_EQ(fetch(nginx->url_for(name, "/x.bin")), c.want);
        if (c.want == UPD_DL_OK) {
            EXPECT_EQ(updtest::md5_hex(fetched()), updtest::md5_hex(body));
        }
        std::lock_guard<std::mutex> lock(seam_mutex);
        EXPECT_EQ(lookups[name], c.want_lookups);
    }
}

TEST_F(Addresses, TheHostLineNamesTheServerAsWrittenWhateverAddressAnswered)
{
    const std::string name = fresh_name("host-line");
    updtest::write_file(hosts_path, "127.0.0.2 " + name + "\n::1 " + name + "\n");
    TempDir logs;
    Nginx logging(www.path(), "    access_log " + logs.file("hosts.log") + " hosts;\n",
                  "  log_format hosts \"$server_addr $http_host $request_uri\";\n", NginxOptions{"", "", "", true});
    ASSERT_EQ(fetch(logging.url_for(name, "/x.bin")), UPD_DL_OK);
    EXPECT_EQ(updtest::md5_hex(fetched()), updtest::md5_hex(body));
    const std::string line = "::1 " + name + ":" + std::to_string(logging.port()) + " /x.bin\n";
    EXPECT_EQ(updtest::wait_for_text(logs.file("hosts.log"), line, 5000), line);
}

TEST_F(Addresses, AProxyNameIsTriedAtEachOfItsAddresses)
{
    Squid squid(updtest::ProxyAuth::None, "", "", true);
    // No system resolver knows the name: the look-up seam gives the proxy's addresses.
    const std::string name = fresh_name("proxy6");
    updtest::write_file(hosts_path, "127.0.0.2 " + name + "\n::1 " + name + "\n");
    ASSERT_EQ(fetch(nginx->url("/x.bin"), name + ":" + std::to_string(squid.port())), UPD_DL_OK);
    EXPECT_EQ(updtest::md5_hex(fetched()), updtest::md5_hex(body));
    EXPECT_NE(squid.wait_access_log("/x.bin").find("::1 "), std::string::npos) << squid.access_log();
    std::lock_guard<std::mutex> lock(seam_mutex);
    EXPECT_EQ(lookups[name], 1);
}

// A socket on [::1] that takes no more connections: its queue (of one) is
// full, so a connection to it stays under way without an answer.
class SilentAddress {
public:
    explicit SilentAddress(int port)
    {
        struct sockaddr_in6 address;
        memset(&address, 0, sizeof(address));
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        address.sin6_addr = in6addr_loopback;
        listener_ = socket(AF_INET6, SOCK_STREAM, 0);
        filler_ = socket(AF_INET6, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        if (listener_ < 0 || filler_ < 0 ||
            bind(listener_, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0 ||
            listen(listener_, 0) != 0 ||
            connect(filler_, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0)
            throw std::runtime_error(std::string("no silent socket on [::1]: ") + strerror(errno));
    }
    ~SilentAddress()
    {
        close(filler_);
        close(listener_);
    }

private:
    int listener_ = -1;
    int filler_ = -1;
};

struct Progress {
    int calls = 0;
    int cancel_at_call = 0;  // 0: never
    static int callback(void *context, int, int, float, int *cancel)
    {
        Progress *self = static_cast<Progress *>(context);
        if (++self->calls == self->cancel_at_call) *cancel = 1;
        return 0;
    }
};

TEST_F(Addresses, AnAddressThatNeverAnswersIsGivenUpAfterTheIdleLimitOrACancel)
{
    // nginx on 127.0.0.1 only; the same port on [::1] never answers.
    Nginx server(www.path());
    SilentAddress silent(server.port());
    upd::set_idle_limit_ms(upd::kWaitStepMs);
    struct Row {
        const char *what;
        int cancel_at_call;
        int want;
    };
    // The first progress call comes before connecting, the second after the first wait.
    const Row rows[] = {{"idle limit, then the next address", 0, UPD_DL_OK},
                        {"cancelled while the first address is silent", 2, UPD_DL_CANCELLED}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = fresh_name("silent");
        updtest::write_file(hosts_path, "::1 " + name + "\n127.0.0.1 " + name + "\n");
        Progress progress;
        progress.cancel_at_call = row.cancel_at_call;
        const std::string url = server.url_for(name, "/x.bin");
        const std::string target = dir.file("out");
        unlink(target.c_str());
        EXPECT_EQ(httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, target.c_str(), UPD_TAG_CALLBACK,
                              &Progress::callback, UPD_TAG_CONTEXT, &progress, UPD_TAG_END),
                  row.want);
        EXPECT_GE(progress.calls, 2);
        if (row.want == UPD_DL_OK) {
            EXPECT_EQ(updtest::md5_hex(fetched()), updtest::md5_hex(body));
        }
    }
    upd::set_idle_limit_ms(0);
    // Only the transfer that was not cancelled reached the server.
    const std::string log = server.wait_access_log("/x.bin");
    ASSERT_NE(log.find("/x.bin"), std::string::npos) << log;
    EXPECT_EQ(log.find("/x.bin"), log.rfind("/x.bin")) << log;
}

struct ProxyCase {
    const char *proxy;
    const char *host;
    int port;
};

TEST(ProxySetting, ABracketedAddressKeepsItsBracketsAndTakesThePortAfterThem)
{
    const ProxyCase cases[] = {
        {"[::1]:3128", "[::1]", 3128},
        {"[::1]", "[::1]", 2121},
        {"[2001:db8::1]:8080", "[2001:db8::1]", 8080},
        {"[::1]:", "[::1]", 0},
        // Text after the bracket that is no port: the whole text is the host, never resolved.
        {"[::1]x:81", "[::1]x:81", 2121},
        {"gate:81", "gate", 81},
        {"gate", "gate", 2121},
        {"127.0.0.1:3128", "127.0.0.1", 3128},
    };
    TempDir dir;
    for (const ProxyCase &c : cases) {
        SCOPED_TRACE(c.proxy);
        CDownloadManager manager("http://h/x", dir.file("out").c_str(), c.proxy, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, 0);
        EXPECT_EQ(manager.m_bUseProxy, 1);
        EXPECT_STREQ(manager.m_sProxyHost, c.host);
        EXPECT_EQ(manager.m_nProxyPort, c.port);
    }
}

TEST(ProxySetting, AddressTextsThatAreNoAddressAreNotResolved)
{
    TempDir dir;
    const char *proxies[] = {"[::1]x:81", "[::g]:3128", "[127.0.0.1]:3128", "[fe80::1%lo]:3128", "[]:3128"};
    for (const char *proxy : proxies) {
        SCOPED_TRACE(proxy);
        EXPECT_EQ(httpgetfile(UPD_TAG_URL, "http://127.0.0.1:9/x", UPD_TAG_LOCAL, dir.file("out").c_str(),
                              UPD_TAG_PROXY, proxy, UPD_TAG_END),
                  UPD_DL_RESOLVE);
    }
}

}  // namespace
