// updctl get run unattended: the mode of the file it creates, proxies from
// the command line and the environment, passwords kept off the command
// line, origin credentials behind a proxy, retries, --json, and lines that
// report only the file itself (never a challenge's body).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "support/servers.h"
#include "tool_fixture.h"
#include "tree_helpers.h"

using tooltest::run_updctl;
using updtest::path_exists;
using updtest::read_file;
using updtest::write_file;

namespace {

// Sets (or with null unsets) an environment variable for the life of the
// object; the tool inherits it.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : m_name(name)
    {
        const char *old = std::getenv(name);
        m_had = old != nullptr;
        if (old) m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_had)
            setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name;
    std::string m_old;
    bool m_had = false;
};

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : m_old(umask(mask)) {}
    ~ScopedUmask() { umask(m_old); }

private:
    mode_t m_old;
};

// Every proxy variable of the environment the suite runs in is cleared, so
// that only what a test sets counts.
class NoProxyEnvironment {
    ScopedEnv a{"http_proxy", nullptr}, b{"https_proxy", nullptr}, c{"HTTPS_PROXY", nullptr}, d{"no_proxy", nullptr},
        e{"NO_PROXY", nullptr}, f{"UPDCTL_PASSWORD", nullptr}, g{"UPDCTL_PROXY_PASSWORD", nullptr};
};

mode_t mode_of(const std::string &path)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return 07777;
    return info.st_mode & 07777;
}

// Runs python3 with `script` on `input` (given as the file in sys.argv[1]);
// answers what it printed, errors included, and its exit status.
std::string run_python(const std::string &script, const std::string &input, int *status)
{
    updtest::TempDir tmp;
    write_file(tmp.file("in"), input);
    write_file(tmp.file("check.py"), script);
    const std::string command =
        "python3 " + tmp.file("check.py") + " " + tmp.file("in") + " > " + tmp.file("out") + " 2>&1";
    *status = std::system(command.c_str());
    return updtest::read_or_empty(tmp.file("out"));
}

// The lines of `text` holding `needle`.
int lines_with(const std::string &text, const std::string &needle)
{
    return tooltest::count_lines_with(text, needle);
}

class GetOpsTest : public tooltest::ToolTest {
protected:
    NoProxyEnvironment clean_environment;
    std::string target = dir.file("down/file.bin");
    // 300 KiB exactly, shown as "300.0 KiB".
    std::string content = updtest::random_bytes(300 * 1024, 21);

    void SetUp() override
    {
        write_file(www + "/files/file.bin", content);
        write_file(www + "/private/file.bin", content);
        write_file(dir.file("htpasswd"), "bob:" + updtest::apr1_hash("origin-pw") + "\n");
        tooltest::make_parent_directories(target);
    }

    // nginx asking for Basic credentials under /private/.
    std::string auth_directives() const
    {
        return "location /private/ { auth_basic \"origin\"; auth_basic_user_file " + dir.file("htpasswd") + "; }";
    }

    std::string secret_file(const std::string &name, const std::string &password, mode_t mode)
    {
        const std::string path = dir.file(name);
        write_file(path, password + "\n");
        chmod(path.c_str(), mode);
        return path;
    }
};

TEST_F(GetOpsTest, FileGetsTheModeTheUmaskGives)
{
    updtest::Nginx nginx(www);
    const struct {
        mode_t mask;
        bool resumed;
        mode_t part_mode;  // of a FILE.part left from before
        mode_t expected;
    } cases[] = {
        {022, false, 0, 0644},   {077, false, 0, 0600},   {002, false, 0, 0664},
        {022, true, 0600, 0644}, {077, true, 0666, 0600}, {027, true, 0777, 0640},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("umask 0" + std::to_string(c.mask) + (c.resumed ? ", resumed" : ""));
        unlink(target.c_str());
        if (c.resumed) {
            write_file(target + ".part", content.substr(0, 1000));
            chmod((target + ".part").c_str(), c.part_mode);
        }
        ScopedUmask mask(c.mask);
        std::vector<std::string> args = {"get", nginx.url("/files/file.bin"), target};
        if (c.resumed) args.push_back("--resume");
        const auto r = run_updctl(args);
        ASSERT_EQ(r.status, 0) << r.describe();
        EXPECT_EQ(read_file(target), content);
        char shown[16];
        std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(mode_of(target)));
        char wanted[16];
        std::snprintf(wanted, sizeof wanted, "%04o", static_cast<unsigned>(c.expected));
        EXPECT_STREQ(shown, wanted);
    }
    EXPECT_EQ(tooltest::count_lines_with(nginx.access_log(), "\" 206 "), 3) << nginx.access_log();
}

// A request the library sends again after a challenge (here Basic asked
// for after the NTLM attempt that a domain starts) reports the file once,
// with its own size, and a refused one reports no file at all.
TEST_F(GetOpsTest, ChallengeBodyIsNeverReportedAsTheFile)
{
    updtest::Nginx nginx(www, auth_directives());
    const std::string url = nginx.url("/private/file.bin");
    const std::string fetched = "fetched " + target + " (300.0 KiB in ";
    const std::string right = secret_file("right.pw", "origin-pw", 0600);
    const std::string wrong = secret_file("wrong.pw", "wrong", 0600);
    const struct {
        const char *label;
        std::vector<std::string> credentials;
        int status;
    } cases[] = {
        {"right password, challenge first", {"--user", "bob", "--domain", "D", "--password-file", right}, 0},
        {"right password, sent at once", {"--user", "bob", "--password-file", right}, 0},
        {"wrong password, challenge first", {"--user", "bob", "--domain", "D", "--password-file", wrong}, 2},
        {"wrong password, sent at once", {"--user", "bob", "--password-file", wrong}, 2},
        {"no credentials", {}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        unlink(target.c_str());
        std::vector<std::string> args = {"get", url, target};
        args.insert(args.end(), c.credentials.begin(), c.credentials.end());
        const auto plain = run_updctl(args);
        ASSERT_EQ(plain.status, c.status) << plain.describe();
        EXPECT_EQ(lines_with(plain.out, "fetched "), c.status == 0 ? 1 : 0) << plain.out;
        EXPECT_EQ(lines_with(plain.out, "stopped "), 0) << plain.out;
        if (c.status == 0) {
            EXPECT_EQ(lines_with(plain.out, fetched), 1) << plain.out;
            EXPECT_EQ(read_file(target), content);
        } else {
            EXPECT_NE(plain.err.find("authentication failed (download result 13)"), std::string::npos) << plain.err;
            EXPECT_NE(plain.err.find("server answered 401 Unauthorized for " + url), std::string::npos) << plain.err;
            EXPECT_FALSE(path_exists(target));
        }

        // On a terminal the first line that ends is the file's final bar.
        unlink(target.c_str());
        const auto bar = tooltest::run_updctl_on_terminal(args, 120);
        ASSERT_EQ(bar.status, c.status) << bar.describe();
        // (The terminal ends lines with "\r\n".)
        std::string first_line = bar.out.substr(0, bar.out.find('\n'));
        if (!first_line.empty() && first_line.back() == '\r') first_line.pop_back();
        const std::string last_state = first_line.substr(first_line.rfind('\r') + 1);
        if (c.status == 0) {
            EXPECT_NE(last_state.find("100%"), std::string::npos) << bar.out;
            EXPECT_NE(last_state.find("300.0 KiB / 300.0 KiB"), std::string::npos) << bar.out;
        } else {
            EXPECT_EQ(last_state.find("100%"), std::string::npos) << bar.out;
        }
    }
}

// Failure lines name the local file and give the system's reason.
TEST_F(GetOpsTest, LocalFailuresNameTheFileAndTheReason)
{
    updtest::Nginx nginx(www);
    const std::string url = nginx.url("/files/file.bin");
    const std::string nowhere = dir.file("missing/dir/file.bin");
    const auto open = run_updctl({"get", url, nowhere});
    EXPECT_EQ(open.status, 2) << open.describe();
    EXPECT_NE(open.err.find("updctl get: " + nowhere +
                            ".part: the local file cannot be opened for writing: No such file or directory "
                            "(download result 11)"),
              std::string::npos)
        << open.err;

    const auto full = tooltest::run_updctl_with_file_limit({"get", url, target}, 100 * 1024);
    EXPECT_EQ(full.status, 2) << full.describe();
    EXPECT_NE(full.err.find("updctl get: " + target +
                            ".part: writing the local file failed: File too large (download result 12)"),
              std::string::npos)
        << full.err;
    EXPECT_EQ(full.err.find("disk full?"), std::string::npos) << full.err;
    EXPECT_FALSE(path_exists(target));
}

// --proxy as curl writes it and as the library does, the environment's
// http_proxy, and --noproxy / no_proxy that bypass it.
TEST_F(GetOpsTest, ProxyFromTheOptionOrTheEnvironment)
{
    updtest::Nginx nginx(www);
    updtest::Squid squid;
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(squid.port());
    const struct {
        const char *label;
        std::vector<std::string> options;
        const char *http_proxy;
        const char *no_proxy;
        bool through_squid;
    } cases[] = {
        {"--proxy URL", {"--proxy", proxy_url}, nullptr, nullptr, true},
        {"--proxy URL with a slash", {"--proxy", proxy_url + "/"}, nullptr, nullptr, true},
        {"--proxy host:port", {"--proxy", squid.address()}, nullptr, nullptr, true},
        {"http_proxy", {}, proxy_url.c_str(), nullptr, true},
        {"--noproxy '*' over http_proxy", {"--noproxy", "*"}, proxy_url.c_str(), nullptr, false},
        {"--noproxy '*' over --proxy", {"--proxy", proxy_url, "--noproxy", "*"}, nullptr, nullptr, false},
        {"no_proxy naming the host", {}, proxy_url.c_str(), "example.com,127.0.0.1", false},
        {"no_proxy naming another host", {}, proxy_url.c_str(), "example.com", true},
    };
    int index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ++index;
        // A path of its own (squid logs no query).
        const std::string path = "/files/case" + std::to_string(index) + ".bin";
        write_file(www + path, content);
        ScopedEnv http_proxy("http_proxy", c.http_proxy);
        ScopedEnv no_proxy("no_proxy", c.no_proxy);
        unlink(target.c_str());
        std::vector<std::string> args = {"get", nginx.url(path), target, "--retry", "0"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = run_updctl(args);
        ASSERT_EQ(r.status, 0) << r.describe();
        EXPECT_EQ(read_file(target), content);
        const std::string served = nginx.wait_access_log(path);
        ASSERT_NE(served.find(path), std::string::npos) << served;
        if (c.through_squid) {
            const std::string log = squid.wait_access_log(path);
            EXPECT_NE(log.find(nginx.url(path)), std::string::npos) << log;
        } else {
            EXPECT_EQ(squid.access_log().find(path), std::string::npos) << squid.access_log();
        }
    }

    // A proxy URL the tool does not speak is a usage error that says so.
    ScopedEnv https_env("http_proxy", nullptr);
    const auto refused = run_updctl({"get", nginx.url("/files/file.bin"), target, "--proxy", "https://127.0.0.1:1"});
    EXPECT_EQ(refused.status, 64) << refused.describe();
    EXPECT_NE(refused.err.find("--proxy"), std::string::npos) << refused.err;
}

// The server's password from a file others cannot read or from the
// environment; on the command line it works with a warning.
TEST_F(GetOpsTest, PasswordSourcesForTheServer)
{
    updtest::Nginx nginx(www, auth_directives());
    const std::string url = nginx.url("/private/file.bin");
    const std::string good_file = secret_file("good.pw", "origin-pw", 0600);
    const std::string open_file = secret_file("open.pw", "origin-pw", 0644);
    const std::string warning =
        "updctl get: warning: a password on the command line can be read by other users (ps); use --password-file "
        "or UPDCTL_PASSWORD";
    const struct {
        const char *label;
        std::vector<std::string> options;
        const char *environment_password;
        int status;
        bool warned;
    } cases[] = {
        {"password file", {"--user", "bob", "--password-file", good_file}, nullptr, 0, false},
        {"UPDCTL_PASSWORD", {"--user", "bob"}, "origin-pw", 0, false},
        {"--password", {"--user", "bob", "--password", "origin-pw"}, nullptr, 0, true},
        {"password file before the environment", {"--user", "bob", "--password-file", good_file}, "wrong", 0, false},
        {"password file others can read", {"--user", "bob", "--password-file", open_file}, nullptr, 64, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ScopedEnv password("UPDCTL_PASSWORD", c.environment_password);
        unlink(target.c_str());
        std::vector<std::string> args = {"get", url, target};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = run_updctl(args);
        ASSERT_EQ(r.status, c.status) << r.describe();
        EXPECT_EQ(r.err.find(warning) != std::string::npos, c.warned) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(read_file(target), content);
        }
        if (c.status == 64) {
            EXPECT_NE(r.err.find(open_file), std::string::npos) << r.err;
            EXPECT_FALSE(path_exists(target));
        }
    }
}

// Through an authenticating proxy whose URL carries its credentials,
// --user and its password are the server's; each goes only where it
// belongs.
TEST_F(GetOpsTest, ProxyUrlCredentialsLeaveUserForTheServer)
{
    updtest::Nginx nginx(www, auth_directives());
    updtest::Squid squid(updtest::ProxyAuth::Basic, "alice", "proxy-pw");
    const std::string proxy = "http://alice:proxy-pw@127.0.0.1:" + std::to_string(squid.port());
    const std::string origin_pw = secret_file("origin.pw", "origin-pw", 0600);
    const std::string url = nginx.url("/private/file.bin");

    const auto good = run_updctl({"get", url, target, "--proxy", proxy, "--user", "bob", "--password-file", origin_pw});
    ASSERT_EQ(good.status, 0) << good.describe();
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(lines_with(good.out, "fetched "), 1) << good.out;
    // The proxy's password came on the command line.
    EXPECT_NE(good.err.find("warning: a password on the command line"), std::string::npos) << good.err;
    EXPECT_NE(squid.wait_access_log("alice").find("alice"), std::string::npos) << squid.access_log();
    EXPECT_NE(nginx.wait_access_log("bob").find("bob"), std::string::npos) << nginx.access_log();

    // The proxy's password from the environment: no warning then.
    unlink(target.c_str());
    {
        ScopedEnv proxy_password("UPDCTL_PROXY_PASSWORD", "proxy-pw");
        const auto r =
            run_updctl({"get", url, target, "--proxy", "http://alice@127.0.0.1:" + std::to_string(squid.port()),
                        "--user", "bob", "--password-file", origin_pw});
        ASSERT_EQ(r.status, 0) << r.describe();
        EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(target), content);
    }

    // The server refuses a wrong password of its own: no file, exit 2.
    unlink(target.c_str());
    const std::string wrong_pw = secret_file("wrong.pw", "wrong", 0600);
    const auto bad = run_updctl({"get", url, target, "--proxy", proxy, "--user", "bob", "--password-file", wrong_pw});
    EXPECT_EQ(bad.status, 2) << bad.describe();
    EXPECT_NE(bad.err.find("server answered 401 Unauthorized"), std::string::npos) << bad.err;
    EXPECT_EQ(lines_with(bad.out, "fetched "), 0) << bad.out;
    EXPECT_FALSE(path_exists(target));
}

// A server that fails twice (closing the connection, or answering 503)
// and then serves: the retries get the file; --retry 0 gives up at once.
TEST_F(GetOpsTest, TransientFailuresAreRetried)
{
    const std::string body = updtest::random_bytes(5000, 23);
    for (const bool closes : {true, false}) {
        SCOPED_TRACE(closes ? "connection closed" : "503");
        std::atomic<int> served{0};
        updtest::ScriptedPeer peer([&](updtest::PeerConnection &c) {
            if (c.read_request().empty()) return;
            if (served.fetch_add(1) < 2) {
                if (!closes)
                    c.send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                c.close();
                return;
            }
            c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body);
            c.close();
        });
        const auto none = run_updctl({"get", peer.url("/f"), target, "--retry", "0"});
        EXPECT_EQ(none.status, 2) << none.describe();
        EXPECT_EQ(none.err.find("retrying"), std::string::npos) << none.err;
        EXPECT_EQ(peer.connections(), 1);

        served = 0;
        const auto r = run_updctl({"get", peer.url("/f"), target, "--retry", "3"});
        ASSERT_EQ(r.status, 0) << r.describe();
        EXPECT_EQ(read_file(target), body);
        EXPECT_NE(r.err.find("updctl get: retrying in "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" s (attempt 2 of 4): "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" s (attempt 3 of 4): "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("attempt 4 of 4"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(closes ? "receiving the response failed" : "server answered 503 Service Unavailable"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(peer.connections(), 4);
        unlink(target.c_str());
    }
}

// A 503 with Retry-After is retried no sooner than it asks; a status that
// is no transient failure is not retried at all.
TEST_F(GetOpsTest, RetryAfterIsHonouredAndOtherStatusesAreNotRetried)
{
    updtest::Nginx nginx(www,
                         "location /busy { add_header Retry-After 2 always; return 503; }\n"
                         "location /gone { return 410; }");
    const auto started = std::chrono::steady_clock::now();
    const auto busy = run_updctl({"get", nginx.url("/busy"), target, "--retry", "1"});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(busy.status, 2) << busy.describe();
    EXPECT_NE(busy.err.find("updctl get: retrying in 2.0 s (attempt 2 of 2): "), std::string::npos) << busy.err;
    EXPECT_GE(seconds, 2.0);
    // nginx logs each request just after its answer went out.
    EXPECT_TRUE(tooltest::wait_until([&] { return tooltest::count_lines_with(nginx.access_log(), "GET /busy") >= 2; }));
    EXPECT_EQ(tooltest::count_lines_with(nginx.access_log(), "GET /busy"), 2) << nginx.access_log();

    const auto gone = run_updctl({"get", nginx.url("/gone"), target, "--retry", "3"});
    EXPECT_EQ(gone.status, 2) << gone.describe();
    EXPECT_EQ(gone.err.find("retrying"), std::string::npos) << gone.err;
    EXPECT_NE(gone.err.find("server answered 410 Gone"), std::string::npos) << gone.err;
    EXPECT_EQ(tooltest::count_lines_with(nginx.wait_access_log("GET /gone"), "GET /gone"), 1) << nginx.access_log();
}

// --json: standard output holds only JSON lines, each parsed by Python's
// json module, with the events of a download, a retry, a warning and a
// failure.
TEST_F(GetOpsTest, JsonEventsParse)
{
    updtest::Nginx nginx(www, "location /busy { add_header Retry-After 1 always; return 503; }");
    const char script[] = R"(import json, sys
for line in open(sys.argv[1], encoding='utf-8'):
    e = json.loads(line)
    assert isinstance(e['time'], str) and e['time'].endswith('Z'), e
    keys = sorted(k for k in e if k not in ('event', 'time'))
    fields = ' '.join('%s=%s' % (k, e[k]) for k in keys if k not in ('seconds', 'delay', 'message', 'reason'))
    print(e['event'], fields)
    if 'seconds' in e: assert e['seconds'] >= 0, e
    if 'delay' in e: assert e['delay'] >= 1, e
)";
    const std::string url = nginx.url("/files/file.bin");
    const auto ok = run_updctl({"get", "--json", url, target, "--password", "x", "--user", "u"});
    ASSERT_EQ(ok.status, 0) << ok.describe();
    int status = 0;
    std::string parsed = run_python(script, ok.out, &status);
    ASSERT_EQ(status, 0) << parsed << ok.out;
    EXPECT_EQ(parsed, "warning \nfetched bytes=" + std::to_string(content.size()) + " file=" + target +
                          "\ndone fetched=1 outcome=updated status=0\n")
        << ok.out;
    EXPECT_NE(ok.err.find("warning: a password on the command line"), std::string::npos) << ok.err;

    const std::string busy = nginx.url("/busy");
    const auto failed = run_updctl({"get", "--json", busy, target, "--retry", "1"});
    EXPECT_EQ(failed.status, 2) << failed.describe();
    parsed = run_python(script, failed.out, &status);
    ASSERT_EQ(status, 0) << parsed << failed.out;
    EXPECT_EQ(parsed,
              "retry attempt=2 of=2\n"
              "failure download_code=14 download_message=unexpected HTTP status file=" +
                  target + " stage=download status=503 url=" + busy + "\ndone fetched=0 outcome=failed status=2\n")
        << failed.out;
    // The human line is still on standard error, and is the event's message.
    EXPECT_NE(failed.err.find("updctl get: " + busy + ": unexpected HTTP status (download result 14)"),
              std::string::npos)
        << failed.err;
    EXPECT_NE(failed.out.find("\"message\":\"updctl get: " + busy + ": unexpected HTTP status"), std::string::npos)
        << failed.out;
}

// Options from a configuration file; the command line wins over it.
TEST_F(GetOpsTest, OptionsFromAConfigurationFile)
{
    updtest::Nginx nginx(www, auth_directives());
    const std::string pw = secret_file("origin.pw", "origin-pw", 0600);
    const std::string config = dir.file("get.conf");
    write_file(config, "# for get\nuser = bob\npassword-file = " + pw + "\nretry = 0\ninterval = 60\n");
    const auto r = run_updctl({"get", nginx.url("/private/file.bin"), target, "--config", config});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(read_file(target), content);

    unlink(target.c_str());
    const auto over = run_updctl({"get", nginx.url("/private/file.bin"), target, "--config", config, "--user", "eve"});
    EXPECT_EQ(over.status, 2) << over.describe();
    EXPECT_NE(over.err.find("server answered 401 Unauthorized"), std::string::npos) << over.err;

    write_file(config, "password = origin-pw\n");
    const auto refused = run_updctl({"get", nginx.url("/private/file.bin"), target, "--config", config});
    EXPECT_EQ(refused.status, 64) << refused.describe();
    EXPECT_NE(refused.err.find("password-file"), std::string::npos) << refused.err;
}

}  // namespace
