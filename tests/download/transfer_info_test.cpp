// UpdDlGetInfo against real peers: the Retry-After of nginx's refusals in
// both forms, and the errno of the system call that failed a transfer (a
// refused connection, a target that cannot be opened, a write refused by
// the file size limit), each only for the call that ended on it.
#include <errno.h>
#include <signal.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <string>

#include "download/download_helpers.h"
#include "support/servers.h"

using updtest::Nginx;
using updtest::TempDir;

namespace {

// What UpdDlGetInfo answers for one item: -1 when it answers 0.
int64_t info(int what)
{
    int64_t value = -12345;
    if (UpdDlGetInfo(what, &value) != 1) {
        EXPECT_EQ(value, -12345) << "a value stored without an answer of 1";
        return -1;
    }
    return value;
}

// An IMF-fixdate of a moment seconds from now.
std::string http_date(int64_t from_now)
{
    const time_t when = time(nullptr) + static_cast<time_t>(from_now);
    struct tm fields;
    gmtime_r(&when, &fields);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &fields);
    return text;
}

class TransferInfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        updtest::write_file(root.file("www/f.txt"), "the file");
        updtest::write_file(root.file("www/big.bin"), updtest::random_bytes(200000, 3));
        nginx.reset(new Nginx(root.path() + "/www",
                              "    location = /busy { add_header Retry-After 7 always; return 503; }\n"
                              "    location = /plain503 { return 503; }\n"
                              "    location = /later { add_header Retry-After \"" +
                                  http_date(3600) +
                                  "\" always; return 429; }\n"
                                  "    location = /past { add_header Retry-After \"Sun, 06 Nov 1994 08:49:37 GMT\" "
                                  "always; return 503; }\n"
                                  "    location = /moved { add_header Retry-After 9 always; return 301 /f.txt; }\n"));
    }

    int fetch(const std::string &path, const std::string &target, bool follow = false)
    {
        return httpgetfile(UPD_TAG_URL, nginx->url(path).c_str(), UPD_TAG_LOCAL, target.c_str(),
                           UPD_TAG_FOLLOW_REDIRECTS, follow ? 1 : 0, UPD_TAG_END);
    }

    TempDir root;
    TempDir local;
    std::unique_ptr<Nginx> nginx;
};

TEST_F(TransferInfo, RetryAfterIsThatOfTheLastResponseRead)
{
    struct Case {
        const char *path;
        bool follow;
        int code;
        int64_t least, most;  // -1, -1: no answer
    } cases[] = {
        {"/busy", false, UPD_DL_STATUS, 7, 7},
        {"/plain503", false, UPD_DL_STATUS, -1, -1},
        // An hour ahead, read within minutes of the configuration.
        {"/later", false, UPD_DL_STATUS, 3000, 3600},
        {"/past", false, UPD_DL_STATUS, 0, 0},
        {"/moved", false, UPD_DL_STATUS, 9, 9},
        // Followed, the last response is the file's, which asks nothing.
        {"/moved", true, UPD_DL_OK, -1, -1},
        {"/f.txt", false, UPD_DL_OK, -1, -1},
        {"/busy", false, UPD_DL_STATUS, 7, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.follow ? " followed" : ""));
        EXPECT_EQ(fetch(c.path, local.file("t")), c.follow ? UPD_DL_STATUS : c.code);
        if (c.follow) {
            EXPECT_EQ(fetch(c.path, local.file("t"), true), c.code);
        }
        const int64_t wait = info(UPD_DL_INFO_RETRY_AFTER);
        EXPECT_GE(wait, c.least);
        EXPECT_LE(wait, c.most);
        EXPECT_EQ(info(UPD_DL_INFO_ERRNO), -1);
    }
    // A call that ends before any response forgets the last one's.
    EXPECT_EQ(httpgetfile(UPD_TAG_END), UPD_DL_NO_URL);
    EXPECT_EQ(info(UPD_DL_INFO_RETRY_AFTER), -1);
}

TEST_F(TransferInfo, ErrnoIsThatOfTheSystemCallThatEndedTheCall)
{
    const int closed_port = updtest::free_port();
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/f.txt";
    const std::string refused_proxy = "127.0.0.1:" + std::to_string(closed_port);
    updtest::write_file(local.file("dir/inside"), "");
    struct Case {
        const char *label;
        std::string url;
        const char *proxy;
        std::string target;
        int code;
        int64_t error;  // -1: none answered
    } cases[] = {
        {"refused by the server", refused, nullptr, local.file("t"), UPD_DL_CONNECT, ECONNREFUSED},
        {"refused by the proxy", nginx->url("/f.txt"), refused_proxy.c_str(), local.file("t"), UPD_DL_CONNECT,
         ECONNREFUSED},
        {"target in a missing directory", nginx->url("/f.txt"), nullptr, local.file("missing/t"), UPD_DL_FILE_NOT_OPEN,
         ENOENT},
        {"target is a directory", nginx->url("/f.txt"), nullptr, local.file("dir"), UPD_DL_FILE_NOT_OPEN, EISDIR},
        // The open failed too, but the call ended on the status.
        {"unopened target and a 404", nginx->url("/none"), nullptr, local.file("missing/t"), UPD_DL_STATUS, -1},
        {"a transfer that succeeds", nginx->url("/f.txt"), nullptr, local.file("t"), UPD_DL_OK, -1},
        {"refused again", refused, nullptr, local.file("t"), UPD_DL_CONNECT, ECONNREFUSED},
        {"a status failure", nginx->url("/busy"), nullptr, local.file("t"), UPD_DL_STATUS, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(httpgetfile(UPD_TAG_URL, c.url.c_str(), UPD_TAG_LOCAL, c.target.c_str(), UPD_TAG_PROXY, c.proxy,
                              UPD_TAG_END),
                  c.code);
        EXPECT_EQ(info(UPD_DL_INFO_ERRNO), c.error);
    }
    // A peer that resets the connection in mid-body fails the receive.
    {
        updtest::ScriptedPeer peer([](updtest::PeerConnection &connection) {
            if (connection.read_request().empty()) return;
            connection.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npart of it");
            usleep(200000);  // the header and the first bytes have been taken
            connection.reset();
        });
        EXPECT_EQ(httpgetfile(UPD_TAG_URL, peer.url("/f").c_str(), UPD_TAG_LOCAL, local.file("t").c_str(), UPD_TAG_END),
                  UPD_DL_RECEIVE);
        EXPECT_EQ(info(UPD_DL_INFO_ERRNO), ECONNRESET);
    }
    int64_t value = 0;
    EXPECT_EQ(UpdDlGetInfo(UPD_DL_INFO_ERRNO, nullptr), 0);
    EXPECT_EQ(UpdDlGetInfo(0, &value), 0);
    EXPECT_EQ(UpdDlGetInfo(3, &value), 0);
}

// What a fetch answers in a child process after setup ran there (so that
// limits and credentials stay there): the code and the errno, -1 for none.
std::pair<int64_t, int64_t> fetch_in_child(const std::string &url, const std::string &target,
                                           const std::function<bool()> &setup)
{
    int results[2];
    if (pipe(results) != 0) return {-2, -2};
    const pid_t child = fork();
    if (child < 0) return {-2, -2};
    if (child == 0) {
        close(results[0]);
        int64_t answer[2] = {-3, -3};
        if (setup()) {
            answer[0] = httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, target.c_str(), UPD_TAG_END);
            if (UpdDlGetInfo(UPD_DL_INFO_ERRNO, &answer[1]) != 1) answer[1] = -1;
        }
        const ssize_t put = write(results[1], answer, sizeof answer);
        _exit(put == static_cast<ssize_t>(sizeof answer) ? 0 : 1);
    }
    close(results[1]);
    int64_t answer[2] = {-2, -2};
    const ssize_t got = read(results[0], answer, sizeof answer);
    close(results[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got != static_cast<ssize_t>(sizeof answer)) return {-2, -2};
    return {answer[0], answer[1]};
}

// A write refused part-way through the body (the file size limit, SIGXFSZ
// ignored: EFBIG), and a target the user may not create (EACCES; as root
// the child first becomes nobody, whom the permissions bind).
TEST_F(TransferInfo, ARefusedWriteOrOpenAnswersItsErrno)
{
    ASSERT_EQ(chmod(local.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(local.file("read-only").c_str(), 0555), 0);
    const auto file_size_limit = [] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = 50000;
        return setrlimit(RLIMIT_FSIZE, &limit) == 0;
    };
    const auto unprivileged = [] {
        if (geteuid() != 0) return true;
        const gid_t nobody_group = 65534;
        const uid_t nobody = 65534;
        return setgroups(0, nullptr) == 0 && setgid(nobody_group) == 0 && setuid(nobody) == 0;
    };
    struct Case {
        const char *label;
        std::string target;
        std::function<bool()> setup;
        int64_t code, error;
    } cases[] = {
        {"file size limit", local.file("big.bin"), file_size_limit, UPD_DL_WRITE, EFBIG},
        {"read-only directory", local.file("read-only/big.bin"), unprivileged, UPD_DL_FILE_NOT_OPEN, EACCES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::pair<int64_t, int64_t> answer = fetch_in_child(nginx->url("/big.bin"), c.target, c.setup);
        EXPECT_EQ(answer.first, c.code);
        EXPECT_EQ(answer.second, c.error);
    }
    // What fitted under the limit was written.
    EXPECT_EQ(updtest::read_file(local.file("big.bin")).size(), 50000u);
}

}  // namespace
