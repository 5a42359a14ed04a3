// The credentials and the proxy of an update session as the shared options
// give them: --user and its password sources, the proxy's password, the
// warnings for passwords on the command line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config_file.h"
#include "session_setup.h"

using namespace updctl;

namespace {

const char *const kVariables[] = {
    "UPDCTL_PASSWORD", "UPDCTL_PROXY_PASSWORD", "http_proxy", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"};

class SessionCredentials : public ::testing::Test {
protected:
    SessionCredentials()
    {
        char pattern[] = "/tmp/updctl-credentials-XXXXXX";
        const char *made = mkdtemp(pattern);
        if (!made) throw std::runtime_error("mkdtemp failed");
        m_dir = made;
        closed = write("closed.pw", "from-file\n", 0600);
        open = write("open.pw", "from-open-file\n", 0644);
        proxy_closed = write("proxy.pw", "proxy-from-file\n", 0640);
    }
    ~SessionCredentials() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear()
    {
        for (const char *name : kVariables) unsetenv(name);
    }

    std::string write(const std::string &name, const std::string &text, unsigned mode)
    {
        const std::string path = m_dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        chmod(path.c_str(), mode);
        return path;
    }

    // read_session_config over "--remote http://h/app/ --local DIR" and
    // `options`; "" or the error.
    std::string configure(std::vector<std::string> options, SessionConfig &config, const std::string &file = "")
    {
        std::vector<std::string> line{"updctl", "--remote", "http://h/app/", "--local", m_dir + "/local"};
        line.insert(line.end(), options.begin(), options.end());
        std::vector<char *> argv;
        for (std::string &arg : line) argv.push_back(&arg[0]);
        ParsedArgs args;
        std::string error;
        if (!parse_args(static_cast<int>(argv.size()), argv.data(), session_option_specs(), args, error))
            return "parse_args: " + error;
        if (!file.empty()) {
            std::vector<ConfigEntry> entries;
            if (!parse_config_text(file, entries, error) ||
                !apply_config_entries(entries, true, session_option_specs(), args, error))
                return error;
        }
        if (!read_session_config(args, config, error)) return error;
        return "";
    }

    std::string m_dir, closed, open, proxy_closed;
};

TEST_F(SessionCredentials, TheOriginsUserAndPassword)
{
    const struct {
        std::vector<std::string> options;
        const char *environment;  // UPDCTL_PASSWORD, or null
        std::string user, domain, password;
        bool warned;
    } cases[] = {
        {{}, nullptr, "", "", "", false},
        {{}, "ignored-without-user", "", "", "", false},
        {{"--user", "alice"}, nullptr, "alice", "", "", false},
        {{"--user", "alice", "--password", "pw"}, nullptr, "alice", "", "pw", true},
        {{"--user", "DOM\\alice", "--password-file", closed}, nullptr, "alice", "DOM", "from-file", false},
        {{"--user", "alice", "--domain", "DOM"}, "from-env", "alice", "DOM", "from-env", false},
        {{"--user", "alice", "--password", "pw"}, "from-env", "alice", "", "from-env", true},
        {{"--user", "alice", "--password-file", closed, "--password", "pw"},
         "from-env",
         "alice",
         "",
         "from-file",
         true},
    };
    for (const auto &c : cases) {
        clear();
        if (c.environment) setenv("UPDCTL_PASSWORD", c.environment, 1);
        SessionConfig config;
        SCOPED_TRACE(c.user + " " + c.password);
        ASSERT_EQ(configure(c.options, config), "");
        EXPECT_EQ(config.origin_user, c.user);
        EXPECT_EQ(config.origin_domain, c.domain);
        EXPECT_EQ(config.origin_password, c.password);
        EXPECT_EQ(config.warnings, c.warned ? std::vector<std::string>{kPasswordWarning} : std::vector<std::string>{});
        EXPECT_EQ(config.proxy, "");
    }
}

TEST_F(SessionCredentials, RefusedCredentials)
{
    const struct {
        std::vector<std::string> options;
        std::string error;
    } cases[] = {
        {{"--domain", "DOM"}, "--domain needs --user"},
        {{"--password", "pw"}, "--password needs --user"},
        {{"--password-file", closed}, "--password-file needs --user"},
        {{"--user", "DOM\\alice", "--domain", "OTHER"}, "--user DOMAIN\\USER and --domain both give a domain"},
        {{"--user", ""}, "--user needs a user name"},
        {{"--user", "DOM\\"}, "--user needs a user name"},
        {{"--user", "al:ice"}, "--user: a user name cannot hold ':'"},
        {{"--user", "alice", "--domain", ""}, "--domain needs a domain name"},
        {{"--user", "alice", "--password-file", open}, "--password-file: " + open + " can be read or written"},
        {{"--user", "alice", "--password-file", m_dir + "/none"}, "--password-file: cannot read " + m_dir + "/none"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        SessionConfig config;
        const std::string error = configure(c.options, config);
        EXPECT_EQ(error.compare(0, c.error.size(), c.error), 0) << error;
    }
}

TEST_F(SessionCredentials, TheProxyAndItsPassword)
{
    const struct {
        std::vector<std::string> options;
        const char *environment;  // UPDCTL_PROXY_PASSWORD, or null
        std::string file;         // configuration text
        std::string proxy;
        bool warned;
    } cases[] = {
        {{"--proxy", "http://127.0.0.1:3128"}, nullptr, "", "127.0.0.1:3128", false},
        {{"--proxy", "http://gate/"}, nullptr, "", "gate:3128", false},
        {{"--proxy", "http://u@gate:1", "--proxy-password-file", proxy_closed},
         "env",
         "",
         "u:proxy-from-file@gate:1",
         false},
        {{"--proxy", "http://u@gate:1"}, "from-env", "", "u:from-env@gate:1", false},
        {{"--proxy", "http://u@gate:1"}, nullptr, "", "u@gate:1", false},
        {{"--proxy", "http://u:url-pw@gate:1", "--proxy-password-file", proxy_closed},
         "env",
         "",
         "u:url-pw@gate:1",
         true},
        {{"--proxy", "D\\u:pw@gate"}, nullptr, "", "D\\u:pw@gate:3128", true},
        {{}, nullptr, "proxy = http://u:pw@gate:2\n", "u:pw@gate:2", false},
        {{"--proxy", "cli:1"}, nullptr, "proxy = http://u:pw@gate:2\n", "cli:1", false},
        {{"--noproxy", "h"}, nullptr, "proxy = gate\n", "", false},
    };
    for (const auto &c : cases) {
        clear();
        if (c.environment) setenv("UPDCTL_PROXY_PASSWORD", c.environment, 1);
        SessionConfig config;
        SCOPED_TRACE(c.proxy);
        ASSERT_EQ(configure(c.options, config, c.file), "");
        EXPECT_EQ(config.proxy, c.proxy);
        EXPECT_EQ(config.warnings,
                  c.warned ? std::vector<std::string>{kProxyPasswordWarning} : std::vector<std::string>{});
    }
    // The environment's proxy, with the password in its URL: no warning.
    clear();
    setenv("http_proxy", "http://u:pw@envgate:3", 1);
    SessionConfig config;
    ASSERT_EQ(configure({}, config), "");
    EXPECT_EQ(config.proxy, "u:pw@envgate:3");
    EXPECT_EQ(config.proxy_source, "http_proxy");
    EXPECT_TRUE(config.warnings.empty());

    const struct {
        std::vector<std::string> options;
        std::string error;
    } bad[] = {
        {{"--proxy", "https://gate:3128"}, "--proxy: an https:// proxy is not spoken"},
        {{"--proxy", "http://gate", "--proxy-password-file", proxy_closed},
         "--proxy-password-file needs a user in the proxy"},
        {{"--proxy", "http://u@gate", "--proxy-password-file", open}, "--proxy-password-file: " + open + " can be"},
        {{"--proxy", ""}, "--proxy: the proxy is empty"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.error);
        SessionConfig refused;
        const std::string error = configure(c.options, refused);
        EXPECT_EQ(error.compare(0, c.error.size(), c.error), 0) << error;
    }
}

TEST_F(SessionCredentials, TheSessionCarriesTheOriginsCredentials)
{
    SessionConfig config;
    ASSERT_EQ(configure({"--user", "DOM\\alice", "--password-file", closed}, config), "");
    Session session;
    std::string error;
    ASSERT_TRUE(session.open(config, nullptr, error)) << error;
    uint32_t user = 0, password = 0;
    EXPECT_EQ(UpdGet(session.get(), UPD_OPT_ORIGIN_USER, &user), 1);
    EXPECT_EQ(UpdGet(session.get(), UPD_OPT_ORIGIN_PASSWORD, &password), 1);

    SessionConfig anonymous;
    ASSERT_EQ(configure({}, anonymous), "");
    Session plain;
    ASSERT_TRUE(plain.open(anonymous, nullptr, error)) << error;
    EXPECT_EQ(UpdGet(plain.get(), UPD_OPT_ORIGIN_USER, &user), 0);
    EXPECT_EQ(UpdGet(plain.get(), UPD_OPT_ORIGIN_PASSWORD, &password), 0);
}

}  // namespace
