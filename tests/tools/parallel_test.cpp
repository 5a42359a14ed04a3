// updctl's speed options: --parallel and --hash-threads on the command line
// and in configuration files, kept-alive connections, and the output of
// files fetched side by side.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json_events.h"
#include "support/servers.h"
#include "tool_fixture.h"
#include "tree_helpers.h"

using tooltest::count_lines_with;
using tooltest::read_tree;
using tooltest::run_updctl;
using updtest::write_file;

namespace {

class ParallelTest : public tooltest::ToolTest {
protected:
    // Twenty files in directories that share parents.
    void PublishTree()
    {
        for (int i = 0; i < 20; ++i) {
            const std::string n = std::to_string(i);
            write_file(src + "/" + (i % 2 ? "a/b/" : "c/") + "f" + n,
                       updtest::random_bytes(static_cast<size_t>(1000 + 5000 * i), static_cast<unsigned>(i)));
        }
        publish(src, "app");
    }

    // nginx logging each request with its connection's serial number.
    std::string ConnectionLogDirectives() const { return "access_log " + connection_log + " conn;"; }
    const std::string connection_log = dir.file("connections.log");
    const std::string log_format = "log_format conn '$connection $request';";
};

// The connections of the requests in a log of ConnectionLogDirectives, and
// how many requests there were.
std::set<std::string> connections_of(const std::string &log, int *requests)
{
    std::set<std::string> connections;
    std::istringstream lines(log);
    std::string line;
    *requests = 0;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        ++*requests;
        connections.insert(line.substr(0, line.find(' ')));
    }
    return connections;
}

TEST_F(ParallelTest, ParallelUpdateInstallsTheTreeAndTellsEachFileOnce)
{
    PublishTree();
    updtest::Nginx nginx(www, ConnectionLogDirectives(), log_format);
    struct Case {
        const char *parallel;
        bool json;
        size_t most_connections;  // kept alive: never one per file
    } cases[] = {{"1", false, 1}, {"4", false, 4}, {"8", true, 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("--parallel ") + c.parallel);
        std::filesystem::remove_all(local);
        write_file(connection_log, "");
        std::vector<std::string> extra{"--parallel", c.parallel};
        if (c.json) extra.push_back("--json");
        const auto r = update(nginx.url("/app/"), extra);
        ASSERT_EQ(r.status, 0) << r.describe();
        EXPECT_EQ(read_tree(local), read_tree(src));
        for (const auto &file : read_tree(src)) {
            if (c.json) {
                const std::string events = tooltest::python_events(dir, r.out);
                int told = 0;
                for (const std::string &e : tooltest::events_named(events, "fetched")) {
                    if (e.find("file=\"" + file.first + "\"") != std::string::npos) ++told;
                }
                EXPECT_EQ(told, 1) << file.first << "\n" << events;
            } else {
                EXPECT_EQ(count_lines_with(r.out, "fetched " + file.first + " ("), 1) << r.out;
            }
        }
        // The index and 20 payloads over a few kept-alive connections.
        int requests = 0;
        std::set<std::string> connections;
        tooltest::wait_until([&] {
            connections = connections_of(updtest::read_or_empty(connection_log), &requests);
            return requests >= 21;
        });
        EXPECT_EQ(requests, 21) << updtest::read_file(connection_log);
        EXPECT_GE(connections.size(), 1u);
        EXPECT_LE(connections.size(), c.most_connections) << updtest::read_file(connection_log);
    }
}

TEST_F(ParallelTest, CountsOutsideTheirRangeAreUsageErrors)
{
    const std::vector<std::string> session{"--remote", "http://127.0.0.1:9/app/", "--local", local};
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"update", "--parallel", "0"}, "--parallel takes a whole number from 1 to 32"},
        {{"update", "--parallel", "33"}, "--parallel takes a whole number from 1 to 32"},
        {{"loop", "--parallel", "x", "--interval", "1", "--state", dir.file("s")},
         "--parallel takes a whole number from 1 to 32"},
        {{"update", "--parallel", "-1"}, "--parallel takes a whole number from 1 to 32"},
        {{"update", "--parallel", "99999999999"}, "--parallel takes a whole number from 1 to 32"},
        {{"check", "--hash-threads", "0"}, "--hash-threads takes a whole number from 1 to 64"},
        {{"update", "--hash-threads", "65"}, "--hash-threads takes a whole number from 1 to 64"},
        {{"check", "--parallel", "2"}, "unknown option '--parallel'"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), session.begin(), session.end());
        const auto r = run_updctl(args);
        EXPECT_EQ(r.status, 64) << r.describe();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.describe();
        EXPECT_FALSE(updtest::path_exists(local)) << r.describe();
    }
}

TEST_F(ParallelTest, ConfigurationFilesHoldTheCounts)
{
    PublishTree();
    updtest::Nginx nginx(www);
    struct Case {
        const char *command;
        const char *lines;
        int status;
        const char *message;
    } cases[] = {
        {"update", "parallel = 4\nhash-threads = 2\n", 0, ""},
        // check takes no --parallel: the key is skipped, as loop's interval is.
        {"check", "parallel = 4\nhash-threads = 3\n", 0, ""},
        {"update", "parallel = 40\n", 64, "--parallel takes a whole number from 1 to 32"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.command) + ": " + c.lines);
        std::filesystem::remove_all(local);
        const std::string file = dir.file("speed.conf");
        write_file(file, "remote = " + nginx.url("/app/") + "\nlocal = " + local + "\n" + c.lines);
        const auto r = run_updctl({c.command, "--config", file});
        EXPECT_EQ(r.status, c.status) << r.describe();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.describe();
        if (c.status == 0 && std::string(c.command) == "update") {
            EXPECT_EQ(read_tree(local), read_tree(src));
        }
    }
}

TEST_F(ParallelTest, HelpNamesTheOptions)
{
    struct Case {
        const char *command;
        std::vector<std::string> options;
    } cases[] = {
        {"update", {"--parallel N", "--hash-threads N"}},
        {"loop", {"--parallel", "--hash-threads"}},
        {"check", {"--hash-threads N"}},
    };
    for (const Case &c : cases) {
        const auto r = run_updctl({c.command, "--help"});
        ASSERT_EQ(r.status, 0) << r.describe();
        for (const std::string &option : c.options) EXPECT_NE(r.out.find(option), std::string::npos) << r.out;
    }
}

}  // namespace
