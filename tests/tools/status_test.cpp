// updctl status: what a state file recorded, after real passes of the loop
// against nginx and for files written by hand, as text and as one JSON
// object read by Python's json module.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/servers.h"
#include "json_events.h"
#include "tool_fixture.h"

using tooltest::run_updctl;
using updtest::write_file;

namespace {

// Splits the text at newlines, so a match counts only at the start of a line: "last run: never"
// does not satisfy "never". An empty text has no lines and gives false.
bool has_line_starting(const std::string &text, const std::string &start)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, start.size(), start) == 0) return true;
    return false;
}

// Both names in SetUp refer to paths under the test's own temporary directory, so no state file
// carries over from one test to another.
class StatusTest : public tooltest::ToolTest {
protected:
    // `dir` belongs to the base class and is constructed before this member, so it can be used
    // here.
    std::string state = dir.file("loop.state");

    void SetUp() override
    {
        write_file(src + "/a.txt", "alpha\n");
        // An ASSERT inside publish() leaves only publish(). This wrapper makes SetUp stop as well,
        // and googletest then skips the test body.
        ASSERT_NO_FATAL_FAILURE(publish(src, "app"));
    }
};

// After each kind of pass of loop --once, status shows what it recorded.
TEST_F(StatusTest, ShowsWhatTheLoopRecorded)
{
    updtest::Nginx nginx(www);
    // The failed row expects a connection error, so it uses a port other than the one nginx serves
    // on.
    const std::string refused = "http://127.0.0.1:" + std::to_string(updtest::free_port()) + "/app/";
    // The order of the rows matters, because each pass starts from the tree and the state file the
    // previous one left. The first installs a.txt, the second finds the same tree already there,
    // and the third fails once, hence exactly one failed pass. Times are compared only up to the
    // century, "20", since they come from the real clock.
    const struct {
        const char *label;
        std::string remote;
        int loop_status;
        std::vector<std::string> lines;  // each must start a line of the text
        std::vector<std::string> json;   // each must be in the object's line
    } rows[] = {
        {"updated",
         nginx.url("/app/"),
         0,
         {"last check: 20", "last run: 20", "last outcome: updated (20", "last error: none"},
         {"last_outcome=\"updated\"", "last_run=\"20", "failed_passes=0"}},
        {"up to date",
         nginx.url("/app/"),
         0,
         {"last check: 20", "last run: 20", "last outcome: up-to-date (20", "last error: none"},
         {"last_outcome=\"up-to-date\"", "last_check=\"20"}},
        {"failed",
         refused,
         2,
         {"last outcome: failed (20", "last error: update failed: cannot connect to the server",
          "failed passes: 1 (next try 20"},
         {"last_outcome=\"failed\"", "last_error=\"update failed: cannot connect to the server", "failed_passes=1",
          "retry_time=\"20", "last_error_time=\"20"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        // Due: the last check long past.
        std::string kept = updtest::read_or_empty(state);
        // Before the first row no pass has recorded a check, so nothing is found to replace.
        const size_t check = kept.find("last_check_time ");
        // Replaces from the key up to, but not including, the newline: "last_check_time
        // 1700000000" becomes "last_check_time 1000" and the lines around it stay as they were.
        // Without this the second row would start well within the 3600 second interval of the
        // first.
        if (check != std::string::npos) kept.replace(check, kept.find('\n', check) - check, "last_check_time 1000");
        write_file(state, kept);
        const auto loop = run_updctl(
            {"loop", "--remote", row.remote, "--local", local, "--interval", "3600", "--state", state, "--once"});
        // Fatal, unlike the checks below: the status output and the later rows both depend on this
        // pass having ended as planned.
        ASSERT_EQ(loop.status, row.loop_status) << loop.describe();

        const auto text = run_updctl({"status", "--state", state});
        EXPECT_EQ(text.status, 0) << text.describe();
        for (const auto &line : row.lines)
            EXPECT_TRUE(has_line_starting(text.out, line)) << "no line starts with '" << line << "'\n" << text.out;

        const auto json = run_updctl({"status", "--state", state, "--json"});
        EXPECT_EQ(json.status, 0) << json.describe();
        const std::string object = tooltest::python_events(dir, json.out);
        // The converted event starts with its name and a space, so this tells a status object from
        // a failure object.
        EXPECT_EQ(object.compare(0, 7, "status "), 0) << object << json.out;
        // The first newline must also be the last character, which means one line and so one
        // object. For an empty string both sides would be npos and agree; the check above is what
        // rules that out.
        EXPECT_EQ(object.find('\n'), object.size() - 1) << "one object:\n" << object;
        EXPECT_NE(object.find("state=\"" + state + "\""), std::string::npos) << object;
        for (const auto &field : row.json) EXPECT_NE(object.find(field), std::string::npos) << field << "\n" << object;
    }
}

// Files written by hand: times in UTC, the never/none of an old file, an
// error text shown escaped; --config naming the state.
TEST_F(StatusTest, ReadsEveryStateFile)
{
    // The third row gets its state path from this file alone, so output that matches its content
    // shows that the path was taken from the configuration.
    const std::string config = dir.file("app.conf");
    write_file(config,
               "remote = http://127.0.0.1:1/app/\nlocal = " + local + "\ninterval = 60\nstate = " + state + "\n");
    // 1000000000 seconds after the epoch is 01:46:40 UTC on 2001-09-09; 999999000 is 16 min 40 s
    // earlier, 01:30:00, and 1000000021 is 21 s later, 01:47:01. A time of 0 reads as never, and a
    // missing outcome or error as none.
    const struct {
        const char *label;
        std::string content;
        std::vector<std::string> args;
        std::string out;
    } rows[] = {
        {"times only, as older versions wrote",
         "last_check_time 1000000000\nlast_run_time 0\n",
         {"--state", state},
         "last check: 2001-09-09T01:46:40Z\nlast run: never\nlast outcome: none\nlast error: none\n"},
        {"everything",
         "last_check_time 1000000000\nlast_run_time 999999000\nlast_outcome 1000000001 failed\n"
         "last_error 1000000001 update failed: \\x1b[31mred\\x5c (update result 10)\nfailed_passes 3\n"
         "retry_time 1000000021\n",
         {"--state", state},
         "last check: 2001-09-09T01:46:40Z\nlast run: 2001-09-09T01:30:00Z\n"
         "last outcome: failed (2001-09-09T01:46:41Z)\n"
         "last error: update failed: \\x1b[31mred\\x5c (update result 10) (2001-09-09T01:46:41Z)\n"
         "failed passes: 3 (next try 2001-09-09T01:47:01Z)\n"},
        {"named by the configuration",
         "last_check_time 1000000000\nlast_run_time 0\nlast_outcome 1000000000 busy\n",
         {"--config", config},
         "last check: 2001-09-09T01:46:40Z\nlast run: never\nlast outcome: busy (2001-09-09T01:46:40Z)\n"
         "last error: none\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        // Overwrites the file of the row before, so here the rows do not depend on each other.
        write_file(state, row.content);
        std::vector<std::string> args{"status"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const auto r = run_updctl(args);
        EXPECT_EQ(r.status, 0) << r.describe();
        // Compares the whole output, so a stray line fails too, such as "failed passes" where the
        // file records none.
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, "");
    }
    // The JSON form gives the error's bytes back as they were.
    write_file(state, rows[1].content);
    const auto json = run_updctl({"status", "--state", state, "--json"});
    EXPECT_EQ(json.status, 0) << json.describe();
    const std::string object = tooltest::python_events(dir, json.out);
    EXPECT_NE(object.find("last_error=\"update failed: \\u001b[31mred\\\\ (update result 10)\""), std::string::npos)
        << object;
    EXPECT_NE(object.find("last_check=\"2001-09-09T01:46:40Z\""), std::string::npos) << object;
}

// A file that is missing, damaged or no regular file: exit 2, saying why,
// also as a JSON failure object; no state named at all is a usage error.
TEST_F(StatusTest, AStateThatCannotBeReadFails)
{
    const std::string missing = dir.file("missing.state"), damaged = dir.file("damaged.state"),
                      folder = dir.file("folder.state");
    // Only the first line is at fault: "soon" is not a number. The message must quote that line,
    // not the good one after it.
    write_file(damaged, "last_check_time soon\nlast_run_time 1\n");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const struct {
        const char *label;
        std::vector<std::string> args;
        int status;
        std::string says;
    } rows[] = {
        {"missing", {"--state", missing}, 2, "updctl status: " + missing + " does not exist"},
        {"damaged",
         {"--state", damaged},
         2,
         "updctl status: " + damaged + ": cannot read the line 'last_check_time soon'"},
        {"a directory", {"--state", folder}, 2, "updctl status: " + folder + " is not a regular file"},
        {"none named", {}, 64, "updctl status: --state FILE (or --config, --instance) is required"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<std::string> args{"status"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const auto r = run_updctl(args);
        EXPECT_EQ(r.status, row.status) << r.describe();
        // Without --json a failure leaves standard output empty, and the reason goes to standard
        // error.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
        // The usage error, status 64, is checked as text only; the JSON failure object is expected
        // for status 2.
        if (row.status != 2) continue;
        args.push_back("--json");
        const auto json = run_updctl(args);
        EXPECT_EQ(json.status, 2) << json.describe();
        const std::string object = tooltest::python_events(dir, json.out);
        EXPECT_EQ(object.compare(0, 8, "failure "), 0) << object;
        // The closing quote is left out of the search, so the message may go on after the expected
        // words.
        EXPECT_NE(object.find("message=\"" + row.says), std::string::npos) << object;
    }
}

}  // namespace
