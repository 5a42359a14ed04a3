// Eight transfers on eight threads at once, from one origin directly and
// through a proxy, each into its own file.  Some name their origin or their
// proxy as "localhost": the origins go through the host-name cache, so it is
// used from several threads at once; the proxies are looked up directly.
// Over HTTPS the threads share the cached TLS contexts (for a CA file and
// a CA directory) and the table of TLS connections; each round names a new
// copy of the CA, so its first handshakes run at once on a fresh context.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "download/download_helpers.h"
#include "support/servers.h"
#include "support/test_pki.h"

using updtest::Nginx;
using updtest::TempDir;

namespace {

TEST(ConcurrentTransfers, EightThreadsEachGetTheirOwnFile)
{
    TempDir root;
    TempDir local;
    std::vector<std::string> data;
    for (int i = 0; i < 8; ++i) {
        data.push_back(updtest::random_bytes(50000 + 7919 * static_cast<size_t>(i), static_cast<unsigned>(i)));
        updtest::write_file(root.file("www/f" + std::to_string(i)), data.back());
    }
    Nginx nginx(root.path() + "/www");
    updtest::Squid squid;
    const std::string proxy = squid.address();
    const std::string proxy_by_name = "localhost" + proxy.substr(proxy.find(':'));
    for (int round = 0; round < 2; ++round) {
        std::vector<int> results(8, -1);
        std::vector<dltest::Recorder> recorders(8);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                std::string url = nginx.url("/f" + std::to_string(i));
                if (i % 4 == 0) url.replace(url.find("127.0.0.1"), 9, "localhost");
                const std::string target = local.file("t" + std::to_string(i));
                if (i % 2 == 0) {
                    results[static_cast<size_t>(i)] =
                        dltest::fetch_recorded(url, target, &recorders[static_cast<size_t>(i)]);
                } else {
                    results[static_cast<size_t>(i)] =
                        httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, target.c_str(), UPD_TAG_PROXY,
                                    (i % 4 == 1 ? proxy_by_name : proxy).c_str(), UPD_TAG_END);
                }
            });
        }
        for (std::thread &t : threads) t.join();
        for (int i = 0; i < 8; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(results[static_cast<size_t>(i)], UPD_DL_OK);
            EXPECT_TRUE(updtest::read_file(local.file("t" + std::to_string(i))) == data[static_cast<size_t>(i)]);
            if (i % 2 == 0) {
                ASSERT_FALSE(recorders[static_cast<size_t>(i)].calls.empty());
                EXPECT_EQ(recorders[static_cast<size_t>(i)].calls.back().done,
                          static_cast<int>(data[static_cast<size_t>(i)].size()));
            }
        }
    }
}

TEST(ConcurrentTransfers, EightThreadsEachGetTheirOwnFileOverHttps)
{
    updtest::TestPki pki;
    TempDir root;
    TempDir local;
    std::vector<std::string> data;
    for (int i = 0; i < 8; ++i) {
        data.push_back(updtest::random_bytes(60000 + 6007 * static_cast<size_t>(i), 100u + static_cast<unsigned>(i)));
        updtest::write_file(root.file("www/f" + std::to_string(i)), data.back());
    }
    updtest::NginxOptions tls;
    tls.tls_cert = pki.good().cert;
    tls.tls_key = pki.good().key;
    Nginx nginx(root.path() + "/www", "", "", tls);
    for (int round = 0; round < 12; ++round) {
        TempDir cas;
        updtest::write_file(cas.file("ca.pem"), updtest::read_file(pki.ca_cert()));
        updtest::write_file(cas.file("dir/ca.pem"), updtest::read_file(pki.ca_cert()));
        pki.openssl("rehash " + cas.file("dir"));
        std::vector<int> results(8, -1);
        std::vector<dltest::Recorder> recorders(8);
        std::vector<std::thread> threads;
        std::atomic<int> ready{0};
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                const std::string path = "/f" + std::to_string(i);
                // A name (sent as SNI, checked as a DNS name) or an address.
                const std::string url = i % 4 == 0 ? nginx.url_for("localhost", path) : nginx.url(path);
                const std::string ca = cas.file(i % 2 == 0 ? "ca.pem" : "dir");
                const std::string target = local.file("t" + std::to_string(i));
                ++ready;
                while (ready.load() < 8) std::this_thread::yield();
                results[static_cast<size_t>(i)] = httpgetfile(
                    UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, target.c_str(), UPD_TAG_CA, ca.c_str(), UPD_TAG_CALLBACK,
                    &dltest::Recorder::callback, UPD_TAG_CONTEXT, &recorders[static_cast<size_t>(i)], UPD_TAG_END);
            });
        }
        for (std::thread &t : threads) t.join();
        for (int i = 0; i < 8; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(results[static_cast<size_t>(i)], UPD_DL_OK);
            EXPECT_TRUE(updtest::read_file(local.file("t" + std::to_string(i))) == data[static_cast<size_t>(i)]);
            ASSERT_FALSE(recorders[static_cast<size_t>(i)].calls.empty());
            EXPECT_EQ(recorders[static_cast<size_t>(i)].calls.back().done,
                      static_cast<int>(data[static_cast<size_t>(i)].size()));
        }
    }
}

}  // namespace
