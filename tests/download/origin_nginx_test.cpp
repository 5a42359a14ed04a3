// Transfers from a real origin server (nginx): whole files of several
// sizes, resumption with Range, Basic authentication, refused statuses,
// chunked and close-delimited bodies, progress and cancel.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "download/download_helpers.h"
#include "support/servers.h"

using dltest::fetch;
using dltest::fetch_recorded;
using dltest::Recorder;
using updtest::Nginx;
using updtest::TempDir;

namespace {

// Runs downloads against an nginx started afresh for each test and checks the result code, the
// local file and the progress calls. SetUp first writes the password file and big.bin, then starts
// the server with one location for each special behaviour. The tests add files of their own under
// www in root, fetch into local and compare the two sides. Progress checks rely on a Recorder that
// keeps the calls in order.
class OriginNginx : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One user:hash line, the format auth_basic_user_file reads. It has to match the alice and
        // s3cret pair the authentication tests use.
        write_file(root.file("htpasswd"), "alice:" + updtest::apr1_hash("s3cret") + "\n");
        updtest::write_file(root.file("www/big.bin"), big);
        // The second argument holds directives for the server block, the third those for the http
        // block, where nginx requires log_format to stand. With max_ranges 0 nginx ignores Range
        // and sends the whole file. The echo locations flush and pause in mid-body, so the client
        // meets a body that arrives in parts; /unframed also turns chunking off, which leaves the
        // close as the only end mark.
        nginx.reset(new Nginx(root.path() + "/www",
                              "    access_log " + root.file("connections.log") +
                                  " connections;\n"
                                  "    location /private/ { auth_basic \"updtest\"; auth_basic_user_file " +
                                  root.file("htpasswd") +
                                  "; }\n"
                                  "    location = /moved { return 301 /big.bin; }\n"
                                  "    location = /broken { return 500; }\n"
                                  "    location /norange/ { max_ranges 0; }\n"
                                  "    location = /chunked { echo -n \"first part,\"; echo_flush; "
                                  "echo_sleep 0.2; echo -n \"second part\"; }\n"
                                  "    location = /unframed { chunked_transfer_encoding off; "
                                  "echo -n \"until close\"; echo_flush; echo_sleep 0.2; echo -n \" here\"; }\n",
                              "  log_format connections \"$connection $status $request_uri\";\n"));
    }

    static void write_file(const std::string &path, const std::string &data) { updtest::write_file(path, data); }

    TempDir root;
    TempDir local;
    // The progress tests repeat this length as a literal 300000, so both must change together.
    const std::string big = updtest::random_bytes(300000, 7);
    // Declared last and so destroyed first: the server goes before the directories that hold its
    // files and log.
    std::unique_ptr<Nginx> nginx;
};

TEST_F(OriginNginx, WholeFilesOfSeveralSizesArriveByteIdentical)
{
    // 8095 to 8097 straddle 8096, the distance a resumed transfer is cut back by in the resume
    // test, and 16192 is twice that. Size 0 covers a response with no body bytes.
    const size_t sizes[] = {0, 1, 8095, 8096, 8097, 16192, 65536, 1000003};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = "/f" + std::to_string(size) + ".bin";
        const std::string data = updtest::random_bytes(size, static_cast<unsigned>(size));
        write_file(root.path() + "/www" + name, data);
        const std::string target = local.file("out" + std::to_string(size));
        ASSERT_EQ(fetch(nginx->url(name), target), UPD_DL_OK);
        // On failure this prints two short digests instead of up to a megabyte of data; the size
        // check then tells a cut file from a changed one.
        EXPECT_EQ(updtest::md5_hex(updtest::read_file(target)), updtest::md5_hex(data));
        EXPECT_EQ(updtest::read_file(target).size(), size);
    }
}

TEST_F(OriginNginx, RefusedStatusesAnswer14AndLeaveTheFileEmpty)
{
    const char *paths[] = {"/missing.bin", "/moved", "/broken"};
    for (const char *path : paths) {
        SCOPED_TRACE(path);
        const std::string target = local.file("refused");
        // Old content is put back before each path, so an empty file afterwards shows that the
        // refused transfer truncated it.
        write_file(target, "old content");
        EXPECT_EQ(fetch(nginx->url(path), target), UPD_DL_STATUS);
        EXPECT_EQ(updtest::read_file(target), "");
    }
}

TEST_F(OriginNginx, BasicAuthenticationIsAnsweredOnce)
{
    write_file(root.path() + "/www/private/data.txt", "behind the door");
    struct Case {
        const char *user;
        const char *password;
        const char *domain;
        int expected;
    } cases[] = {
        {"alice", "s3cret", nullptr, UPD_DL_OK},   // Basic in the first request
        {"alice", "s3cret", "", UPD_DL_OK},        // Basic after the challenge
        {"alice", "wrong", nullptr, UPD_DL_AUTH},  // repeated challenge
        {"alice", "wrong", "", UPD_DL_AUTH},      {nullptr, nullptr, nullptr, UPD_DL_AUTH},  // nothing to answer with
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user ? c.user : "(none)") + "/" + (c.password ? c.password : "(none)") +
                     (c.domain ? " with domain" : ""));
        const std::string target = local.file("private.txt");
        dltest::Options options;
        options.user = c.user;
        options.password = c.password;
        options.domain = c.domain;
        EXPECT_EQ(dltest::fetch_with(nginx->url("/private/data.txt"), target, options), c.expected);
        // The target is shared by the cases. The second leaves "behind the door" in it, so the
        // empty file expected from the third shows that a failed login clears earlier content.
        EXPECT_EQ(updtest::read_file(target), c.expected == UPD_DL_OK ? "behind the door" : "");
    }
}

TEST_F(OriginNginx, ChallengeAndAnswerShareOneKeptAliveConnection)
{
    write_file(root.path() + "/www/private/data.txt", "behind the door");
    dltest::Options options;
    options.user = "alice";
    options.password = "s3cret";
    // An empty domain holds Basic back until the 401, which is what makes this transfer take two
    // requests.
    options.domain = "";
    ASSERT_EQ(dltest::fetch_with(nginx->url("/private/data.txt"), local.file("k.txt"), options), UPD_DL_OK);
    // nginx writes its log line when a request is done; give it a moment.
    std::string log;
    // Polls for at most 100 times 20 ms, about two seconds. If the lines never come, the loop just
    // ends and the status checks fail on empty strings.
    for (int i = 0; i < 100; ++i) {
        log = updtest::path_exists(root.file("connections.log")) ? updtest::read_file(root.file("connections.log"))
                                                                 : "";
        // Counts newlines, not text, so a half-written second line is not parsed.
        if (std::count(log.begin(), log.end(), '\n') >= 2) break;
        usleep(20000);
    }
    std::istringstream lines(log);
    std::string connection1, status1, uri1, connection2, status2, uri2;
    // Each line has three fields without blanks, in log_format order: connection number, status,
    // URI. Equal connection numbers mean the answer reused the challenge's connection.
    lines >> connection1 >> status1 >> uri1 >> connection2 >> status2 >> uri2;
    EXPECT_EQ(status1, "401") << log;
    EXPECT_EQ(status2, "200") << log;
    EXPECT_EQ(connection1, connection2) << log;
    EXPECT_EQ(uri2, "/private/data.txt");
}

TEST_F(OriginNginx, ResumedFileIsCompletedByteIdenticalFromItsCutBackOffset)
{
    // The offset is the local size less 8096, but not below 0. With 100000 right and 4000 wrong
    // bytes it is 95904, before the first wrong byte, so the wrong part is fetched again. Garbage
    // longer than 8096 bytes would begin before the offset and survive.
    struct Case {
        size_t kept;          // bytes of the right content already local
        size_t garbage;       // wrong bytes after them (within the cut-back)
        int expected_offset;  // where the transfer resumes
    } cases[] = {
        {100000, 0, 100000 - 8096},
        {100000, 4000, 100000 + 4000 - 8096},
        {5, 0, 0},
        {299999, 1, 300000 - 8096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kept);
        const std::string target = local.file("resume.bin");
        write_file(target, big.substr(0, c.kept) + std::string(c.garbage, 'x'));
        Recorder recorder;
        ASSERT_EQ(fetch_recorded(nginx->url("/big.bin"), target, &recorder, true), UPD_DL_OK);
        // EXPECT_TRUE on the comparison keeps a failure from printing both 300000-byte strings.
        EXPECT_TRUE(updtest::read_file(target) == big);
        // Body progress counts from the offset the server resumed at.
        bool saw_body = false;
        for (const dltest::Progress &p : recorder.calls) {
            if (p.total <= 0) continue;
            saw_body = true;
            // The total is the size of the whole file, not of the part still to come.
            EXPECT_EQ(p.total, 300000);
            EXPECT_GE(p.done, c.expected_offset);
        }
        // Without this the loop would pass when no body progress was reported at all.
        EXPECT_TRUE(saw_body);
        EXPECT_EQ(recorder.calls.back().done, 300000);
    }
}

// The server answers with the whole file, so writing must go back to offset 0. Appending at the
// resume offset would give 41904 + 300000 bytes.
TEST_F(OriginNginx, ServerIgnoringTheRangeRestartsTheFile)
{
    write_file(root.path() + "/www/norange/big.bin", big);
    const std::string target = local.file("restart.bin");
    write_file(target, big.substr(0, 50000));
    Recorder recorder;
    ASSERT_EQ(fetch_recorded(nginx->url("/norange/big.bin"), target, &recorder, true), UPD_DL_OK);
    EXPECT_TRUE(updtest::read_file(target) == big);
    for (const dltest::Progress &p : recorder.calls)
        if (p.total > 0) {
            EXPECT_EQ(p.total, 300000);
        }
}

TEST_F(OriginNginx, ProgressFollowsThePhasesOfTheTransfer)
{
    Recorder recorder;
    ASSERT_EQ(fetch_recorded(nginx->url("/big.bin"), local.file("p.bin"), &recorder), UPD_DL_OK);
    // Guards the indexing of the first two calls below.
    ASSERT_GE(recorder.calls.size(), 3u);
    // Before the connection and after the request went out: 0 of -1.
    EXPECT_EQ(recorder.calls[0].done, 0);
    EXPECT_EQ(recorder.calls[0].total, -1);
    EXPECT_EQ(recorder.calls[1].done, 0);
    EXPECT_EQ(recorder.calls[1].total, -1);
    int last_done = 0;
    size_t phase = 0;  // 0 request, 1 header (0 of 0), 2 body
    // The phase may only move forward. A total of -1 is accepted only before any header call, and
    // 0 only before the body, so a call that falls back to an earlier phase fails. Within the
    // body, done may repeat but not shrink.
    for (const dltest::Progress &p : recorder.calls) {
        EXPECT_FLOAT_EQ(p.constant, 20.1f);
        if (p.total == -1) {
            EXPECT_EQ(phase, 0u);
            EXPECT_EQ(p.done, 0);
        } else if (p.total == 0) {
            EXPECT_LE(phase, 1u);
            phase = 1;
            EXPECT_EQ(p.done, 0);
        } else {
            phase = 2;
            EXPECT_EQ(p.total, 300000);
            EXPECT_GE(p.done, last_done);
            last_done = p.done;
        }
    }
    EXPECT_EQ(phase, 2u);
    EXPECT_EQ(recorder.calls.back().done, 300000);
}

// How much is on disk at the cancel depends on how the data arrived, so the size is only bounded:
// at least one byte, less than the whole. What is there must be an exact prefix of the file,
// unlike a refused status, which leaves it empty.
TEST_F(OriginNginx, CancelDuringTheBodyKeepsWhatWasWritten)
{
    Recorder recorder;
    recorder.cancel_at = 20000;
    const std::string target = local.file("cancelled.bin");
    EXPECT_EQ(fetch_recorded(nginx->url("/big.bin"), target, &recorder), UPD_DL_CANCELLED);
    const std::string got = updtest::read_file(target);
    EXPECT_GE(got.size(), 1u);
    EXPECT_LT(got.size(), big.size());
    EXPECT_TRUE(got == big.substr(0, got.size()));
}

TEST_F(OriginNginx, ChunkedAndCloseDelimitedBodiesAreDecoded)
{
    struct Case {
        const char *path;
        const char *body;
    } cases[] = {
        {"/chunked", "first part,second part"},
        {"/unframed", "until close here"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Recorder recorder;
        const std::string target = local.file("framed.txt");
        ASSERT_EQ(fetch_recorded(nginx->url(c.path), target, &recorder), UPD_DL_OK);
        EXPECT_EQ(updtest::read_file(target), c.body);
        // The total is unknown until the end, then it is the length.
        const int length = static_cast<int>(strlen(c.body));
        EXPECT_EQ(recorder.calls.back().done, length);
        EXPECT_EQ(recorder.calls.back().total, length);
        // Each call but the last must have a total of 0 or less, since neither framing announces a
        // length. For /chunked the last call then reports 22 of 22.
        for (size_t i = 0; i + 1 < recorder.calls.size(); ++i) EXPECT_LE(recorder.calls[i].total, 0);
    }
}

}  // namespace
