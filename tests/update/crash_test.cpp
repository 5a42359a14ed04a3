// Crash safety: a host killed with SIGKILL at random moments of its runs
// never leaves a partial file under an installed name, and a final run
// completes the update.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "update_helpers.h"

#ifndef UPD_CRASH_HOST
#error "UPD_CRASH_HOST must name the crash host program"
#endif

namespace {

using updtest::PublishedTree;

// Two versions of a tree.  "obsolete" exists in the first and is deleted by
// the second.
struct Version {
    std::map<std::string, std::string> files;
};

const char *const kNames[] = {"a.bin", "b.bin", "c.bin", "lib/d.bin", "lib/deep/e.bin"};

// The first file is large enough to be slowed down by the server, the
// others are small; random bytes do not compress, so every payload is as
// large as its file.
Version make_version(unsigned seed)
{
    Version v;
    size_t size = 56 * 1024 + seed;
    for (const char *name : kNames) {
        v.files[name] = updtest::random_bytes(size, seed * 31 + static_cast<unsigned>(name[0]));
        size = 4 * 1024 + seed;
    }
    return v;
}

void publish(PublishedTree &tree, const Version &v, bool with_obsolete)
{
    tree.clear();
    for (const auto &f : v.files) tree.add(f.first, f.second);
    if (with_obsolete) {
        tree.add("obsolete", "obsolete contents");
    } else {
        tree.add("obsolete", "", '-');
    }
    tree.publish();
}

int run_host(const std::string &base, const std::string &local_dir)
{
    const std::string dir = local_dir + "/";
    const pid_t pid = fork();
    if (pid == 0) {
        execl(UPD_CRASH_HOST, UPD_CRASH_HOST, base.c_str(), dir.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CrashSafety, KilledRunsLeaveOldOrNewFiles)
{
    updtest::TempDir server_root;
    updtest::TempDir local_dir;
    updtest::TempDir logs;
    PublishedTree tree(server_root.path());
    // Slow enough that a run takes about a second.
    updtest::Nginx nginx(server_root.path(), "limit_rate 40k;");
    const std::string base = nginx.url("/");

    const Version old_version = make_version(1);
    const Version new_version = make_version(2);
    for (const auto &f : old_version.files) updtest::write_file(local_dir.file(f.first), f.second);
    updtest::write_file(local_dir.file("obsolete"), "obsolete contents");

    // One unkilled run installs the new version and shows how long a run
    // takes here, which spreads the kills over whole runs.
    publish(tree, new_version, false);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(run_host(base, local_dir.path()), UPD_OK) << updtest::read_file(logs.file("host.log"));
    const long long run_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

    std::mt19937 rng(20261222);
    std::uniform_int_distribution<long long> kill_after_ms(0, run_ms);
    // The version that the large file does not have yet, so that every
    // round has work.
    auto other_version_is_new = [&] {
        return updtest::read_file(local_dir.file(kNames[0])) != new_version.files.at(kNames[0]);
    };
    int killed_running = 0;
    for (int round = 0; round < 40; ++round) {
        const bool publish_new = other_version_is_new();
        publish(tree, publish_new ? new_version : old_version, !publish_new);

        updtest::ChildProcess host;
        host.start({UPD_CRASH_HOST, base, local_dir.path() + "/"}, logs.file("host.log"));
        std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms(rng)));
        if (host.running()) ++killed_running;
        host.stop(SIGKILL, 0);

        for (const char *name : kNames) {
            const std::string path = local_dir.file(name);
            ASSERT_TRUE(updtest::path_exists(path)) << "round " << round << ": " << name << " is gone";
            const std::string now = updtest::read_file(path);
            EXPECT_TRUE(now == old_version.files.at(name) || now == new_version.files.at(name))
                << "round " << round << ": " << name << " is partial (" << now.size() << " bytes)";
        }
        if (updtest::path_exists(local_dir.file("obsolete"))) {
            EXPECT_EQ(updtest::read_file(local_dir.file("obsolete")), "obsolete contents") << "round " << round;
        }
        if (HasFailure()) break;
    }
    // Most kills must have hit a running host, or the test proves nothing.
    EXPECT_GE(killed_running, 20) << "a run takes " << run_ms << " ms";

    const bool final_new = other_version_is_new();
    const Version &final_version = final_new ? new_version : old_version;
    publish(tree, final_version, !final_new);
    ASSERT_EQ(run_host(base, local_dir.path()), UPD_OK) << updtest::read_file(logs.file("host.log"));
    for (const char *name : kNames) {
        EXPECT_EQ(updtest::read_file(local_dir.file(name)), final_version.files.at(name)) << name;
    }
    EXPECT_EQ(updtest::path_exists(local_dir.file("obsolete")), !final_new);
    EXPECT_EQ(run_host(base, local_dir.path()), UPD_NOTHING_TO_DO);
}

}  // namespace
