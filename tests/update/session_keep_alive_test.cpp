// The keep-alive option of a session: the index and every payload of a
// check and a run go over one connection (nginx's log numbers the requests
// on each connection), plain and over TLS, also when payloads are fetched
// on several threads; without the option each download has its own.  The
// idle connections are closed at UpdUninit and when the option is turned
// off.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/servers.h"
#include "support/test_pki.h"
#include "update/update_helpers.h"

using updtest::Host;
using updtest::PublishedTree;
using updtest::TempDir;

namespace {

const updtest::TestPki &pki()
{
    return updtest::shared_test_pki();
}

// nginx serving root and logging each request as "connection request-number path".
class LoggingNginx {
public:
    explicit LoggingNginx(const std::string &root, bool tls)
    {
        updtest::NginxOptions options;
        if (tls) {
            options.tls_cert = pki().good().cert;
            options.tls_key = pki().good().key;
        }
        log_ = dir_.file("connections.log");
        nginx_.reset(new updtest::Nginx(root, "access_log " + log_ + " connections;",
                                        "log_format connections '$connection $connection_requests $uri';", options));
    }

    updtest::Nginx &server() { return *nginx_; }

    // The connection of each logged request once count are logged (nginx
    // logs just after the response).
    std::vector<long> connections(size_t count) const
    {
        std::vector<long> seen;
        for (int waited = 0; waited < 100; ++waited) {
            seen.clear();
            std::istringstream in(updtest::read_or_empty(log_));
            long connection = 0, request = 0;
            std::string uri;
            while (in >> connection >> request >> uri) seen.push_back(connection);
            if (seen.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return seen;
    }

private:
    TempDir dir_;
    std::string log_;
    std::unique_ptr<updtest::Nginx> nginx_;
};

size_t distinct(const std::vector<long> &values)
{
    return std::set<long>(values.begin(), values.end()).size();
}

// Descriptors of this process that are sockets.
int open_sockets()
{
    int sockets = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (struct dirent *entry = readdir(dir)) {
        char target[64];
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
        if (length > 0 && std::string(target, static_cast<size_t>(length)).compare(0, 7, "socket:") == 0) ++sockets;
    }
    closedir(dir);
    return sockets;
}

class SessionKeepAlive : public testing::Test {
protected:
    SessionKeepAlive() : tree(server_root.path())
    {
        for (int i = 0; i < kFiles; ++i)
            tree.add("d" + std::to_string(i % 3) + "/f" + std::to_string(i),
                     updtest::random_bytes(3000 + 977 * static_cast<size_t>(i), 70u + i));
        tree.publish();
    }

    void expect_installed(const std::string &dir) const
    {
        for (int i = 0; i < kFiles; ++i)
            EXPECT_EQ(updtest::read_file(dir + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i)),
                      updtest::random_bytes(3000 + 977 * static_cast<size_t>(i), 70u + i))
                << i;
    }

    static const int kFiles = 9;
    TempDir server_root;
    PublishedTree tree;
};

TEST_F(SessionKeepAlive, CheckAndRunShareOneConnectionOnlyWithTheOption)
{
    struct Case {
        const char *name;
        bool tls;
        uint32_t keep_alive;
        uint32_t parallel;
        size_t most_connections;  // 0: one per request
    } cases[] = {
        {"plain, kept alive", false, 1, 1, 1},
        {"tls, kept alive", true, 1, 1, 1},
        {"plain, four payloads at once, kept alive", false, 1, 4, 4},
        {"tls, four payloads at once, kept alive", true, 1, 4, 4},
        {"plain, without the option", false, 0, 1, 0},
        {"tls, without the option", true, 0, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoggingNginx nginx(server_root.path(), c.tls);
        TempDir local;
        {
            Host host(nginx.server().url("/"), local.path());
            if (c.tls) UpdSet(host.s, UPD_OPT_CA, pki().ca_cert().c_str());
            ASSERT_EQ(UpdSet(host.s, UPD_OPT_KEEP_ALIVE, c.keep_alive), 1);
            ASSERT_EQ(UpdSet(host.s, UPD_OPT_PARALLEL, c.parallel), 1);
            ASSERT_EQ(UpdCheck(host.s), UPD_OK);
            ASSERT_EQ(UpdRun(host.s), UPD_OK);
        }
        expect_installed(local.path());
        const std::vector<long> logged = nginx.connections(kFiles + 1);
        ASSERT_EQ(logged.size(), static_cast<size_t>(kFiles + 1));
        if (c.most_connections == 0) {
            EXPECT_EQ(distinct(logged), logged.size());
        } else {
            EXPECT_LE(distinct(logged), c.most_connections);
        }
    }
}

// The session's idle connection stays open between calls and is closed by
// UpdUninit, or by turning the option off (the next download then connects
// anew).
TEST_F(SessionKeepAlive, IdleConnectionsCloseAtUninitAndWhenTurnedOff)
{
    LoggingNginx nginx(server_root.path(), false);
    for (bool uninit : {true, false}) {
        SCOPED_TRACE(uninit ? "UpdUninit" : "option turned off");
        TempDir local;
        const int before = open_sockets();
        std::unique_ptr<Host> host(new Host(nginx.server().url("/"), local.path()));
        ASSERT_EQ(UpdSet(host->s, UPD_OPT_KEEP_ALIVE, static_cast<uint32_t>(1)), 1);
        ASSERT_EQ(UpdCheck(host->s), UPD_OK);
        EXPECT_EQ(open_sockets(), before + 1);
        if (uninit) {
            host.reset();
        } else {
            ASSERT_EQ(UpdSet(host->s, UPD_OPT_KEEP_ALIVE, static_cast<uint32_t>(0)), 1);
        }
        EXPECT_EQ(open_sockets(), before);
        if (!uninit) {
            ASSERT_EQ(UpdCheck(host->s), UPD_OK);
            EXPECT_EQ(open_sockets(), before);
        }
    }
    const std::vector<long> logged = nginx.connections(3);
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(distinct(logged), 3u);
}

}  // namespace
