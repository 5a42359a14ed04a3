// updctl update driven by a configuration file (--config, --instance), and
// the origin's credentials from a password file, the environment or the
// command line, against nginx with auth_basic started here.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/servers.h"
#include "tool_fixture.h"
#include "tree_helpers.h"

using tooltest::read_tree;
using tooltest::run_updctl;
using updtest::path_exists;
using updtest::write_file;

namespace {

const char kWarning[] =
    "updctl update: warning: a password on the command line can be read by other users (ps); use --password-file "
    "or UPDCTL_PASSWORD";

class ConfigTest : public tooltest::ToolTest {
protected:
    void SetUp() override
    {
        clear();
        write_file(src + "/a.txt", "configured\n");
        write_file(src + "/sub/b.bin", updtest::random_bytes(7000, 9));
        publish(src, "app");
    }
    void TearDown() override { clear(); }
    static void clear()
    {
        for (const char *name : {"UPDCTL_PASSWORD", "UPDCTL_CONFIG_DIR", "UPDCTL_STATE_DIR", "http_proxy",
                                 "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
            unsetenv(name);
    }

    std::string write_mode(const std::string &name, const std::string &text, unsigned mode)
    {
        const std::string path = dir.file(name);
        write_file(path, text);
        chmod(path.c_str(), mode);
        return path;
    }

    tooltest::ToolResult run(const std::vector<std::string> &args, const char *password_variable = nullptr)
    {
        std::system(("rm -rf '" + local + "'").c_str());
        if (password_variable) setenv("UPDCTL_PASSWORD", password_variable, 1);
        auto result = run_updctl(args);
        unsetenv("UPDCTL_PASSWORD");
        return result;
    }
};

TEST_F(ConfigTest, AFileHoldsTheOptionsAndTheCommandLineWins)
{
    updtest::Nginx nginx(www);
    const std::string file = write_mode("app.conf",
                                        "# the tree and where it goes\n"
                                        "remote = " +
                                            nginx.url("/app/") +
                                            "\n"
                                            "local = " +
                                            local +
                                            "\n"
                                            "\n"
                                            "no-redirects = yes\n"
                                            "interval = 60\n",  // loop's: skipped by update
                                        0644);
    const auto r = run({"update", "--config", file});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(read_tree(local), read_tree(src));

    const std::string other = dir.file("other");
    const auto moved = run({"update", "--config", file, "--local", other});
    ASSERT_EQ(moved.status, 0) << moved.describe();
    EXPECT_EQ(read_tree(other), read_tree(src));
    EXPECT_FALSE(path_exists(local));
}

TEST_F(ConfigTest, AnInstanceIsAFileInTheConfigurationDirectory)
{
    updtest::Nginx nginx(www);
    const std::string etc = dir.file("etc");
    write_file(etc + "/app.conf", "remote = " + nginx.url("/app/") + "\nlocal = " + local + "\n");
    setenv("UPDCTL_CONFIG_DIR", etc.c_str(), 1);
    const auto r = run({"update", "--instance", "app"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(read_tree(local), read_tree(src));

    const auto missing = run({"update", "--instance", "other"});
    EXPECT_EQ(missing.status, 64) << missing.describe();
    EXPECT_NE(missing.err.find("updctl update: cannot read " + etc + "/other.conf: No such file or directory"),
              std::string::npos)
        << missing.err;
}

TEST_F(ConfigTest, BadFilesAreUsageErrorsNamingTheFileAndLine)
{
    const std::string secret = write_mode("pw", "s3cret\n", 0600);
    const struct {
        const char *name;
        std::string text;
        unsigned mode;
        std::string error;
    } cases[] = {
        {"unknown.conf", "local = /l\nlokal = /m\n", 0644, "unknown.conf: line 2: unknown key 'lokal'"},
        {"password.conf", "user = alice\npassword = s3cret\n", 0600,
         "password.conf: line 2: a password is not kept in a configuration file: use password-file"},
        {"open-proxy.conf", "proxy = http://alice:s3cret@127.0.0.1:3128\n", 0644,
         "open-proxy.conf: line 1: the proxy holds a password, so the file must not be readable by others"},
        {"syntax.conf", "# fine\nremote http://x/\n", 0644, "syntax.conf: line 2: expected KEY = VALUE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = write_mode(c.name, c.text, c.mode);
        const auto r = run({"update", "--config", file});
        EXPECT_EQ(r.status, 64) << r.describe();
        EXPECT_NE(r.err.find("updctl update: " + dir.file(c.error)), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    }
}

TEST_F(ConfigTest, TheOriginsPasswordFromItsSources)
{
    write_file(dir.file("htpasswd"), "alice:" + updtest::apr1_hash("s3cret") + "\n");
    updtest::Nginx nginx(www, "    location /app/ { auth_basic \"updates\"; auth_basic_user_file " +
                                  dir.file("htpasswd") + "; }\n");
    const std::string remote = nginx.url("/app/");
    const std::string closed = write_mode("closed.pw", "s3cret\n", 0600);
    const std::string group = write_mode("group.pw", "s3cret\n", 0640);
    const std::string open = write_mode("open.pw", "s3cret\n", 0644);
    const std::string config = write_mode(
        "auth.conf", "remote = " + remote + "\nlocal = " + local + "\nuser = alice\npassword-file = " + closed + "\n",
        0644);
    const std::vector<std::string> base{"update", "--remote", remote, "--local", local, "--retry", "0"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    const struct {
        const char *name;
        std::vector<std::string> args;
        const char *variable;  // UPDCTL_PASSWORD
        int status;
        std::string error;  // on stderr; "" for none at all
    } cases[] = {
        {"configuration file", {"update", "--config", config}, nullptr, 0, ""},
        {"password file 0640", with({"--user", "alice", "--password-file", group}), nullptr, 0, ""},
        {"UPDCTL_PASSWORD", with({"--user", "alice"}), "s3cret", 0, ""},
        {"UPDCTL_PASSWORD over --password", with({"--user", "alice", "--password", "wrong"}), "s3cret", 0, kWarning},
        {"--password", with({"--user", "alice", "--password", "s3cret"}), nullptr, 0, kWarning},
        {"password file 0644", with({"--user", "alice", "--password-file", open}), nullptr, 64,
         "updctl update: --password-file: " + open + " can be read or written by other users (mode 0644)"},
        {"wrong password", with({"--user", "alice"}), "wrong", 2, "authentication failed"},
        {"no credentials", with({}), nullptr, 2, "authentication failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run(c.args, c.variable);
        ASSERT_EQ(r.status, c.status) << r.describe();
        if (c.status == 0) {
            EXPECT_EQ(read_tree(local), read_tree(src));
        }
        if (c.error.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    }
}

}  // namespace
