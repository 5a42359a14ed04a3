// Runs that fetch several payloads at once (UPD_OPT_PARALLEL), against
// nginx: the tree they leave, the answer of a failed run, cancels, and the
// progress callback called one call at a time.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "update_helpers.h"

namespace {

using updtest::Host;
using updtest::PublishedTree;
using Names = std::vector<std::string>;

// Every file below dir: its contents and permission bits.
std::map<std::string, std::pair<std::string, mode_t>> tree_of(const std::string &dir)
{
    std::map<std::string, std::pair<std::string, mode_t>> tree;
    for (const std::string &name : updtest::files_under(dir)) {
        struct stat st;
        const std::string path = dir + "/" + name;
        if (lstat(path.c_str(), &st) != 0) continue;
        tree[name] = {updtest::read_or_empty(path), st.st_mode & 07777};
    }
    return tree;
}

// The threads of this process now.
int thread_count()
{
    int count = 0;
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    while (const dirent *task = readdir(tasks)) {
        if (task->d_name[0] != '.') ++count;
    }
    closedir(tasks);
    return count;
}

// What the progress callback saw: whether two calls ever overlapped, the
// most threads the process had during a call, and each call's file.
struct Watch {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::mutex lock;  // only for the records below, taken inside the call
    int most_threads = 0;
    int calls = 0;
    std::set<std::string> urls;
    bool mismatched = false;  // a call whose URL and local file are not one file's
    int cancel_after = -1;    // calls before the callback cancels; -1: never
};
Watch *g_watch = nullptr;

int watch_progress(void *context, int, int, float, int *cancel)
{
    Watch &watch = *g_watch;
    if (watch.inside.fetch_add(1) != 0) watch.overlapped = true;
    // Stay a moment, so that a second call made meanwhile would be seen.
    usleep(200);
    {
        std::lock_guard<std::mutex> hold(watch.lock);
        const UpdProgressInfo *info = static_cast<const UpdProgressInfo *>(context);
        ++watch.calls;
        const int threads = thread_count();
        if (threads > watch.most_threads) watch.most_threads = threads;
        if (info && info->remote_url && info->local_file) {
            const std::string url(info->remote_url), local(info->local_file);
            watch.urls.insert(url);
            const std::string base = local.substr(local.rfind('/') + 1);
            if (url.find("/" + base + ".gzip") == std::string::npos) watch.mismatched = true;
        } else {
            watch.mismatched = true;
        }
        if (watch.cancel_after >= 0 && watch.calls > watch.cancel_after && cancel) *cancel = 1;
    }
    watch.inside.fetch_sub(1);
    return 0;
}

class ParallelRun : public testing::Test {
protected:
    ParallelRun() : tree(server_root.path()) { g_watch = &watch; }
    ~ParallelRun() override { g_watch = nullptr; }

    void Serve(const std::string &directives = "") { nginx.reset(new updtest::Nginx(server_root.path(), directives)); }
    std::string base() const { return nginx->url("/"); }

    // A session for dir with `parallel` payloads at once and the watching
    // callback.
    std::unique_ptr<Host> HostFor(const std::string &dir, uint32_t parallel)
    {
        std::unique_ptr<Host> host(new Host(base(), dir));
        UpdSet(host->s, UPD_OPT_PARALLEL, parallel);
        UpdSet(host->s, UPD_OPT_PROGRESS, &watch_progress);
        return host;
    }

    updtest::TempDir server_root;
    PublishedTree tree;
    std::unique_ptr<updtest::Nginx> nginx;
    Watch watch;
};

// The local tree before each run of SameTreeAsOneAtATime.
void write_old_tree(const std::string &dir)
{
    updtest::write_file(dir + "/a/b/c0", "old c0");
    updtest::write_file(dir + "/a/b/gone", "to be removed");
    updtest::write_file(dir + "/top", "old top");
    updtest::write_file(dir + "/z/only", "to be removed too");
    updtest::write_file(dir + "/kept", "kept");
    chmod((dir + "/top").c_str(), 0750);
}

TEST_F(ParallelRun, SameTreeAsOneAtATime)
{
    // Files in directories that share parents, deletions and replace-only
    // lines among them.
    std::map<std::string, std::string> published;
    for (int i = 0; i < 12; ++i) {
        const std::string n = std::to_string(i);
        published["a/b/c" + n] = "c" + n + updtest::random_bytes(static_cast<size_t>(100 + 3000 * i), i);
        published["a/d/e" + n] = "e" + n;
        published["f" + n] = std::string(static_cast<size_t>(1 + 500 * i), 'f');
        tree.add("a/b/c" + n, published["a/b/c" + n]);
        tree.add("a/d/e" + n, published["a/d/e" + n]);
        if (i == 5) {
            tree.add("a/b/gone", "", '-');
            tree.add("top", "new top", '0');
            tree.add("absent", "never fetched", '0');
        }
        tree.add("f" + n, published["f" + n]);
    }
    tree.add("z/only", "", '-');
    tree.add("kept", "kept");
    tree.publish();
    Serve();

    std::map<std::string, std::pair<std::string, mode_t>> one_at_a_time;
    for (const uint32_t parallel : {1u, 2u, 4u, 8u, 32u}) {
        SCOPED_TRACE("parallel " + std::to_string(parallel));
        updtest::TempDir local;
        write_old_tree(local.path());
        std::unique_ptr<Host> host = HostFor(local.path(), parallel);
        ASSERT_EQ(UpdCheck(host->s), UPD_OK);
        const Names listed = host->listed();
        ASSERT_EQ(listed.size(), 36u + 3u);  // 36 files, "-a/b/gone", "0top", "-z/only"
        ASSERT_EQ(UpdRun(host->s), UPD_OK);
        const auto now = tree_of(local.path());
        for (const auto &file : published) EXPECT_EQ(now.at(file.first).first, file.second) << file.first;
        EXPECT_EQ(now.at("top"), std::make_pair(std::string("new top"), static_cast<mode_t>(0750)));
        EXPECT_EQ(now.count("a/b/gone"), 0u);
        EXPECT_EQ(now.count("z/only"), 0u);
        EXPECT_EQ(now.count("absent"), 0u);
        EXPECT_EQ(updtest::work_files_under(local.path()), Names());
        EXPECT_FALSE(updtest::path_exists(local.file(".updwork")));
        if (parallel == 1) {
            one_at_a_time = now;
        } else {
            EXPECT_EQ(now, one_at_a_time);
        }
        // The caller is left the report of the last file in list order.
        std::string last;
        for (const std::string &entry : listed) {
            if (entry[0] != '-') last = entry.substr(1);
        }
        UpdDlReport report;
        UpdDlGetReport(&report);
        EXPECT_EQ(report.code, UPD_DL_OK);
        EXPECT_EQ(std::string(report.url), base() + "kiv/" + last + ".gzip");
        EXPECT_EQ(UpdCheck(host->s), UPD_NOTHING_TO_DO);
    }
    EXPECT_FALSE(watch.overlapped);
    EXPECT_FALSE(watch.mismatched);
    EXPECT_EQ(watch.urls.size(), 37u);  // every payload fetched had its calls
}

TEST_F(ParallelRun, NeverMoreThreadsThanFilesAndNoneForOne)
{
    tree.add("one", updtest::random_bytes(300000, 1));
    tree.add("two", updtest::random_bytes(300000, 2));
    tree.publish();
    Serve("limit_rate 2m;");  // a few callback calls per file
    // A thread started and joined first: a thread sanitizer starts one of
    // its own at the process's first new thread, which is not the run's.
    std::thread([] {}).join();
    const int before = thread_count();
    ASSERT_GT(before, 0);
    struct Case {
        uint32_t parallel;
        int most;  // threads of the process during a call
    } cases[] = {{1, before}, {32, before + 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE("parallel " + std::to_string(c.parallel));
        updtest::TempDir local;
        std::unique_ptr<Host> host = HostFor(local.path(), c.parallel);
        watch.most_threads = 0;
        ASSERT_EQ(UpdCheck(host->s), UPD_OK);
        ASSERT_EQ(UpdRun(host->s), UPD_OK);
        EXPECT_LE(watch.most_threads, c.most);
        EXPECT_GT(watch.most_threads, 0);
        EXPECT_EQ(thread_count(), before);  // every thread joined
    }
    EXPECT_FALSE(watch.overlapped);
}

// The body bytes nginx sent for path, from its access log ("combined").
long long bytes_sent(const std::string &log, const std::string &path)
{
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find("GET " + path + " ");
        if (at == std::string::npos) continue;
        std::istringstream rest(line.substr(line.find('"', at) + 1));
        int status = 0;
        long long bytes = -1;
        rest >> status >> bytes;
        return bytes;
    }
    return -1;
}

TEST_F(ParallelRun, EarliestListedFailureDecidesAndNothingChanges)
{
    // The earlier failure is slow to show (its payload arrives slowly and
    // only then fails its digest), the later one quick (no payload): the
    // earlier one still decides.  A large slow file after both is cancelled
    // while it downloads.
    const std::string large = updtest::random_bytes(4 * 1024 * 1024, 9);
    struct Case {
        const char *what;
        bool later_fails;    // a second failure, listed after the first
        bool large_started;  // the large file is surely under way when the run stops
    } cases[] = {
        {"bad digest, then a missing payload", true, false},
        {"bad digest alone", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tree.clear();
        for (int i = 0; i < 6; ++i) tree.add("early" + std::to_string(i), "early " + std::to_string(i));
        const std::string slow_content = updtest::random_bytes(60000, 4);
        tree.line("+ " + updtest::md5_hex("not what is served") + " slow/bad " + std::to_string(slow_content.size()));
        tree.payload("slow/bad", updtest::gzip_bytes(slow_content));
        for (int i = 0; i < 6; ++i) tree.add("middle" + std::to_string(i), "middle " + std::to_string(i));
        if (c.later_fails) {
            tree.line("+ " + updtest::md5_hex("absent") + " missing 6");
        } else {
            tree.add("missing", "present");
        }
        tree.add("large/file", large);
        tree.add("doomed", "", '-');
        tree.publish();
        Serve(
            "location /kiv/slow/ { limit_rate 40k; }\n"
            "location /kiv/large/ { limit_rate 200k; }");

        updtest::TempDir local;
        updtest::write_file(local.file("doomed"), "stays");
        updtest::write_file(local.file("early0"), "old early 0");
        std::unique_ptr<Host> host = HostFor(local.path(), 8);
        ASSERT_EQ(UpdCheck(host->s), UPD_OK);
        const auto before = tree_of(local.path());
        EXPECT_EQ(UpdRun(host->s), UPD_BAD_DIGEST);
        EXPECT_EQ(tree_of(local.path()), before);  // nothing installed, nothing deleted
        EXPECT_EQ(updtest::work_files_under(local.path()), Names());
        EXPECT_FALSE(updtest::path_exists(local.file(".updwork")));
        // The caller holds the report of the transfer of the failing file.
        UpdDlReport report;
        UpdDlGetReport(&report);
        EXPECT_EQ(std::string(report.url), base() + "kiv/slow/bad.gzip");
        EXPECT_EQ(report.code, UPD_DL_OK);
        // The large file, if it was started, was cancelled, not downloaded
        // whole: nginx logs the request once the client has gone.
        const std::string log = nginx->wait_access_log("GET /kiv/large/file.gzip ", c.large_started ? 10000 : 500);
        const long long sent = bytes_sent(log, "/kiv/large/file.gzip");
        if (c.large_started) {
            EXPECT_GE(sent, 0);
        }
        EXPECT_LT(sent, static_cast<long long>(large.size()));
    }
}

TEST_F(ParallelRun, CancelOrMissingPayloadStopsEveryTransfer)
{
    // Several large slow files under way when the run is told to stop: by
    // the host's callback, or by a missing payload listed before them.
    const std::string large = updtest::random_bytes(2 * 1024 * 1024, 7);
    struct Case {
        const char *what;
        int cancel_after;  // the callback's calls before it cancels; -1: never
        bool missing;      // a payload listed early is not there
        int answer;
    } cases[] = {
        {"cancel from the callback", 3, false, UPD_CANCELLED},
        {"missing payload", -1, true, UPD_FETCH_STATUS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        tree.clear();
        tree.add("first", "first");
        if (c.missing) {
            tree.line("+ " + updtest::md5_hex("absent") + " gap 6");
        } else {
            tree.add("gap", "present");
        }
        for (int i = 0; i < 4; ++i) tree.add("large/" + std::to_string(i), large);
        tree.publish();
        Serve(
            "location /kiv/large/ { limit_rate 200k; }\n"
            "location /kiv/gap.gzip { echo_sleep 0.3; echo_status 404; echo gone; }");

        updtest::TempDir local;
        updtest::write_file(local.file("first"), "old first");
        std::unique_ptr<Host> host = HostFor(local.path(), 8);
        watch.calls = 0;
        watch.cancel_after = c.cancel_after;
        ASSERT_EQ(UpdCheck(host->s), UPD_OK);
        const auto before = tree_of(local.path());
        EXPECT_EQ(UpdRun(host->s), c.answer);
        EXPECT_EQ(tree_of(local.path()), before);
        EXPECT_EQ(updtest::work_files_under(local.path()), Names());
        UpdDlReport report;
        UpdDlGetReport(&report);
        if (c.missing) {
            EXPECT_EQ(std::string(report.url), base() + "kiv/gap.gzip");
            EXPECT_EQ(report.status, 404);
        } else {
            EXPECT_EQ(report.code, UPD_DL_CANCELLED);
        }
        for (int i = 0; i < 4; ++i) {
            const std::string path = "/kiv/large/" + std::to_string(i) + ".gzip";
            // A cancel may come before a file was asked for at all; the
            // missing payload is slow to show, so every file is under way
            // by then.
            const long long sent =
                bytes_sent(nginx->wait_access_log("GET " + path + " ", c.missing ? 10000 : 500), path);
            if (c.missing) {
                EXPECT_GE(sent, 0) << path;
            }
            EXPECT_LT(sent, static_cast<long long>(large.size())) << path;
        }
    }
    EXPECT_FALSE(watch.overlapped);
}

}  // namespace
