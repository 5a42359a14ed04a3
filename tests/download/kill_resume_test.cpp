// A download killed with SIGKILL in mid-body leaves a part file that holds
// the start of the source and nothing else, however the body was gathered
// into writes; a resumed download asks for the rest from 8096 bytes before
// the part's end and completes the file.  `updctl get` is the killed
// process, fetching from nginx slowed by limit_rate, over plain HTTP and
// over TLS.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/servers.h"
#include "support/test_pki.h"
#include "upd/download.h"

namespace {

using updtest::ChildProcess;
using updtest::Nginx;
using updtest::NginxOptions;
using updtest::TempDir;

const size_t kSourceSize = 8 * 1024 * 1024;
const long long kKillAfter = 1024 * 1024;  // the part file holds at least this much when the child is killed
const int kResumeCutBack = 8096;

long long size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Polls until the file holds at least bytes, or the child has ended, or a
// minute passed (a limit against a hung child, not a measure of speed).
bool grows_to(const std::string &path, long long bytes, ChildProcess *child)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        if (size_of(path) >= bytes) return true;
        if (!child->running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct KillCase {
    const char *name;
    bool tls;
};

const KillCase kKillCases[] = {{"plain", false}, {"TLS", true}};

TEST(KillResume, APartFileKilledMidBodyIsAPrefixAndResumesToTheWhole)
{
    const updtest::TestPki pki;
    for (const KillCase &c : kKillCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string source = updtest::random_bytes(kSourceSize, 91);
        updtest::write_file(dir.file("www/big.bin"), source);
        const std::string ranges = dir.file("ranges.log");
        NginxOptions options;
        if (c.tls) {
            options.tls_cert = pki.good().cert;
            options.tls_key = pki.good().key;
        }
        Nginx nginx(dir.file("www"),
                    "    access_log " + ranges +
                        " ranges;\n"
                        "    location /slow/ { alias " +
                        dir.file("www/") + "; limit_rate 2m; }\n",
                    "  log_format ranges '$uri range=$http_range status=$status';\n", options);
        const std::string target = dir.file("big.bin");
        const std::string part = target + ".part";

        ChildProcess child;
        child.start({UPDCTL_PATH, "get", "--ca", pki.ca_cert(), nginx.url("/slow/big.bin"), target},
                    dir.file("updctl.log"));
        const bool grew = grows_to(part, kKillAfter, &child);
        const bool still_running = child.running();
        child.stop(SIGKILL, 0);
        ASSERT_TRUE(grew) << "the part file did not grow to " << kKillAfter
                          << " bytes: " << updtest::read_or_empty(dir.file("updctl.log"));
        ASSERT_TRUE(still_running) << "updctl ended before it was killed";

        const std::string kept = updtest::read_file(part);
        ASSERT_GE(kept.size(), static_cast<size_t>(kKillAfter));
        ASSERT_LT(kept.size(), source.size());
        EXPECT_TRUE(kept == source.substr(0, kept.size())) << "the part file is not the start of the source";
        EXPECT_FALSE(updtest::path_exists(target));

        const std::string url = nginx.url("/big.bin");
        EXPECT_EQ(httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, part.c_str(), UPD_TAG_CA, pki.ca_cert().c_str(),
                              UPD_TAG_RESUME, UPD_TAG_END),
                  UPD_DL_OK);
        const std::string asked = "/big.bin range=bytes=" + std::to_string(kept.size() - kResumeCutBack) + "-";
        const std::string log = updtest::wait_for_text(ranges, asked, 5000);
        EXPECT_NE(log.find(asked + " status=206"), std::string::npos) << log;
        EXPECT_EQ(updtest::md5_of_file(part), updtest::md5_hex(source));
    }
}

}  // namespace
