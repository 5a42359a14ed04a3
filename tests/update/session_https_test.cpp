// Sessions over HTTPS and redirects, against nginx (with TLS, certificates
// from a private CA) and squid: the CA option, the redirect option, and
// what each refusal leaves on disk.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/test_pki.h"
#include "update_helpers.h"

namespace {

using updtest::Host;
using updtest::PublishedTree;

// Every file below dir with its content, but for what a failed index
// download leaves under the index's name (the engine's, not the host's).
std::map<std::string, std::string> tree_of(const std::string &dir)
{
    std::map<std::string, std::string> tree;
    for (const std::string &name : updtest::files_under(dir))
        if (name != "versions.dat") tree[name] = updtest::read_or_empty(dir + "/" + name);
    return tree;
}

UpdDlReport last_report()
{
    UpdDlReport report;
    UpdDlGetReport(&report);
    return report;
}

uint32_t option(UpdSession *session, uint32_t which)
{
    uint32_t value = 0xdeadbeef;
    EXPECT_EQ(UpdGet(session, which, &value), 1) << which;
    return value;
}

// UpdGet(UPD_OPT_CA): 1 (and the value 1) while a CA path is set, else 0
// with nothing read.
int ca_answer(UpdSession *session)
{
    uint32_t value = 0xdeadbeef;
    const int answer = UpdGet(session, UPD_OPT_CA, &value);
    EXPECT_EQ(value, answer == 1 ? 1u : 0xdeadbeef);
    return answer;
}

void set_ca(UpdSession *session, const char *path)
{
    UpdSet(session, UPD_OPT_CA, path);
}

// The private CA is made once: the openssl runs are the slow part.
const updtest::TestPki &pki()
{
    return updtest::shared_test_pki();
}

class SessionHttps : public testing::Test {
protected:
    SessionHttps() : tree(server_root.path())
    {
        tree.add("a.txt", "new a\n");
        tree.add("sub/b.bin", updtest::random_bytes(150000, 7));
        tree.publish();
    }

    std::unique_ptr<updtest::Nginx> tls_nginx(const updtest::PkiPair &pair) const
    {
        updtest::NginxOptions options;
        options.tls_cert = pair.cert;
        options.tls_key = pair.key;
        return std::unique_ptr<updtest::Nginx>(new updtest::Nginx(server_root.path(), "", "", options));
    }

    void expect_installed() const
    {
        EXPECT_EQ(updtest::read_file(local_dir.file("a.txt")), "new a\n");
        EXPECT_EQ(updtest::read_file(local_dir.file("sub/b.bin")), updtest::random_bytes(150000, 7));
        EXPECT_EQ(updtest::work_files_under(local_dir.path()), std::vector<std::string>());
    }

    updtest::TempDir server_root;
    updtest::TempDir local_dir;
    PublishedTree tree;
};

TEST_F(SessionHttps, CheckAndRunInstallFromTheServerTrustedThroughTheCaOption)
{
    const auto nginx = tls_nginx(pki().good());
    const struct {
        const char *label;
        std::string ca;
    } cases[] = {{"CA file", pki().ca_cert()}, {"hashed CA directory", pki().ca_dir()}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        updtest::TempDir dir;
        Host host(nginx->url("/"), dir.path());
        EXPECT_EQ(ca_answer(host.s), 0);
        set_ca(host.s, c.ca.c_str());
        EXPECT_EQ(ca_answer(host.s), 1);
        ASSERT_EQ(UpdCheck(host.s), UPD_OK);
        ASSERT_EQ(UpdRun(host.s), UPD_OK);
        EXPECT_EQ(updtest::read_file(dir.file("a.txt")), "new a\n");
        EXPECT_EQ(updtest::read_file(dir.file("sub/b.bin")), updtest::random_bytes(150000, 7));
        EXPECT_EQ(UpdCheck(host.s), UPD_NOTHING_TO_DO);
    }
    const std::string log = nginx->access_log();
    EXPECT_NE(log.find("GET /kiv/sub/b.bin.gzip"), std::string::npos) << log;
}

// Each CA that does not lead to the server's certificate, given to the
// check and then to the run of a list that a trusting check made: both are
// refused and the local tree stays as it was.
TEST_F(SessionHttps, AnUntrustedServerOrUnusableCaInstallsNothing)
{
    const auto nginx = tls_nginx(pki().good());
    updtest::TempDir scratch;
    updtest::write_file(scratch.file("empty.pem"), "no certificate here\n");
    const std::string missing = scratch.file("missing.pem");
    const std::string empty = scratch.file("empty.pem");
    const struct {
        const char *label;
        const char *ca;  // null: the system's store
        int code;
    } cases[] = {
        {"system store", nullptr, UPD_FETCH_TLS_UNTRUSTED},
        {"empty path", "", UPD_FETCH_TLS_UNTRUSTED},
        {"another CA", pki().other_ca().cert.c_str(), UPD_FETCH_TLS_UNTRUSTED},
        {"missing CA file", missing.c_str(), UPD_FETCH_TLS_CA},
        {"file without a certificate", empty.c_str(), UPD_FETCH_TLS_CA},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        updtest::TempDir dir;
        updtest::write_file(dir.file("a.txt"), "old a\n");
        const auto before = tree_of(dir.path());
        Host host(nginx->url("/"), dir.path());

        set_ca(host.s, c.ca);
        EXPECT_EQ(ca_answer(host.s), c.ca && c.ca[0] ? 1 : 0);
        EXPECT_EQ(UpdCheck(host.s), c.code);
        EXPECT_EQ(tree_of(dir.path()), before);
        const UpdDlReport checked = last_report();
        EXPECT_EQ(checked.code, c.code);
        if (c.code == UPD_FETCH_TLS_UNTRUSTED) {
            EXPECT_EQ(checked.tls_verify, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
        } else {
            EXPECT_EQ(checked.tls_verify, 0);
        }

        set_ca(host.s, pki().ca_cert().c_str());
        ASSERT_EQ(UpdCheck(host.s), UPD_OK);
        set_ca(host.s, c.ca);
        EXPECT_EQ(UpdRun(host.s), c.code);
        EXPECT_EQ(tree_of(dir.path()), before);
        EXPECT_EQ(last_report().code, c.code);
    }
}

// nginx moves the whole tree from /old/ to /new/ with a relative Location.
TEST(SessionRedirect, ARedirectedTreeIsFollowedOnlyWithTheOption)
{
    updtest::TempDir server_root;
    PublishedTree tree(server_root.path() + "/new");
    tree.add("a.txt", "moved\n");
    tree.add("sub/b.txt", "moved too\n");
    tree.publish();
    updtest::Nginx nginx(server_root.path(),
                         "absolute_redirect off;\n"
                         "location /old/ { rewrite ^/old/(.*)$ /new/$1 permanent; }\n");

    updtest::TempDir dir;
    Host host(nginx.url("/old/"), dir.path());
    EXPECT_EQ(option(host.s, UPD_OPT_FOLLOW_REDIRECTS), 0u);
    EXPECT_EQ(UpdCheck(host.s), UPD_FETCH_STATUS);
    UpdDlReport report = last_report();
    EXPECT_EQ(report.status, 301);
    EXPECT_EQ(report.redirects, 0);
    EXPECT_EQ(std::string(report.url), nginx.url("/old/versions.dat"));
    EXPECT_EQ(tree_of(dir.path()), (std::map<std::string, std::string>()));

    UpdSet(host.s, UPD_OPT_FOLLOW_REDIRECTS, static_cast<uint32_t>(1));
    EXPECT_EQ(option(host.s, UPD_OPT_FOLLOW_REDIRECTS), 1u);
    ASSERT_EQ(UpdCheck(host.s), UPD_OK);
    report = last_report();
    EXPECT_EQ(report.redirects, 1);
    EXPECT_EQ(std::string(report.url), nginx.url("/new/versions.dat"));
    ASSERT_EQ(UpdRun(host.s), UPD_OK);
    EXPECT_EQ(updtest::read_file(dir.file("a.txt")), "moved\n");
    EXPECT_EQ(updtest::read_file(dir.file("sub/b.txt")), "moved too\n");
    const std::string log = nginx.access_log();
    EXPECT_NE(log.find("GET /old/kiv/sub/b.txt.gzip"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /new/kiv/sub/b.txt.gzip"), std::string::npos) << log;

    // Turned off again, the payloads' redirects fail the run.
    updtest::write_file(dir.file("a.txt"), "changed locally\n");
    ASSERT_EQ(UpdCheck(host.s), UPD_OK);
    UpdSet(host.s, UPD_OPT_FOLLOW_REDIRECTS, static_cast<uint32_t>(0));
    EXPECT_EQ(UpdRun(host.s), UPD_FETCH_STATUS);
    EXPECT_EQ(updtest::read_file(dir.file("a.txt")), "changed locally\n");

    // Through a proxy the option holds as well.
    updtest::Squid squid;
    UpdSet(host.s, UPD_OPT_PROXY, squid.address().c_str());
    UpdSet(host.s, UPD_OPT_FOLLOW_REDIRECTS, static_cast<uint32_t>(1));
    ASSERT_EQ(UpdCheck(host.s), UPD_OK);
    ASSERT_EQ(UpdRun(host.s), UPD_OK);
    EXPECT_EQ(updtest::read_file(dir.file("a.txt")), "moved\n");
    const std::string proxied = squid.wait_access_log("/new/kiv/a.txt.gzip");
    EXPECT_NE(proxied.find("/old/kiv/a.txt.gzip"), std::string::npos) << proxied;
    EXPECT_NE(proxied.find("/new/kiv/a.txt.gzip"), std::string::npos) << proxied;
}

TEST_F(SessionHttps, ThroughSquidTheTransfersGoThroughATunnel)
{
    const auto nginx = tls_nginx(pki().good());
    updtest::Squid squid;
    Host host(nginx->url("/"), local_dir.path());
    UpdSet(host.s, UPD_OPT_PROXY, squid.address().c_str());
    set_ca(host.s, pki().ca_cert().c_str());
    ASSERT_EQ(UpdCheck(host.s), UPD_OK);
    ASSERT_EQ(UpdRun(host.s), UPD_OK);
    expect_installed();
    const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(nginx->port());
    const std::string log = squid.wait_access_log(tunnel);
    EXPECT_NE(log.find(tunnel), std::string::npos) << log;
    // The proxy sees tunnels only: no path of the tree.
    EXPECT_EQ(log.find("versions.dat"), std::string::npos) << log;
    EXPECT_NE(nginx->access_log().find("GET /kiv/sub/b.bin.gzip"), std::string::npos);
}

}  // namespace
