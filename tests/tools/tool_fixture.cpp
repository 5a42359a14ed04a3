// The shared fixture of the updctl tests.
#include "tool_fixture.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace tooltest {

void ToolTest::publish(const std::string &source, const std::string &name)
{
    const auto r = run_updctl({"publish", source, www + "/" + name});
    // Ends only this method. A caller that must not go on without the published tree wraps the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(r.status, 0) << r.describe();
}

ToolResult ToolTest::update(const std::string &remote, const std::vector<std::string> &extra)
{
    std::vector<std::string> args{"update", "--remote", remote, "--local", local};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_updctl(args);
}

bool wait_until(const std::function<bool()> &ready)
{
    // Counts rounds, not time, so whatever `ready` itself takes is added to the 10 ms sleeps.
    for (int i = 0; i < 3000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool wait_for_path(const std::string &path)
{
    return wait_until([&] { return updtest::path_exists(path); });
}

void make_parent_directories(const std::string &path)
{
    // Starting at 1 skips the root's slash: "/a/b/c" creates "/a", then "/a/b". With a trailing
    // slash the last directory is created too.
    for (std::string::size_type slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string parent = path.substr(0, slash);
        // EEXIST is the usual case for the upper directories.
        if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + parent + ": " + std::strerror(errno));
    }
}

}  // namespace tooltest
