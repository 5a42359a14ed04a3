// The configuration file: its text, its merge into a command's options, the
// instance paths, and reading it from --config / --instance.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config_file.h"
#include "session_setup.h"

using namespace updctl;

namespace {

// Tests how updctl options are taken from a configuration file, layer by layer: text is split into
// entries with line numbers, the entries are merged into options already parsed from a command
// line, and finally a real file is found through --config or --instance and goes through both
// steps. The helpers merge and load run such a chain and return the first error as text, with an
// empty string for success, so a case is one string comparison. Files live in a scratch directory
// that is removed at scope end. The instance lookups depend on environment variables, which are
// process-wide and so are set and cleared around the tests that need them.
class ScratchDir {
public:
    ScratchDir()
    {
        // A writable array, because mkdtemp replaces the X's in place and returns a pointer into
        // it; the path has to be copied to m_path before the array goes out of scope.
        char pattern[] = "/tmp/updctl-config-XXXXXX";
        const char *made = mkdtemp(pattern);
        if (!made) throw std::runtime_error("mkdtemp failed");
        m_path = made;
    }
    // The path comes from the fixed pattern above, so it holds no quote that could end the shell's
    // quoting early.
    ~ScratchDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    std::string file(const std::string &name) const { return m_path + "/" + name; }
    std::string write(const std::string &name, const std::string &text, unsigned mode) const
    {
        const std::string path = file(name);
        // The temporary stream is destroyed at the end of this statement, so the text is flushed
        // and the file closed before the mode changes. Binary mode keeps the bytes as given.
        std::ofstream(path, std::ios::binary) << text;
        // The mode is set explicitly because a newly created file's mode depends on the umask, and
        // the tests of proxy passwords need an exact 0644 or 0600.
        chmod(path.c_str(), mode);
        return path;
    }
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

std::string describe(const std::vector<ConfigEntry> &entries)
{
    std::string out;
    for (const ConfigEntry &e : entries) out += std::to_string(e.line) + ":" + e.key + "=" + e.value + ";";
    return out;
}

TEST(ConfigText, GoodTextsGiveTheirEntries)
{
    const struct {
        std::string text;
        std::string entries;
    } cases[] = {
        {"", ""},
        {"\n\n   \n", ""},
        {"# a comment\n  # an indented one\nremote = http://h/app/\n", "3:remote=http://h/app/;"},
        {"remote=http://h/\nlocal =/opt/app", "1:remote=http://h/;2:local=/opt/app;"},
        {"  location\t=  bin dir  \r\n", "1:location=bin dir;"},
        {"location = a\nlocation = b\n", "1:location=a;2:location=b;"},
        {"user = me # not a comment\n", "1:user=me # not a comment;"},
        {"ca = a=b\n", "1:ca=a=b;"},
        {"no-redirects =\n", "1:no-redirects=;"},
        {"crlf = x\r\nnext = y\r\n", "1:crlf=x;2:next=y;"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<ConfigEntry> entries;
        std::string error;
        ASSERT_TRUE(parse_config_text(c.text, entries, error)) << error;
        EXPECT_EQ(describe(entries), c.entries);
    }
}

TEST(ConfigText, BadTextsNameTheirLine)
{
    // The NUL is appended as a one-character std::string because a plain literal would end at it.
    // The last text consists of newlines alone, so no single line is at fault and only the total
    // size can refuse it; its message therefore names no line.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"remote\n", "line 1: expected KEY = VALUE"},
        {"# ok\n\n = value\n", "line 3: '' is no option name"},
        {"Remote = x\n", "line 1: 'Remote' is no option name"},
        {"--remote = x\n", "line 1: '--remote' is no option name"},
        {"re mote = x\n", "line 1: 're mote' is no option name"},
        {"a = b\nkey = x" + std::string(1, '\0') + "y\n", "line 2: holds a NUL byte"},
        {"a = b\n" + std::string(kMaxConfigLine + 1, 'x') + "\n", "line 2: longer than 4096 bytes"},
        {std::string(kMaxConfigBytes + 1, '\n'), "larger than 65536 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<ConfigEntry> entries;
        std::string error;
        EXPECT_FALSE(parse_config_text(c.text, entries, error));
        // Compares only the beginning, so the expected text may leave out the rest of a longer
        // message.
        EXPECT_EQ(error.compare(0, c.error.size(), c.error), 0) << error;
        // Holds even where a good line comes before the bad one, as with "a = b": a failed parse
        // hands back no entries at all.
        EXPECT_TRUE(entries.empty());
    }
    // The longest line allowed is taken.
    std::vector<ConfigEntry> entries;
    std::string error;
    // "k = " takes 4 bytes, so the line is exactly kMaxConfigLine long; the case above with one
    // byte more is refused.
    EXPECT_TRUE(parse_config_text("k = " + std::string(kMaxConfigLine - 4, 'v'), entries, error)) << error;
}

// The options of update plus two of loop's, as the commands list them.
std::vector<OptionSpec> command_specs()
{
    std::vector<OptionSpec> specs = session_option_specs();
    // Unlike json, wait has its fourth field set; the tests below give it both a switch word and a
    // number.
    specs.push_back({"wait", false, false, true});
    specs.push_back({"json", false, false});
    return specs;
}

// Parses the command line first and then merges the text into the same args, the order that lets
// the merge see what was already given. The keeps_secret argument takes the place of a file's
// permissions, so no file is needed. A failure of parse_args gets a prefix, which keeps it apart
// from the configuration errors that the cases expect.
std::string merge(const std::string &text, std::vector<std::string> command_line, bool keeps_secret, ParsedArgs &args)
{
    // The pointers refer to the strings of command_line, which is taken by value so that they are
    // writable and live until the function returns.
    std::vector<char *> argv{const_cast<char *>("updctl")};
    for (std::string &arg : command_line) argv.push_back(&arg[0]);
    std::string error;
    if (!parse_args(static_cast<int>(argv.size()), argv.data(), command_specs(), args, error))
        return "parse_args: " + error;
    std::vector<ConfigEntry> entries;
    if (!parse_config_text(text, entries, error)) return error;
    if (!apply_config_entries(entries, keeps_secret, command_specs(), args, error)) return error;
    return "";
}

TEST(ConfigMerge, TheFileFillsWhatTheCommandLineLeaves)
{
    ParsedArgs args;
    ASSERT_EQ(merge("remote = http://h/app/\nlocal = /from/file\nlocation = a\nlocation = b\n"
                    "trusted-key = /k1\nno-redirects = yes\njson = no\nwait = 30\ninterval = 60\nonce = yes\n",
                    {"--local", "/from/cli", "--trusted-key", "/k2"}, false, args),
              "");
    EXPECT_EQ(args.value("remote"), "http://h/app/");
    EXPECT_EQ(args.value("local"), "/from/cli");  // the command line wins
    // A repeatable option keeps all of the file's values, in file order.
    EXPECT_EQ(args.values("location"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(args.values("trusted-key"), (std::vector<std::string>{"/k2"}));  // all of the file's replaced
    EXPECT_TRUE(args.has("no-redirects"));
    // A switch turned on by "yes" looks as if it was given bare on the command line: present, with
    // an empty value.
    EXPECT_EQ(args.value("no-redirects"), "");
    // "no" leaves the switch absent instead of storing a value, so callers need only ask has().
    EXPECT_FALSE(args.has("json"));
    EXPECT_EQ(args.value("wait"), "30");
    EXPECT_FALSE(args.has("interval"));  // not this command's: skipped
    EXPECT_FALSE(args.has("once"));
    EXPECT_TRUE(from_config_file(args, "remote"));
    EXPECT_TRUE(from_config_file(args, "location"));
    EXPECT_FALSE(from_config_file(args, "local"));
    // The file names a trusted-key too, but its value was dropped, so the option counts as coming
    // from the command line.
    EXPECT_FALSE(from_config_file(args, "trusted-key"));
}

TEST(ConfigMerge, SwitchSpellings)
{
    const struct {
        const char *value;
        bool on;
    } cases[] = {{"yes", true}, {"true", true}, {"1", true}, {"no", false}, {"false", false}, {"0", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        ParsedArgs args;
        ASSERT_EQ(merge(std::string("no-redirects = ") + c.value + "\n", {}, false, args), "");
        EXPECT_EQ(args.has("no-redirects"), c.on);
    }
    ParsedArgs args;
    // With a switch word, wait becomes a bare --wait with no limit; a number, as in "wait = 30"
    // above, is kept as its value.
    ASSERT_EQ(merge("wait = yes\n", {}, false, args), "");
    EXPECT_TRUE(args.has("wait"));
    EXPECT_EQ(args.value("wait"), "");
}

TEST(ConfigMerge, RefusedEntries)
{
    // The flag is true in all but the proxy rows, so the others are refused for their own reason;
    // a password is refused even in a file that keeps secrets. The repeated interval shows that
    // duplicates are caught even for a key this command would skip. The last row, without a scheme
    // and with a backslash in the user name, must still be seen to hold a password.
    const struct {
        std::string text;
        bool keeps_secret;
        std::string error;
    } cases[] = {
        {"remote = x\npassword = secret\n", true,
         "line 2: a password is not kept in a configuration file: use password-file"},
        {"frobnicate = 1\n", true, "line 1: unknown key 'frobnicate'"},
        {"config = /etc/other.conf\n", true, "line 1: config cannot be given inside a configuration file"},
        {"instance = app\n", true, "line 1: instance cannot be given inside a configuration file"},
        {"remote = a\nremote = b\n", true, "line 2: remote is given again (first on line 1)"},
        {"interval = 1\ninterval = 2\n", true, "line 2: interval is given again (first on line 1)"},
        {"no-redirects = maybe\n", true, "line 1: no-redirects takes yes or no"},
        {"wait = soon\n", true, "line 1: wait takes yes or no or a number"},
        {"local =\n", true, "line 1: local needs a value"},
        {"proxy = http://u:pw@h:3128\n", false, "line 1: the proxy holds a password, so the file must not be readable"},
        {"proxy = dom\\u:pw@h\n", false, "line 1: the proxy holds a password"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ParsedArgs args;
        const std::string error = merge(c.text, {}, c.keeps_secret, args);
        EXPECT_EQ(error.compare(0, c.error.size(), c.error), 0) << error;
    }
    // A proxy with a password is fine in a file that keeps it, and one
    // without a password in any file.
    const struct {
        const char *text;
        bool keeps_secret;
    } fine[] = {{"proxy = http://u:pw@h:3128\n", true}, {"proxy = http://u@h\n", false}};
    for (const auto &c : fine) {
        SCOPED_TRACE(c.text);
        ParsedArgs args;
        EXPECT_EQ(merge(c.text, {}, c.keeps_secret, args), "");
        EXPECT_TRUE(args.has("proxy"));
    }
}

TEST(ConfigMerge, EveryKeyOfTheUnionIsTaken)
{
    // Each key but the refused ones parses in a file; a command that takes
    // it gets it.
    for (const OptionSpec &spec : config_option_specs()) {
        const std::string key = spec.name;
        // These three are refused inside a file whatever their value, as the cases above show.
        if (key == "password" || key == "config" || key == "instance") continue;
        SCOPED_TRACE(key);
        std::vector<ConfigEntry> entries;
        std::string error;
        // "5" is accepted by every key that needs a value, whether it wants a number or text; the
        // others get a switch word.
        ASSERT_TRUE(parse_config_text(key + " = " + (spec.takes_value ? "5" : "yes") + "\n", entries, error));
        ParsedArgs args;
        // The whole union is passed as the command's own options, so no key can be skipped as
        // belonging to another command.
        ASSERT_TRUE(apply_config_entries(entries, true, config_option_specs(), args, error)) << error;
        EXPECT_TRUE(args.has(key));
    }
}

// Sets a variable for the length of a scope. The destructor unsets it and does not bring back an
// earlier value. Only the pointer to the name is kept, so the name must outlive the object; the
// callers pass literals.
struct Environment {
    Environment(const char *name, const std::string &value) : m_name(name) { setenv(name, value.c_str(), 1); }
    ~Environment() { unsetenv(m_name); }
    const char *m_name;
};

TEST(ConfigPaths, InstanceDefaultsAndTheirDirectories)
{
    // The built-in directories show only when neither variable is set, so values inherited from
    // the caller's environment are cleared first.
    unsetenv("UPDCTL_CONFIG_DIR");
    unsetenv("UPDCTL_STATE_DIR");
    EXPECT_EQ(instance_config_path("app"), "/etc/updctl/app.conf");
    EXPECT_EQ(instance_state_path("app"), "/var/lib/updctl/app.state");
    Environment config_dir("UPDCTL_CONFIG_DIR", "/tmp/conf");
    // The trailing slash is deliberate: the path expected below has a single slash before
    // app.state.
    Environment state_dir("UPDCTL_STATE_DIR", "/tmp/state/");
    EXPECT_EQ(instance_config_path("app"), "/tmp/conf/app.conf");
    EXPECT_EQ(instance_state_path("app"), "/tmp/state/app.state");
}

// Like merge, but load_config finds and reads the file itself, so its path and permissions count
// too. The same specs go to both calls, since they decide which of the file's keys apply to this
// command.
std::string load(std::vector<std::string> command_line, ParsedArgs &args,
                 std::vector<OptionSpec> specs = command_specs())
{
    std::vector<char *> argv{const_cast<char *>("updctl")};
    for (std::string &arg : command_line) argv.push_back(&arg[0]);
    std::string error;
    if (!parse_args(static_cast<int>(argv.size()), argv.data(), specs, args, error)) return "parse_args: " + error;
    if (!load_config(specs, args, error)) return error;
    return "";
}

TEST(ConfigLoad, ConfigAndInstanceReadTheirFile)
{
    ScratchDir dir;
    const std::string file = dir.write("app.conf", "remote = http://h/app/\nlocal = /opt/app\n", 0644);
    ParsedArgs by_file;
    ASSERT_EQ(load({"--config", file}, by_file), "");
    EXPECT_EQ(by_file.value("remote"), "http://h/app/");
    EXPECT_EQ(by_file.value("local"), "/opt/app");

    // Points the instance lookup at the scratch directory, so that "app" finds the same app.conf
    // that --config named above.
    Environment config_dir("UPDCTL_CONFIG_DIR", dir.path());
    Environment state_dir("UPDCTL_STATE_DIR", dir.file("state"));
    ParsedArgs by_instance;
    ASSERT_EQ(load({"--instance", "app"}, by_instance), "");
    EXPECT_EQ(by_instance.value("local"), "/opt/app");
    EXPECT_FALSE(by_instance.has("state"));  // this command takes none

    // Once a command lists state, --instance fills in its default path from the instance name.
    // Only the path is worked out: the state directory is not created in this test.
    std::vector<OptionSpec> with_state = command_specs();
    with_state.push_back({"state", true, false});
    ParsedArgs loop_like;
    ASSERT_EQ(load({"--instance", "app"}, loop_like, with_state), "");
    EXPECT_EQ(loop_like.value("state"), dir.file("state") + "/app.state");
    ParsedArgs given_state;
    ASSERT_EQ(load({"--instance", "app", "--state", "/x.state"}, given_state, with_state), "");
    EXPECT_EQ(given_state.value("state"), "/x.state");

    ParsedArgs none;
    // With neither --config nor --instance, loading succeeds and leaves the command line's options
    // as they are.
    ASSERT_EQ(load({"--local", "/l"}, none), "");
    EXPECT_EQ(none.value("local"), "/l");
}

TEST(ConfigLoad, RefusedFilesAndNames)
{
    ScratchDir dir;
    Environment config_dir("UPDCTL_CONFIG_DIR", dir.path());
    const std::string good = dir.write("good.conf", "local = /l\n", 0644);
    const std::string bad = dir.write("bad.conf", "local = /l\nbogus = 1\n", 0644);
    // Readable by others and holding a proxy password, which is what gets it refused; the same
    // kind of entry is accepted below with mode 0600.
    const std::string open_secret = dir.write("open.conf", "proxy = http://u:pw@h\n", 0644);
    const std::string big = dir.write("big.conf", std::string(kMaxConfigBytes + 1, '\n'), 0644);
    // A directory can be opened for reading like a file, so it needs a refusal of its own.
    mkdir(dir.file("adir").c_str(), 0755);
    // The first row is refused although both options lead to the same file. Errors inside a file
    // carry its path before the line number. An instance name becomes part of a path, so
    // "../etc/passwd" is turned down as a name, before any question of whether such a file exists.
    const struct {
        std::vector<std::string> command_line;
        std::string error;
    } cases[] = {
        {{"--config", good, "--instance", "good"}, "--config and --instance both name a configuration"},
        {{"--config", dir.file("missing.conf")}, "cannot read " + dir.file("missing.conf") + ": No such file"},
        {{"--instance", "missing"}, "cannot read " + dir.file("missing.conf")},
        {{"--config", bad}, bad + ": line 2: unknown key 'bogus'"},
        {{"--config", open_secret}, open_secret + ": line 1: the proxy holds a password"},
        {{"--config", big}, big + " is larger than 65536 bytes"},
        {{"--config", dir.file("adir")}, dir.file("adir") + " is not a regular file"},
        {{"--config", ""}, "--config needs a file"},
        {{"--instance", "../etc/passwd"}, "--instance '../etc/passwd': an instance name holds"},
        {{"--instance", ".hidden"}, "--instance '.hidden': an instance name holds"},
        {{"--instance", ""}, "--instance '': an instance name holds"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        ParsedArgs args;
        const std::string error = load(c.command_line, args);
        EXPECT_EQ(error.compare(0, c.error.size(), c.error), 0) << error;
    }
    // A file that keeps its secret may hold the proxy's password.
    const std::string closed = dir.write("closed.conf", "proxy = http://u:pw@h\n", 0600);
    ParsedArgs args;
    EXPECT_EQ(load({"--config", closed}, args), "");
    EXPECT_EQ(args.value("proxy"), "http://u:pw@h");
    // An accepted name, found through the same UPDCTL_CONFIG_DIR, shows that the instance cases
    // above failed because of their names or a missing file and not because of the lookup.
    ParsedArgs named;
    EXPECT_EQ(load({"--instance", "good"}, named), "");
    EXPECT_EQ(named.value("local"), "/l");
}

}  // namespace
