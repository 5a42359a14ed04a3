// Proxy settings: both written forms, no_proxy lists, and the choice
// between --proxy, --noproxy and the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <upd/update.h>

#include "proxy_setting.h"

using namespace updctl;

namespace {

// The session's four proxy fields after UpdParseProxyString.
std::string library_fields(const std::string &text)
{
    UpdSession *session = UpdInit();
    UpdSet(session, UPD_OPT_PROXY, text.c_str());
    const std::string fields = std::string(session->proxy_host) + "|" + session->proxy_user + "|" +
                               session->proxy_password + "|" + session->proxy_domain;
    UpdUninit(session);
    return fields;
}

TEST(ProxyParse, BothFormsGiveTheirParts)
{
    const struct {
        std::string text;
        std::string host_port;
        std::string user, password, domain;
        bool has_password;
        std::string library;
    } cases[] = {
        // The library's own form, as --proxy took it before.
        {"gate", "gate:3128", "", "", "", false, "gate:3128"},
        {"gate:81", "gate:81", "", "", "", false, "gate:81"},
        {"1.2.3.4:3128", "1.2.3.4:3128", "", "", "", false, "1.2.3.4:3128"},
        {"alice:pw@gate:8080", "gate:8080", "alice", "pw", "", true, "alice:pw@gate:8080"},
        {"dom\\alice:pw@gate", "gate:3128", "alice", "pw", "dom", true, "dom\\alice:pw@gate:3128"},
        {"alice@gate", "gate:3128", "alice", "", "", false, "alice@gate:3128"},
        {"alice:p@ss:w@rd@gate", "gate:3128", "alice", "p@ss:w@rd", "", true, "alice:p@ss:w@rd@gate:3128"},
        {"\\alice:p\\w@gate", "gate:3128", "alice", "p\\w", "", true, "\\alice:p\\w@gate:3128"},
        {"d\\alice:p\\w@gate", "gate:3128", "alice", "p\\w", "d", true, "d\\alice:p\\w@gate:3128"},
        {"[::1]", "[::1]:3128", "", "", "", false, "[::1]:3128"},
        {"dom\\alice:pw@[::1]:3129", "[::1]:3129", "alice", "pw", "dom", true, "dom\\alice:pw@[::1]:3129"},
        {"@gate", "gate:3128", "", "", "", false, "gate:3128"},
        // URLs as curl and apt write them.
        {"http://gate:3128", "gate:3128", "", "", "", false, "gate:3128"},
        {"HTTP://gate/", "gate:3128", "", "", "", false, "gate:3128"},
        {"http://proxy.example.org:8080/", "proxy.example.org:8080", "", "", "", false, "proxy.example.org:8080"},
        {"http://alice:p%40ss%3a%25@gate:8080/", "gate:8080", "alice", "p@ss:%", "", true, "alice:p@ss:%@gate:8080"},
        {"http://DOM%5Calice:pw@gate", "gate:3128", "alice", "pw", "DOM", true, "DOM\\alice:pw@gate:3128"},
        {"http://DOM\\alice:pw@gate", "gate:3128", "alice", "pw", "DOM", true, "DOM\\alice:pw@gate:3128"},
        {"http://[::1]:3128", "[::1]:3128", "", "", "", false, "[::1]:3128"},
        {"http://alice@[2001:db8::7]", "[2001:db8::7]:3128", "alice", "", "", false, "alice@[2001:db8::7]:3128"},
        {"http://%5Cus%5Cer:pw@gate", "gate:3128", "us\\er", "pw", "", true, "\\us\\er:pw@gate:3128"},
        {"http://alice:p%5Cw@gate", "gate:3128", "alice", "p\\w", "", true, "\\alice:p\\w@gate:3128"},
        {"http://alice:@gate", "gate:3128", "alice", "", "", true, "alice:@gate:3128"},
        {"http://gate:65535", "gate:65535", "", "", "", false, "gate:65535"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ProxySetting proxy;
        std::string error;
        ASSERT_TRUE(parse_proxy(c.text, proxy, error)) << error;
        EXPECT_EQ(proxy.host_port(), c.host_port);
        EXPECT_EQ(proxy.user, c.user);
        EXPECT_EQ(proxy.password, c.password);
        EXPECT_EQ(proxy.domain, c.domain);
        EXPECT_EQ(proxy.has_password, c.has_password);
        EXPECT_EQ(proxy.library_string(), c.library);
        // The library reads the string given to the session as the
        // setting says.
        EXPECT_EQ(library_fields(proxy.library_string()),
                  c.host_port + "|" + c.user + "|" + c.password + "|" + c.domain);
        // A string of the library's form reaches the session exactly as it
        // did when --proxy handed it over unchanged.
        if (c.text.find("://") == std::string::npos) {
            EXPECT_EQ(library_fields(proxy.library_string()), library_fields(c.text));
        }
    }
}

TEST(ProxyParse, BadTextsSayWhyAndNeverShowThePassword)
{
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "the proxy is empty"},
        {"https://u:SECRET@gate:3128", "an https:// proxy is not spoken"},
        {"socks5://u:SECRET@gate", "a proxy URL starts with http://, not socks5://"},
        {"http://u:SECRET@gate:0", "the proxy's port must be a number from 1 to 65535"},
        {"http://u:SECRET@gate:65536", "the proxy's port must be a number from 1 to 65535"},
        {"u:SECRET@gate:http", "the proxy's port must be a number from 1 to 65535"},
        {"u:SECRET@gate:", "the proxy's port must be a number from 1 to 65535"},
        {"http://u:SECRET@gate:3128/path", "a proxy URL has no path"},
        {"http://gate:3128?x=1", "a proxy URL has no path"},
        {"http://", "the proxy's host is missing"},
        {"u:SECRET@", "the proxy's host is missing"},
        {"http://u:SECRET@:3128", "the proxy's host is missing"},
        {"::1", "the proxy's host is missing"},
        {"http://u:SECRET@[::1", "lacks its closing ']'"},
        {"[zz]:3128", "is no IPv6 address"},
        {"[::1]x", "is followed by something other than :PORT"},
        {"ga*te", "the proxy's host name may hold letters"},
        {"u:SECRET@ga te", "the proxy holds a space or a control character"},
        {"http://al%zice:SECRET@gate", "the proxy's user name holds a broken %-escape"},
        {"http://alice:SECR%4@gate", "the proxy's password holds a broken %-escape"},
        {"http://a%3Ab:SECRET@gate", "the proxy's user name cannot hold ':' or '@'"},
        {"http://a%40b:SECRET@gate", "the proxy's user name cannot hold ':' or '@'"},
        {"http://u:SECR%00ET@gate", "holds a NUL byte"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ProxySetting proxy;
        std::string error;
        EXPECT_FALSE(parse_proxy(c.text, proxy, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_EQ(error.find("SECR"), std::string::npos) << error;
        EXPECT_EQ(proxy.host, "");
        EXPECT_EQ(proxy.password, "");
    }
}

TEST(NoProxy, ListsMatchNamesTheirSubdomainsAndAddresses)
{
    const struct {
        const char *list;
        const char *host;
        bool matches;
    } cases[] = {
        {"*", "anything.example", true},
        {"localhost,*", "x", true},
        {"example.org", "example.org", true},
        {"example.org", "www.example.org", true},
        {".example.org", "www.example.org", true},
        {".example.org", "example.org", true},
        {"example.org", "badexample.org", false},
        {"www.example.org", "example.org", false},
        {"EXAMPLE.org", "Www.Example.ORG", true},
        {"example.org.", "www.example.org.", true},
        {"a.test, b.test ,c.test", "b.test", true},
        {"a.test,,c.test", "b.test", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.10", false},
        {"::1", "[::1]", true},
        {"[::1]", "[::1]", true},
        {"", "example.org", false},
        {"example.org", "", false},
        {"*.example.org", "www.example.org", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.host);
        EXPECT_EQ(no_proxy_matches(c.list, c.host), c.matches);
    }
}

const char *const kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY",
                                       "HTTP_PROXY", "no_proxy",    "NO_PROXY"};

class ChooseProxy : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *name : kProxyVariables) unsetenv(name);
    }
    void TearDown() override { SetUp(); }
};

ParsedArgs args_of(const std::vector<std::pair<std::string, std::string>> &options)
{
    ParsedArgs args;
    for (const auto &option : options) args.add(option.first, option.second);
    return args;
}

TEST_F(ChooseProxy, TheCommandLineThenTheEnvironment)
{
    const struct {
        std::vector<std::pair<const char *, const char *>> environment;
        std::vector<std::pair<std::string, std::string>> options;
        const char *url;
        const char *source;  // "" for no proxy
        const char *library;
        bool password_warning;
    } cases[] = {
        {{}, {}, "http://h/app/", "", "", false},
        {{}, {{"proxy", "http://gate:8080"}}, "http://h/app/", "--proxy", "gate:8080", false},
        {{}, {{"proxy", "u:pw@gate"}}, "http://h/app/", "--proxy", "u:pw@gate:3128", true},
        {{{"http_proxy", "http://env:1"}}, {{"proxy", "cli:2"}}, "http://h/", "--proxy", "cli:2", false},
        {{{"http_proxy", "http://u:pw@env:1/"}}, {}, "http://h/", "http_proxy", "u:pw@env:1", false},
        {{{"http_proxy", "env:1"}}, {}, "http://h/", "http_proxy", "env:1", false},
        {{{"HTTP_PROXY", "http://env:1"}}, {}, "http://h/", "", "", false},
        {{{"http_proxy", "http://env:1"}}, {}, "https://h/", "", "", false},
        {{{"https_proxy", "http://tls:1"}, {"HTTPS_PROXY", "http://TLS:2"}},
         {},
         "https://h/",
         "https_proxy",
         "tls:1",
         false},
        {{{"HTTPS_PROXY", "http://TLS:2"}}, {}, "https://h/", "HTTPS_PROXY", "TLS:2", false},
        {{{"https_proxy", "http://tls:1"}}, {}, "http://h/", "", "", false},
        {{{"http_proxy", "http://env:1"}, {"no_proxy", "h"}}, {}, "http://h/", "", "", false},
        {{{"http_proxy", "http://env:1"}, {"NO_PROXY", ".h"}}, {}, "http://a.h/", "", "", false},
        {{{"http_proxy", "http://env:1"}, {"no_proxy", "other"}, {"NO_PROXY", "h"}},
         {},
         "http://h/",
         "http_proxy",
         "env:1",
         false},
        {{{"http_proxy", "http://env:1"}, {"no_proxy", "h"}},
         {{"noproxy", "other"}},
         "http://h/",
         "http_proxy",
         "env:1",
         false},
        {{{"http_proxy", "http://env:1"}}, {{"noproxy", "*"}}, "http://h/", "", "", false},
        {{}, {{"proxy", "gate"}, {"noproxy", "h"}}, "http://h/", "", "", false},
        {{}, {{"proxy", "gate"}, {"noproxy", "other"}}, "http://h/", "--proxy", "gate:3128", false},
        {{{"no_proxy", "h"}}, {{"proxy", "gate"}}, "http://h/", "--proxy", "gate:3128", false},
        {{{"http_proxy", "http://env:1"}, {"no_proxy", "127.0.0.1"}}, {}, "http://127.0.0.1:8080/", "", "", false},
        {{{"http_proxy", "http://env:1"}, {"no_proxy", "::1"}}, {}, "http://[::1]:8080/", "", "", false},
    };
    for (const auto &c : cases) {
        SetUp();
        for (const auto &variable : c.environment) setenv(variable.first, variable.second, 1);
        const ParsedArgs args = args_of(c.options);
        ProxyChoice choice;
        std::string error;
        SCOPED_TRACE(std::string(c.url) + " expecting " + c.source + " " + c.library);
        ASSERT_TRUE(choose_proxy(c.url, args, choice, error)) << error;
        EXPECT_EQ(choice.use, *c.source != '\0');
        EXPECT_EQ(choice.source, c.source);
        if (choice.use) {
            EXPECT_EQ(choice.proxy.library_string(), c.library);
        }
        EXPECT_EQ(choice.password_on_command_line, c.password_warning);
    }
}

TEST_F(ChooseProxy, ABadProxyIsBlamedOnItsSource)
{
    ProxyChoice choice;
    std::string error;
    EXPECT_FALSE(choose_proxy("http://h/", args_of({{"proxy", "https://gate:3128"}}), choice, error));
    EXPECT_EQ(error.compare(0, 9, "--proxy: "), 0) << error;
    EXPECT_NE(error.find(kProxySyntax), std::string::npos) << error;
    setenv("https_proxy", "http://gate:99999", 1);
    EXPECT_FALSE(choose_proxy("https://h/", ParsedArgs(), choice, error));
    EXPECT_EQ(error.compare(0, 30, "the environment's https_proxy:"), 0) << error;
    EXPECT_NE(error.find("port"), std::string::npos) << error;
}

}  // namespace
