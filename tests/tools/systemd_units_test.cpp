// The systemd units that come with updctl, checked by systemd's own
// verifier: copies of them with ExecStart= naming this build's updctl, and
// the man page they point to on MANPATH.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/servers.h"
#include "tool_fixture.h"
#include "tree_helpers.h"

using updtest::read_file;
using updtest::write_file;

namespace {

const std::string kSource = UPD_SOURCE_DIR;

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and error together
};

// Runs argv[0] (a path, or a name found on PATH) with `extra_env`
// ("NAME=VALUE") added, in `cwd` when one is given.
CommandResult run_command(const updtest::TempDir &dir, const std::vector<std::string> &args,
                          const std::vector<std::string> &extra_env = {}, const std::string &cwd = "")
{
    CommandResult result;
    const std::string log = dir.file("command.log");
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << "cannot create " << log << ": " << std::strerror(errno);
        return result;
    }
    std::vector<std::string> storage = args;
    std::vector<char *> argv;
    for (auto &s : storage) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(125);
        for (const auto &assignment : extra_env) putenv(const_cast<char *>(assignment.c_str()));
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(124);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fd);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return result;
    }
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) != pid) ADD_FAILURE() << "waitpid: " << std::strerror(errno);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.output = read_file(log);
    return result;
}

bool on_path(const std::string &program)
{
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && access((d + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string bindir_of_build()
{
    const std::string tool = UPDCTL_PATH;
    return tool.substr(0, tool.rfind('/'));
}

class SystemdUnitsTest : public ::testing::Test {
protected:
    updtest::TempDir dir;
    std::string units = dir.file("units");
    std::string manpath = dir.file("man");

    void SetUp() override
    {
        ASSERT_TRUE(on_path("systemd-analyze"))
            << "systemd-analyze is not installed: run scripts/install-deps.sh (Debian package systemd)";
        ASSERT_TRUE(on_path("man")) << "man is not installed: run scripts/install-deps.sh (Debian package man-db)";
        // Documentation=man:updctl(1) is looked up by the verifier.
        write_file(manpath + "/man1/updctl.1", read_file(kSource + "/tools/updctl.1"));
    }

    // Writes the units as installed, with @BINDIR@ = `bindir`, and `edit`
    // applied to the service's text.
    void write_units(const std::string &bindir, const std::string &from = "", const std::string &to = "")
    {
        std::string service = read_file(kSource + "/tools/systemd/updctl@.service.in");
        service = replace_all(service, "@BINDIR@", bindir);
        if (!from.empty()) {
            ASSERT_NE(service.find(from), std::string::npos) << from;
            service = replace_all(service, from, to);
        }
        write_file(units + "/updctl@.service", service);
        write_file(units + "/updctl@.timer", read_file(kSource + "/tools/systemd/updctl@.timer"));
    }

    CommandResult verify(const std::vector<std::string> &names)
    {
        std::vector<std::string> args{"systemd-analyze", "verify"};
        for (const auto &name : names) args.push_back(units + "/" + name);
        return run_command(dir, args, {"MANPATH=" + manpath, "SYSTEMD_PAGER=", "SYSTEMD_LOG_COLOR=0"});
    }
};

TEST_F(SystemdUnitsTest, VerifierFindsNothingToSay)
{
    ASSERT_NO_FATAL_FAILURE(write_units(bindir_of_build()));
    // The templates as installed, and an instance of each as systemctl
    // would load them for "updctl@app".
    write_file(units + "/updctl@app.service", read_file(units + "/updctl@.service"));
    write_file(units + "/updctl@app.timer", read_file(units + "/updctl@.timer"));
    const std::vector<std::vector<std::string>> sets = {
        {"updctl@.service", "updctl@.timer"},
        {"updctl@app.service", "updctl@app.timer"},
    };
    for (const auto &names : sets) {
        SCOPED_TRACE(names[0]);
        const CommandResult r = verify(names);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "") << "systemd-analyze verify has remarks";
    }
}

TEST_F(SystemdUnitsTest, VerifierSeesFaultsInTheUnits)
{
    // The same verifier on copies with one fault each: it must say so, or
    // its silence above would mean nothing.
    const struct {
        const char *what;
        std::string bindir, from, to, remark;
    } cases[] = {
        {"a program that is not there", dir.file("no-such-bin"), "", "", "no-such-bin/updctl"},
        {"a misspelt key", bindir_of_build(), "ProtectSystem=strict", "ProtectSytem=strict", "ProtectSytem"},
        {"a bad value", bindir_of_build(), "Type=oneshot", "Type=oneshoot", "oneshoot"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(write_units(c.bindir, c.from, c.to));
        const CommandResult r = verify({"updctl@.service", "updctl@.timer"});
        EXPECT_NE(r.output.find(c.remark), std::string::npos) << r.output;
    }
}

// What the service runs, run as systemd would run it for "updctl@app":
// from "/", with nothing but the instance's configuration file, against
// nginx.  Both a run that installs and one that finds the directory up to
// date must succeed, or the timer's runs would show as failures.
class ServiceCommandTest : public tooltest::ToolTest {};

TEST_F(ServiceCommandTest, InstallsThenSucceedsWhenUpToDate)
{
    write_file(src + "/a.txt", "alpha\n");
    write_file(src + "/sub/b.txt", "beta\n");
    publish(src, "app");
    updtest::Nginx nginx(www);
    const std::string config_dir = dir.file("etc/");
    const std::string state_dir = dir.file("state/");
    write_file(config_dir + "app.conf",
               "# as an operator writes it\nremote = " + nginx.url("/app/") + "\nlocal = " + local + "\nretry = 0\n");

    // ExecStart= of the installed service, with the build's updctl.
    std::string service = read_file(kSource + "/tools/systemd/updctl@.service.in");
    const std::string key = "\nExecStart=";
    const size_t at = service.find(key);
    ASSERT_NE(at, std::string::npos) << service;
    std::string command = service.substr(at + key.size(), service.find('\n', at + 1) - at - key.size());
    command = replace_all(replace_all(command, "@BINDIR@", bindir_of_build()), "%i", "app");
    std::vector<std::string> args;
    std::istringstream words(command);
    for (std::string word; words >> word;) args.push_back(word);
    ASSERT_FALSE(args.empty());
    ASSERT_EQ(args[0], UPDCTL_PATH);

    const std::vector<std::string> env{"UPDCTL_CONFIG_DIR=" + config_dir, "UPDCTL_STATE_DIR=" + state_dir};
    const struct {
        const char *what;
        const char *says;
    } runs[] = {{"the first run", "updated: 2 installed"}, {"the next run", "already up to date"}};
    for (const auto &run : runs) {
        SCOPED_TRACE(run.what);
        const CommandResult r = run_command(dir, args, env, "/");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(run.says), std::string::npos) << r.output;
        EXPECT_EQ(tooltest::read_tree(local), tooltest::read_tree(src));
    }
}

}  // namespace
