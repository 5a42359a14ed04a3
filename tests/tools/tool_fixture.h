// The fixture the updctl tests share: one temporary directory per test with
// a source tree, nginx's root and a local tree, and the commands run on them.
#ifndef UPD_TESTS_TOOLS_TOOL_FIXTURE_H
#define UPD_TESTS_TOOLS_TOOL_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/servers.h"
#include "tool_runner.h"

namespace tooltest {

class ToolTest : public ::testing::Test {
protected:
    updtest::TempDir dir;
    std::string src = dir.file("src");      // a tree to publish
    std::string www = dir.file("www");      // nginx's root
    std::string local = dir.file("local");  // the tree update and loop keep

    // "updctl publish SOURCE www/NAME"; a failure fails the test.
    void publish(const std::string &source, const std::string &name);

    // "updctl update --remote REMOTE --local local EXTRA...".
    ToolResult update(const std::string &remote, const std::vector<std::string> &extra = {});
};

// Asks `ready` every 10 ms, 3000 times at most (about 30 s); true once it
// answered true.
bool wait_until(const std::function<bool()> &ready);

// Waits until `path` exists (a transfer has started).
bool wait_for_path(const std::string &path);

// Creates the directories on the way to `path`, not `path` itself.
void make_parent_directories(const std::string &path);

}  // namespace tooltest

#endif
