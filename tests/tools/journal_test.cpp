// updctl under systemd: when JOURNAL_STREAM names its standard output or
// error, each line there starts with a syslog priority prefix; otherwise its
// output is exactly what it always was.  The "journal" here is a plain file
// whose device and inode go into JOURNAL_STREAM, as systemd does for the
// socket it connects.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/servers.h"
#include "tool_fixture.h"

using updtest::read_file;
using updtest::write_file;

namespace {

// Where a run's standard output and error go: both to one file (as systemd
// connects them to one journal stream), or to two files.
struct StreamsRun {
    // An early return leaves -1 here, a status no test expects, so a run that never started cannot
    // pass for a finished one.
    int status = -1;
    std::string out;  // the file of standard output (both streams when shared)
    std::string err;  // the file of standard error; "" when shared
};

// kBoth and kStdout both take the value from standard output's file. kBoth is meant for a shared
// file, where that one value also matches standard error. kNone leaves the variable unset unless a
// callback supplies a value.
enum class JournalIs { kNone, kBoth, kStdout, kStderr };

// Formats device and inode in decimal with a colon between, for example "2049:77". It asks the
// open descriptor, not the path, so the numbers are those of the very file the child inherits. A
// failed fstat gives "".
std::string stream_id(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return "";
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// Runs updctl with `args`.  `journal` says which stream JOURNAL_STREAM
// names; with kNone, `journal_stream`, when given, makes the variable's
// value from the "DEVICE:INODE" of the output file.
StreamsRun run_with_streams(const updtest::TempDir &dir, const std::vector<std::string> &args, JournalIs journal,
                            bool shared,
                            const std::function<std::string(const std::string &)> &journal_stream = nullptr)
{
    // Counted up once per run for the output file and reused for the error file, so the first run
    // gets out.1 and err.1, and a later run does not truncate files from an earlier one.
    static int serial = 0;
    const std::string out_path = dir.file("out." + std::to_string(++serial));
    const std::string err_path = dir.file("err." + std::to_string(serial));
    // Opened before the fork because the parent needs the inode to build the variable's value.
    // Close-on-exec drops the original descriptors in updctl, while the dup2 copies on 1 and 2
    // survive, since dup2 does not carry the flag over.
    const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Sharing means the same descriptor, not a second open of the same path: both streams then
    // move one file offset, and neither overwrites what the other wrote.
    const int err_fd = shared ? out_fd : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    StreamsRun run;
    if (out_fd < 0 || err_fd < 0) {
        ADD_FAILURE() << "cannot create the output files in " << dir.path() << ": " << std::strerror(errno);
        return run;
    }
    std::string value;
    // The callback's value counts only with kNone; for the other choices the lines below replace
    // it.
    if (journal_stream) value = journal_stream(stream_id(out_fd));
    if (journal == JournalIs::kBoth || journal == JournalIs::kStdout) value = stream_id(out_fd);
    if (journal == JournalIs::kStderr) value = stream_id(err_fd);
    // Kept apart from the value itself, because a callback may return an empty string. The
    // variable is then set but empty, which is a different case from unset.
    const bool set = journal != JournalIs::kNone || journal_stream != nullptr;

    // Owns the characters that argv points into, so it must be complete before the pointers are
    // taken and must outlive execv. Adding a string later could move the others and leave the
    // pointers dangling.
    std::vector<std::string> storage{UPDCTL_PATH};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : storage) argv.push_back(&s[0]);
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDONLY);
        // The codes 125 here and 126 after a failed execv differ from every status the tests
        // expect, so a broken setup shows up as a wrong status. Using _exit keeps the child from
        // flushing its copy of the test program's buffered output a second time.
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(125);
        // Removing the variable matters as much as setting it: the tests may themselves run under
        // systemd and inherit a JOURNAL_STREAM.
        if (set)
            setenv("JOURNAL_STREAM", value.c_str(), 1);
        else
            unsetenv("JOURNAL_STREAM");
        // Inherited proxy settings and passwords would make the result depend on the caller's
        // environment instead of on the arguments alone.
        for (const char *name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
                                 "UPDCTL_PASSWORD", "UPDCTL_PROXY_PASSWORD"})
            unsetenv(name);
        execv(argv[0], argv.data());
        _exit(126);
    }
    close(out_fd);
    // When shared, err_fd is the same number as out_fd and has just been closed.
    if (!shared) close(err_fd);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return run;
    }
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) != pid) ADD_FAILURE() << "waitpid: " << std::strerror(errno);
    // A child killed by a signal is reported the way a shell does it: signal 11 becomes 139, which
    // cannot be mistaken for a normal exit with 11.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    // Read only after waitpid, when the child has written everything it is going to write.
    run.out = read_file(out_path);
    if (!shared) run.err = read_file(err_path);
    return run;
}

// A final newline does not add an empty line: "a\nb\n" gives two lines, and so does "a\nb".
// Callers that care about the last newline must check it themselves.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Accepts exactly one digit from 0 to 7 between the brackets, so "<6>" alone counts and "<9>x"
// does not. The size test comes first so that a short line is not indexed past its end.
bool has_prefix(const std::string &line)
{
    return line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>';
}

// Every line carries exactly one prefix, and the text ends with a newline.
void expect_every_line_prefixed(const std::string &text)
{
    // Without this check an empty text would pass, since the loop below would have no lines. The
    // expectation does not stop the function, hence the second test before back().
    EXPECT_FALSE(text.empty());
    if (!text.empty()) {
        EXPECT_EQ(text.back(), '\n') << text;
    }
    for (const auto &line : lines_of(text)) {
        EXPECT_TRUE(has_prefix(line)) << "line without a priority: '" << line << "'\n" << text;
        if (has_prefix(line)) {
            // Looks again behind the first three characters: "<6><3>x" leaves "<3>x" and fails.
            EXPECT_FALSE(has_prefix(line.substr(3))) << "two priorities: '" << line << "'";
        }
    }
}

// Empty text passes, so a caller has to make sure first that there was output.
void expect_no_line_prefixed(const std::string &text)
{
    for (const auto &line : lines_of(text))
        EXPECT_FALSE(has_prefix(line)) << "a priority where there is no journal: '" << line << "'\n" << text;
}

// True when some line of `text` starts with `start`.
bool has_line_starting(const std::string &text, const std::string &start)
{
    for (const auto &line : lines_of(text))
        if (line.compare(0, start.size(), start) == 0) return true;
    return false;
}

// Adds to the tool fixture an update that is bound to fail with the same output each time. The
// port is picked once per fixture object, so all runs within one test print the same URL and can
// be compared byte for byte.
class JournalTest : public tooltest::ToolTest {
protected:
    // A closed port: the update fails at its check, the same way each time
    // (no retries, whose delays vary).
    std::string refused_remote = "http://127.0.0.1:" + std::to_string(updtest::free_port()) + "/app/";
    std::vector<std::string> failing_update()
    {
        return {"update", "--remote", refused_remote, "--local", local, "--retry", "0"};
    }
};

// The cases run in order against one set of directories. The publish and the web server must come
// before them, because the first case really installs a.txt and the second needs a server that
// answers for a missing index.
TEST_F(JournalTest, EachLineOnTheJournalCarriesItsPriority)
{
    write_file(src + "/a.txt", "alpha\n");
    publish(src, "app");
    updtest::Nginx nginx(www);

    const struct {
        const char *what;
        std::vector<std::string> args;
        int status;
        // The prefix is part of each start, which pins the priority of that message. The order of
        // the lines is not checked, and parts that vary, such as a retry's delay, are left off the
        // end.
        std::vector<std::string> line_starts;  // each must begin some line
    } cases[] = {
        {"an update that installs",
         {"update", "--remote", nginx.url("/app/"), "--local", local},
         0,
         {"<6>checking " + nginx.url("/app/versions.dat"), "<6>fetched a.txt (", "<6>installed a.txt"}},
        {"an update whose index is missing",
         {"update", "--remote", nginx.url("/none/"), "--local", dir.file("other")},
         2,
         {"<6>checking " + nginx.url("/none/versions.dat"),
          "<3>updctl update: check of " + nginx.url("/none/versions.dat") + " failed: "}},
        {"a refused connection", failing_update(), 2, {"<3>updctl update: check of " + refused_remote}},
        {"a retry, which is a warning",
         {"update", "--remote", refused_remote, "--local", local, "--retry", "1"},
         2,
         {"<4>updctl update: retrying in ", "<3>updctl update: check of " + refused_remote}},
        {"a password on the command line",
         {"update", "--remote", refused_remote, "--local", local, "--retry", "0", "--user", "u", "--password", "p"},
         2,
         {"<4>updctl update: warning: a password on the command line", "<3>updctl update: check of "}},
        {"a usage error", {"update", "--bogus"}, 64, {"<3>updctl update: unknown option '--bogus'", "<3>Try "}},
        {"the usage text asked for", {"--help"}, 0, {"<6>Usage: updctl COMMAND", "<6>Commands:"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // With one shared file, run.out holds the errors as well and run.err stays empty.
        const StreamsRun run = run_with_streams(dir, c.args, JournalIs::kBoth, true);
        EXPECT_EQ(run.status, c.status) << run.out;
        expect_every_line_prefixed(run.out);
        for (const auto &start : c.line_starts)
            EXPECT_TRUE(has_line_starting(run.out, start)) << "no line starts with '" << start << "'\n" << run.out;
    }
}

TEST_F(JournalTest, OnlyTheStreamThatIsTheJournalIsPrefixed)
{
    const StreamsRun plain = run_with_streams(dir, failing_update(), JournalIs::kNone, false);
    ASSERT_EQ(plain.status, 2) << plain.out << plain.err;
    // If either stream were empty here, the comparisons below could succeed without showing
    // anything.
    ASSERT_FALSE(plain.out.empty());
    ASSERT_FALSE(plain.err.empty());

    const struct {
        const char *what;
        JournalIs journal;
    } cases[] = {{"standard output", JournalIs::kStdout}, {"standard error", JournalIs::kStderr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Two separate files have two inodes, so the variable can name one stream and not the
        // other.
        const StreamsRun run = run_with_streams(dir, failing_update(), c.journal, false);
        EXPECT_EQ(run.status, 2);
        // These four references pair each stream with its counterpart from the plain run. For
        // kStdout, the journal is run.out, to be compared with plain.out, and the other stream is
        // run.err, to be compared with plain.err.
        const std::string &journal = c.journal == JournalIs::kStdout ? run.out : run.err;
        const std::string &other = c.journal == JournalIs::kStdout ? run.err : run.out;
        const std::string &plain_other = c.journal == JournalIs::kStdout ? plain.err : plain.out;
        const std::string &plain_journal = c.journal == JournalIs::kStdout ? plain.out : plain.err;
        expect_every_line_prefixed(journal);
        EXPECT_EQ(other, plain_other) << "the stream that is not the journal changed";
        // The journal's lines are the plain ones with the stream's priority.
        std::string unprefixed;
        for (const auto &line : lines_of(journal)) {
            EXPECT_EQ(line.substr(0, 3), c.journal == JournalIs::kStdout ? "<6>" : "<3>") << line;
            // Cuts the three prefix characters and puts back the newline that lines_of removed, so
            // "<6>x" becomes "x\n" again and the whole text can be compared.
            unprefixed += line.substr(3) + "\n";
        }
        EXPECT_EQ(unprefixed, plain_journal);
    }
}

TEST_F(JournalTest, WithoutTheJournalTheOutputIsUnchanged)
{
    const StreamsRun plain = run_with_streams(dir, failing_update(), JournalIs::kNone, true);
    ASSERT_EQ(plain.status, 2) << plain.out;
    ASSERT_FALSE(plain.out.empty());
    expect_no_line_prefixed(plain.out);

    // Values near the output file's "DEVICE:INODE" that still do not name
    // it: none may turn the prefixes on.
    const auto device_of = [](const std::string &id) { return std::stoull(id.substr(0, id.find(':'))); };
    // Splits at the first colon. From "2049:77" the cases below build ":77", "2049:", "2049:78"
    // and "2050:77", among others.
    const auto inode_of = [](const std::string &id) { return std::stoull(id.substr(id.find(':') + 1)); };
    const struct {
        const char *what;
        // A function instead of a fixed string, because each run creates its own output file and
        // the near miss has to be derived from that file's numbers.
        std::function<std::string(const std::string &)> value;
    } cases[] = {
        {"empty", [](const std::string &) { return std::string(); }},
        {"not numbers", [](const std::string &) { return std::string("garbage"); }},
        {"no device", [&](const std::string &id) { return ":" + std::to_string(inode_of(id)); }},
        {"no inode", [&](const std::string &id) { return std::to_string(device_of(id)) + ":"; }},
        {"device only", [&](const std::string &id) { return std::to_string(device_of(id)); }},
        {"another inode",
         [&](const std::string &id) { return std::to_string(device_of(id)) + ":" + std::to_string(inode_of(id) + 1); }},
        {"another device",
         [&](const std::string &id) { return std::to_string(device_of(id) + 1) + ":" + std::to_string(inode_of(id)); }},
        {"text after it", [](const std::string &id) { return id + "x"; }},
        {"a third field", [](const std::string &id) { return id + ":0"; }},
        {"a space before it", [](const std::string &id) { return " " + id; }},
        {"a sign", [](const std::string &id) { return "+" + id; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const StreamsRun run = run_with_streams(dir, failing_update(), JournalIs::kNone, true, c.value);
        EXPECT_EQ(run.status, 2);
        // Full equality is stricter than the absence of prefixes: an extra message about the odd
        // value would fail here too.
        EXPECT_EQ(run.out, plain.out);
    }
    // The file's own numbers do turn them on: the cases above were near misses.
    const StreamsRun named =
        run_with_streams(dir, failing_update(), JournalIs::kNone, true, [](const std::string &id) { return id; });
    EXPECT_EQ(named.status, 2);
    expect_every_line_prefixed(named.out);
}

}  // namespace
