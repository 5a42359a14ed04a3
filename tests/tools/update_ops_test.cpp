// updctl update and check for scripts: --json events as Python's json
// module reads them, and the exit statuses with and without --exit-code.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "support/servers.h"
#include "json_events.h"
#include "tool_fixture.h"
#include "tree_helpers.h"

using tooltest::events_named;
using tooltest::python_events;
using tooltest::read_tree;
using tooltest::run_updctl;
using updtest::path_exists;
using updtest::write_file;

namespace {

// Runs the updctl tool against a local nginx and compares its output, exit status and the
// resulting tree with what was published. A test fills src, publish() turns it into an indexed
// tree under www, and the server hands that tree to update() or run_updctl(), which work on local.
// With --json, the captured output goes through python_events(), which gives one text line per
// event, and the expected lines list their keys in alphabetical order. The directories come from
// the fixture and last for a whole test, so runs build on each other: reordering them changes what
// a later run finds to do.
class UpdateOpsTest : public tooltest::ToolTest {};

// One update with a new file, a replaced one and a removal: every stdout
// line is a JSON object; the events in order, with their counts, sizes
// and names; nothing human on stdout.
TEST_F(UpdateOpsTest, JsonEventsOfAnUpdate)
{
    write_file(src + "/old.txt", "old\n");
    write_file(src + "/gone.txt", "to be removed\n");
    publish(src, "app");
    updtest::Nginx nginx(www);
    // This first run only sets the scene: it puts old.txt and gone.txt into local. Without it the
    // second run would have nothing to replace or remove, and both files with content would count
    // as new.
    ASSERT_EQ(update(nginx.url("/app/")).status, 0);
    write_file(src + "/old.txt", "new content\n");
    write_file(src + "/sub/new.bin", updtest::random_bytes(200000, 3));
    ASSERT_EQ(unlink((src + "/gone.txt").c_str()), 0);
    // Changing src alone is not visible to the tool. Publishing again makes the served index list
    // the new content and leave out gone.txt, which is how the removal becomes known.
    publish(src, "app");

    const auto r = update(nginx.url("/app/"), {"--json"});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(read_tree(local), read_tree(src));
    const std::string events = python_events(dir, r.out);
    EXPECT_EQ(events.find("BAD"), std::string::npos) << events << r.out;
    // Comparing the position with 0 demands that this is the very first event, not just one that
    // occurs somewhere. The location is empty because no --location was given.
    EXPECT_EQ(events.find("check location=\"\" url=\"" + nginx.url("/app/versions.dat") + "\"\n"), 0u) << events;
    // New and replaced files are counted apart here: sub/new.bin gives fetch=1 and old.txt gives
    // replace=1. Both have to be downloaded, so two fetched events and fetched=2 would be the sum,
    // yet the done event below keeps the same split with fetched=1 and replaced=1.
    EXPECT_NE(events.find("checked fetch=1 location=\"\" remove=1 replace=1\n"), std::string::npos) << events;
    const auto fetched = events_named(events, "fetched");
    ASSERT_EQ(fetched.size(), 2u) << events;
    const struct {
        const char *name;
    } payloads[] = {{"old.txt"}, {"sub/new.bin"}};
    for (const auto &p : payloads) {
        struct stat info;
        // The bytes value is the size of the compressed payload as served, not of the installed
        // file, so it is read from disk instead of being written down as 200000 for sub/new.bin.
        ASSERT_EQ(stat((www + "/app/kiv/" + p.name + ".gzip").c_str(), &info), 0);
        // The expected text stops at "seconds=" because the duration differs from run to run.
        const std::string prefix =
            "fetched bytes=" + std::to_string(info.st_size) + " file=\"" + p.name + "\" seconds=";
        bool seen = false;
        // Any of the fetched lines may match, so the test does not fix the order in which the two
        // payloads arrive.
        for (const std::string &line : fetched) seen = seen || line.compare(0, prefix.size(), prefix) == 0;
        EXPECT_TRUE(seen) << prefix << "\n" << events;
    }
    EXPECT_NE(events.find("replaced file=\"old.txt\"\n"), std::string::npos) << events;
    EXPECT_NE(events.find("installed file=\"sub/new.bin\"\n"), std::string::npos) << events;
    EXPECT_NE(events.find("removed file=\"gone.txt\"\n"), std::string::npos) << events;
    const std::string done = "done fetched=1 outcome=\"updated\" removed=1 replaced=1 status=0\n";
    // The subtraction below is unsigned: with output shorter than the done line it would wrap
    // round and substr would throw, hiding the real output. Comparing the tail also proves that
    // done is the last event.
    ASSERT_GE(events.size(), done.size());
    EXPECT_EQ(events.substr(events.size() - done.size()), done) << events;

    // Up to date: the check, and done with its own outcome and status.
    for (const auto &c : {std::make_pair(std::vector<std::string>{"--json"}, 0),
                          std::make_pair(std::vector<std::string>{"--json", "--exit-code"}, 1)}) {
        // Both passes find the tree unchanged, so only the option differs: 0 without --exit-code
        // and 1 with it. The done event must carry the same number as the process status.
        const auto again = update(nginx.url("/app/"), c.first);
        EXPECT_EQ(again.status, c.second) << again.describe();
        const std::string quiet = python_events(dir, again.out);
        EXPECT_NE(quiet.find("checked fetch=0 location=\"\" remove=0 replace=0\n"), std::string::npos) << quiet;
        EXPECT_NE(quiet.find("done fetched=0 outcome=\"up-to-date\" removed=0 replaced=0 status=" +
                             std::to_string(c.second) + "\n"),
                  std::string::npos)
            << quiet;
        EXPECT_EQ(quiet.find("BAD"), std::string::npos) << quiet;
    }
}

// Failures as events: both result codes with their messages, the status
// and URL of the failed download, the human line; a retry event between
// tries; the human lines on stderr still.
TEST_F(UpdateOpsTest, JsonEventsOfFailuresAndRetries)
{
    // Nothing has been published in this test, so the request for /app/versions.dat is answered
    // with 404.
    updtest::Nginx nginx(www);
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(updtest::free_port()) + "/app/";
    const struct {
        const char *label;
        std::string remote;
        std::vector<std::string> extra;
        std::vector<std::string> expected;  // parts of the event lines
        int retries;
    } cases[] = {
        {"missing index",
         nginx.url("/app/"),
         {},
         {"failure download_code=14 download_message=", "stage=\"check\" status=404 update_code=17 update_message=",
          "url=\"" + nginx.url("/app/versions.dat") + "\""},
         0},
        {"no server",
         nowhere,
         {"--retry", "1"},
         {"failure download_code=7 download_message=", "stage=\"check\" update_code=10 update_message=",
          "retry attempt=2 delay="},
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> extra{"--json"};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        const auto r = update(c.remote, extra);
        EXPECT_EQ(r.status, 2) << r.describe();
        const std::string events = python_events(dir, r.out);
        EXPECT_EQ(events.find("BAD"), std::string::npos) << events << r.out;
        // The parts pin neighbouring keys too. With no server there is no HTTP answer, so the
        // expected text goes from stage straight to update_code; a status key between them would
        // make the search fail.
        for (const std::string &part : c.expected)
            EXPECT_NE(events.find(part), std::string::npos) << part << "\n" << events;
        // Each try reports its own failure, and a retry event stands between two tries. With
        // --retry 1 that makes two failures and one retry, whose attempt=2 names the try about to
        // start; the missing index gives one failure and no retry.
        EXPECT_EQ(events_named(events, "failure").size(), static_cast<size_t>(c.retries + 1)) << events;
        EXPECT_EQ(events_named(events, "retry").size(), static_cast<size_t>(c.retries)) << events;
        for (const std::string &failure : events_named(events, "failure"))
            EXPECT_NE(failure.find("message=\"updctl update: check of "), std::string::npos) << failure;
        EXPECT_NE(r.err.find("updctl update: check of "), std::string::npos) << r.err;
        const std::string done = "done fetched=0 outcome=\"failed\" removed=0 replaced=0 status=2\n";
        ASSERT_GE(events.size(), done.size()) << events;
        EXPECT_EQ(events.substr(events.size() - done.size()), done) << events;
    }
}

// check --json: the would_* events and the counts of done.
TEST_F(UpdateOpsTest, JsonEventsOfACheck)
{
    write_file(src + "/a.txt", "alpha\n");
    write_file(src + "/b.txt", "beta\n");
    publish(src, "app");
    updtest::Nginx nginx(www);
    // An outdated b.txt and an absent a.txt give the check one file of each kind to report.
    write_file(local + "/b.txt", "an older beta\n");
    const auto r = run_updctl({"check", "--remote", nginx.url("/app/"), "--local", local, "--json"});
    EXPECT_EQ(r.status, 0) << r.describe();
    const std::string events = python_events(dir, r.out);
    EXPECT_EQ(events.find("BAD"), std::string::npos) << events << r.out;
    EXPECT_NE(events.find("would_fetch file=\"a.txt\"\n"), std::string::npos) << events;
    EXPECT_NE(events.find("would_replace file=\"b.txt\"\n"), std::string::npos) << events;
    // For a check these counts mean planned work: fetched=1 is a.txt and replaced=1 is b.txt,
    // although neither is installed. Pending changes still give status 0 here, as --exit-code is
    // not passed.
    EXPECT_NE(events.find("done fetched=1 outcome=\"changes\" removed=0 replaced=1 status=0\n"), std::string::npos)
        << events;
    EXPECT_FALSE(path_exists(local + "/a.txt"));
}

// The origin's Basic credentials for update and check, with the password
// from a file, the environment or (warned about) the command line.
TEST_F(UpdateOpsTest, OriginCredentialsReachTheServer)
{
    write_file(src + "/a.txt", "behind Basic\n");
    publish(src, "app");
    write_file(dir.file("htpasswd"), "reader:" + updtest::apr1_hash("s3cret pass") + "\n");
    updtest::Nginx nginx(www, "location /app/ { auth_basic \"origin\"; auth_basic_user_file " + dir.file("htpasswd") +
                                  "; }");
    const std::string good_file = dir.file("good.password"), bad_file = dir.file("bad.password");
    // The file ends with a newline, but the hash above covers the password without it, so the good
    // cases pass only if the line end is not sent as part of the password.
    write_file(good_file, "s3cret pass\n");
    write_file(bad_file, "wrong\n");
    ASSERT_EQ(chmod(good_file.c_str(), 0600), 0);
    ASSERT_EQ(chmod(bad_file.c_str(), 0600), 0);
    const std::string warning = "warning: a password on the command line can be read by other users (ps)";
    const struct {
        const char *label;
        const char *command;
        std::vector<std::string> extra;
        const char *environment;  // UPDCTL_PASSWORD, or null
        int status;
        bool warned;
    } cases[] = {
        {"no credentials", "update", {}, nullptr, 2, false},
        {"wrong password", "update", {"--user", "reader", "--password-file", bad_file}, nullptr, 2, false},
        {"check with a password file", "check", {"--user", "reader", "--password-file", good_file}, nullptr, 0, false},
        {"from the environment", "check", {"--user", "reader"}, "s3cret pass", 0, false},
        {"on the command line", "check", {"--user", "reader", "--password", "s3cret pass"}, nullptr, 0, true},
        {"update with a password file",
         "update",
         {"--user", "reader", "--password-file", good_file},
         nullptr,
         0,
         false},
    };
    // The cases share one local directory and their order matters: the checks expect a.txt to be
    // still absent, so the row that really updates has to stay last.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.environment) setenv("UPDCTL_PASSWORD", c.environment, 1);
        std::vector<std::string> args{c.command, "--remote", nginx.url("/app/"), "--local", local};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto r = run_updctl(args);
        // The variable is set in the test process itself, so it is removed straight after the run;
        // otherwise the following cases would start with a password they are not meant to have.
        unsetenv("UPDCTL_PASSWORD");
        EXPECT_EQ(r.status, c.status) << r.describe();
        // The comparison works both ways: the warning must appear for --password and must be
        // absent for a password file, the environment or no credentials.
        EXPECT_EQ(r.err.find("updctl " + std::string(c.command) + ": " + warning) != std::string::npos, c.warned)
            << r.describe();
        if (c.status != 0) {
            EXPECT_NE(r.err.find("(update result 16)"), std::string::npos) << r.describe();
        } else if (std::string(c.command) == "check") {
            EXPECT_NE(r.out.find("would fetch a.txt"), std::string::npos) << r.describe();
        }
    }
    EXPECT_EQ(read_tree(local), read_tree(src));
}

// With a domain the credentials wait for the server's challenge: the 401's
// body comes first, complete, and the same payload is asked for again.
// Only the payload itself is a fetched file, with its own size.
TEST_F(UpdateOpsTest, AChallengeBodyIsNoFetchedFile)
{
    write_file(src + "/a.txt", std::string(3000, 'a'));
    publish(src, "app");
    write_file(dir.file("htpasswd"), "reader:" + updtest::apr1_hash("pass") + "\n");
    updtest::Nginx nginx(www, "location /app/ { auth_basic \"origin\"; auth_basic_user_file " + dir.file("htpasswd") +
                                  "; }");
    const std::string password = dir.file("password");
    write_file(password, "pass\n");
    ASSERT_EQ(chmod(password.c_str(), 0600), 0);
    const auto r = run_updctl({"update", "--remote", nginx.url("/app/"), "--local", local, "--json", "--user", "reader",
                               "--domain", "LAB", "--password-file", password});
    ASSERT_EQ(r.status, 0) << r.describe();
    const std::string events = python_events(dir, r.out);
    const auto fetched = events_named(events, "fetched");
    // Counting the 401 body as a file would give two events here, one for the challenge and one
    // for the payload.
    ASSERT_EQ(fetched.size(), 1u) << events;
    struct stat info;
    ASSERT_EQ(stat((www + "/app/kiv/a.txt.gzip").c_str(), &info), 0);
    const std::string prefix = "fetched bytes=" + std::to_string(info.st_size) + " file=\"a.txt\" seconds=";
    EXPECT_EQ(fetched[0].compare(0, prefix.size(), prefix), 0) << events;
    EXPECT_EQ(read_tree(local), read_tree(src));
}

// update --state FILE (or an instance's state file) keeps the outcome and
// the last failure for "updctl status".
TEST_F(UpdateOpsTest, TheOutcomeIsKeptInTheStateFile)
{
    write_file(src + "/a.txt", "alpha\n");
    publish(src, "app");
    updtest::Nginx nginx(www);
    const std::string state = dir.file("app.state");
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(updtest::free_port()) + "/app/";
    // The rows depend on each other through local and the state file: the first run installs
    // a.txt, the second therefore finds nothing to do, and the third cannot connect and replaces
    // the kept outcome.
    const struct {
        std::string remote;
        int status;
        const char *outcome;
    } cases[] = {
        {nginx.url("/app/"), 0, "updated"},
        {nginx.url("/app/"), 0, "up-to-date"},
        {nowhere, 2, "failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.outcome);
        const auto r = update(c.remote, {"--state", state, "--retry", "0"});
        EXPECT_EQ(r.status, c.status) << r.describe();
        const std::string kept = updtest::read_or_empty(state);
        EXPECT_NE(kept.find(" " + std::string(c.outcome) + "\n"), std::string::npos) << kept;
        EXPECT_NE(kept.find("last_outcome "), std::string::npos) << kept;
        const size_t check = kept.find("last_check_time ");
        // This has to stop the test on a missing key: npos + 16 wraps round to 15, and the next
        // line would then parse unrelated text.
        ASSERT_NE(check, std::string::npos) << kept;
        // The key with its trailing space is 16 characters long, so the number starts there; stoul
        // stops at the line end and throws if no digit follows.
        EXPECT_GT(std::stoul(kept.substr(check + 16)), 0u) << kept;
    }
    const std::string kept = updtest::read_or_empty(state);
    EXPECT_NE(kept.find("updctl update: check of " + nowhere + "versions.dat failed"), std::string::npos) << kept;
    // Reading the state succeeds with status 0 even though the outcome it shows is a failure.
    const auto status = run_updctl({"status", "--state", state});
    EXPECT_EQ(status.status, 0) << status.describe();
    EXPECT_NE(status.out.find("failed"), std::string::npos) << status.describe();
}

}  // namespace
