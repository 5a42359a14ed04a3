// updctl publish --sign: the release document and its signature, checked
// with the real minisign tool and against sha256sum and stat.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/servers.h"
#include "minisign_tool.h"
#include "tool_fixture.h"
#include "tree_helpers.h"

using tooltest::kMinisign;
using tooltest::read_tree;
using tooltest::run_updctl;
using tooltest::sh_quoted;
using tooltest::shell;
using tooltest::ShellResult;
using updtest::path_exists;
using updtest::read_file;
using updtest::write_file;

namespace {

// The SHA-256 of a file as sha256sum prints it.
std::string sha256sum(const std::string &path)
{
    // sha256sum prints 64 hex digits, then the file name, so the first 64 characters are the
    // digest. On failure the returned text cannot equal a digest, so the caller's comparison fails
    // and shows the reason.
    const ShellResult r = shell("sha256sum " + sh_quoted(path));
    return r.status == 0 ? r.output.substr(0, 64) : "sha256sum failed: " + r.output;
}

std::vector<std::string> lines_of(const std::string &text)
{
    // A newline at the end of the text adds no empty last line, but empty lines in between are
    // kept: "a\n\nb\n" gives "a", "" and "b". Tests that count or index lines rely on this.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The value after "KEY " on the release line that starts so ("" if none).
std::string field(const std::string &release, const std::string &key)
{
    // The space is part of the comparison, so a key does not match a longer word that begins with
    // it. For "serial 41" and the key "serial", seven characters are compared and "41" is
    // returned. The first matching line wins.
    for (const std::string &line : lines_of(release))
        if (line.compare(0, key.size() + 1, key + " ") == 0) return line.substr(key.size() + 1);
    return "";
}

// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SSZ", -1 if it is not one.
long long utc_seconds(const std::string &text)
{
    struct tm t = {};
    char z = 0;
    // The length check is needed because sscanf stops after the seventh conversion and would not
    // notice trailing text. The empty string that field() gives for a missing line ends here too,
    // as -1.
    if (text.size() != 20 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                    &t.tm_sec, &z) != 7 ||
        z != 'Z')
        return -1;
    // struct tm counts years from 1900 and months from 0. timegm reads the fields as UTC, whereas
    // mktime would shift the result by the local time zone.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<long long>(timegm(&t));
}

class PublishSignTest : public tooltest::ToolTest {
protected:
    // The base class is constructed before these initialisers run, so www is already set. The two
    // paths below are built from out and must stay declared after it.
    std::string out = www + "/app";
    std::string release_path = out + "/versions.release";
    std::string signature_path = out + "/versions.release.minisig";

    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so a missing tool is reported
        // once and clearly instead of as a series of failed verifications.
        ASSERT_EQ(access(kMinisign, X_OK), 0)
            << kMinisign << " is missing: these tests need the minisign tool (Debian package minisign)";
        // Just the parent is made here; creating out is left to updctl publish.
        ASSERT_EQ(mkdir(www.c_str(), 0755), 0);
    }

    // An unencrypted key pair made by updctl keygen, as keys/NAME.sec and .pub.
    std::string make_key(const std::string &name)
    {
        const std::string sec = dir.file("keys/" + name + ".sec");
        // The placeholder makes the keys directory exist before keygen is asked to put its two
        // files there.
        write_file(dir.file("keys/.keep"), "");
        const auto r = run_updctl(
            {"keygen", "--secret-key", sec, "--public-key", dir.file("keys/" + name + ".pub"), "--no-password"});
        // An ASSERT macro returns without a value and so cannot be used in a function that returns
        // a string. After a failure here the caller still gets the path and goes on.
        EXPECT_EQ(r.status, 0) << r.describe();
        return sec;
    }
    std::string public_key(const std::string &name) { return dir.file("keys/" + name + ".pub"); }

    tooltest::ToolResult publish_signed(const std::string &key, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args{"publish", src, out, "--sign", key};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_updctl(args);
    }

    ShellResult minisign_verify(const std::string &pub)
    {
        // -p names the public key file, -m the signed document and -x its signature. A zero status
        // means that the signature matches both the document and the key.
        return shell(std::string(kMinisign) + " -V -p " + sh_quoted(pub) + " -m " + sh_quoted(release_path) + " -x " +
                     sh_quoted(signature_path));
    }

    void write_file_with_mode(const std::string &name, const std::string &content, mode_t mode)
    {
        // The mode is set explicitly after writing, since the permissions of a newly created file
        // depend on the umask and the release document records them.
        write_file(src + "/" + name, content);
        chmod((src + "/" + name).c_str(), mode);
    }
};

TEST_F(PublishSignTest, ReleaseNamesIndexAndEveryFileAndVerifiesWithMinisign)
{
    // Four different modes, so a release that wrote one fixed mode for all files, or mixed them
    // up, would not match what stat reports.
    write_file_with_mode("bin/tool", updtest::random_bytes(70000, 3), 0755);
    write_file_with_mode("etc/secret.conf", "token\n", 0600);
    write_file_with_mode("readme.txt", "hello, world\n", 0644);
    write_file_with_mode("share/script.sh", "#!/bin/sh\n", 0750);
    const std::string key = make_key("a");

    // The clock is read on both sides of the run, so the creation time can be checked as a range
    // without knowing the exact second.
    const long long before = static_cast<long long>(std::time(nullptr));
    const auto r = publish_signed(key);
    const long long after = static_cast<long long>(std::time(nullptr));
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;

    const ShellResult v = minisign_verify(public_key("a"));
    ASSERT_EQ(v.status, 0) << v.output;
    // After a successful check minisign prints the trusted comment, which the signature covers as
    // well. This text must therefore come from the signing itself.
    EXPECT_NE(v.output.find("file:versions.release\thashed"), std::string::npos) << v.output;
    // Prehashed: minisign's own default algorithm "ED".
    EXPECT_EQ(updtest::unbase64(lines_of(read_file(signature_path)).at(1)).substr(0, 2), "ED");

    const std::string release = read_file(release_path);
    const std::vector<std::string> lines = lines_of(release);
    // Five header lines come before the file lines. This must be fatal: with fewer lines, the
    // begin() + 5 further down would point past the end of the vector.
    ASSERT_GE(lines.size(), 5u) << release;
    EXPECT_EQ(lines[0], "libupd-release 1");
    EXPECT_EQ(field(release, "serial"), "1");
    const long long created = utc_seconds(field(release, "created"));
    const long long expires = utc_seconds(field(release, "expires"));
    EXPECT_GE(created, before) << release;
    EXPECT_LE(created, after) << release;
    // No --expires was given, so this is the default lifetime: 30 days, or 2592000 seconds.
    EXPECT_EQ(expires - created, 30LL * 86400) << release;
    const std::string index = read_file(out + "/versions.dat");
    EXPECT_EQ(field(release, "index"), std::to_string(index.size()) + " " + sha256sum(out + "/versions.dat"));

    // One line per file, in name order, from sha256sum and stat.
    std::vector<std::string> expected;
    for (const auto &entry : read_tree(src)) {
        struct stat info;
        ASSERT_EQ(stat((src + "/" + entry.first).c_str(), &info), 0);
        char mode[8];
        // The mask drops the file type bits and the format keeps the leading zero. For
        // etc/secret.conf the expected line starts "file 0600 6 ", as "token\n" is six bytes long.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 0777));
        expected.push_back(std::string("file ") + mode + " " + std::to_string(info.st_size) + " " +
                           sha256sum(src + "/" + entry.first) + " " + entry.first);
    }
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()), expected) << release;
    EXPECT_NE(r.out.find("signed release 1 with key "), std::string::npos) << r.out;
}

TEST_F(PublishSignTest, SerialGrowsAndAnotherKeyMaySignTheNext)
{
    write_file(src + "/one.txt", "one\n");
    write_file(src + "/two.txt", "two\n");
    const std::string a = make_key("a"), b = make_key("b");

    ASSERT_EQ(publish_signed(a).status, 0);
    EXPECT_EQ(field(read_file(release_path), "serial"), "1");
    // Nothing in the tree has changed, yet the serial must still go up.
    ASSERT_EQ(publish_signed(a).status, 0);
    EXPECT_EQ(field(read_file(release_path), "serial"), "2");

    // Rotation: signed by b now, nothing checks the old key; a file gone
    // from the tree leaves the release (the index keeps a '-' line).
    unlink((src + "/two.txt").c_str());
    const auto r = publish_signed(b);
    ASSERT_EQ(r.status, 0) << r.describe();
    const std::string release = read_file(release_path);
    EXPECT_EQ(field(release, "serial"), "3");
    EXPECT_EQ(release.find("two.txt"), std::string::npos) << release;
    // The space before and the newline after make this match the whole name at the end of a file
    // line.
    EXPECT_NE(release.find(" one.txt\n"), std::string::npos) << release;
    EXPECT_NE(read_file(out + "/versions.dat").find("- "), std::string::npos);
    EXPECT_EQ(minisign_verify(public_key("b")).status, 0);
    // Together with the check above, this shows that the signature was really replaced and is
    // bound to the new key.
    EXPECT_NE(minisign_verify(public_key("a")).status, 0) << "the new release must not verify with the old key";

    // Continues from any serial the previous release names.
    std::string edited = release;
    // The 9 is the length of "serial 3\n", newline included. The edited text no longer matches its
    // signature, yet the next publication continues from 41 to 42: the number is taken from the
    // document's text.
    edited.replace(edited.find("serial 3\n"), 9, "serial 41\n");
    write_file(release_path, edited);
    ASSERT_EQ(publish_signed(b).status, 0);
    EXPECT_EQ(field(read_file(release_path), "serial"), "42");
}

TEST_F(PublishSignTest, ExpiresDurations)
{
    write_file(src + "/one.txt", "one\n");
    const std::string key = make_key("a");
    // The rows sit on the edges: 86399s warns and 86400s does not, 3660d is accepted and 3661d is
    // not. 18446744073709551617 is 2 to the power of 64 plus 1, which would wrap round to a
    // valid-looking 1 in 64-bit arithmetic.
    struct Case {
        const char *text;
        long long seconds;  // 0: refused as a usage error
        bool warns;
    } cases[] = {
        {"30d", 30LL * 86400, false},
        {"1d", 86400, false},
        {"12h", 12 * 3600, true},
        {"90m", 90 * 60, true},
        {"3600s", 3600, true},
        {"86400s", 86400, false},
        {"86399s", 86399, true},
        {"3660d", 3660LL * 86400, false},
        {"0d", 0, false},
        {"0s", 0, false},
        {"-1d", 0, false},
        {"10", 0, false},
        {"d", 0, false},
        {"1w", 0, false},
        {"1.5d", 0, false},
        {" 1d", 0, false},
        {"1d ", 0, false},
        {"3661d", 0, false},
        {"99999999999d", 0, false},
        {"18446744073709551617s", 0, false},
        {"", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Taken anew in each round, since accepted durations publish into the same directory and
        // change it. Reading www instead of out also catches anything left beside the publication.
        const auto before = read_tree(www);
        const auto r = publish_signed(key, {"--expires", c.text});
        // Zero can serve as the mark for a refusal because a duration of zero is itself refused.
        if (c.seconds == 0) {
            EXPECT_EQ(r.status, 64) << r.describe();
            EXPECT_NE(r.err.find("--expires"), std::string::npos) << r.err;
            EXPECT_EQ(read_tree(www), before);
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.describe();
        const std::string release = read_file(release_path);
        EXPECT_EQ(utc_seconds(field(release, "expires")) - utc_seconds(field(release, "created")), c.seconds);
        // Comparing with c.warns checks both directions: a missing warning fails as well as an
        // unwanted one.
        EXPECT_EQ(r.err.find("warning: the release expires in under a day") != std::string::npos, c.warns) << r.err;
        EXPECT_EQ(minisign_verify(public_key("a")).status, 0);
    }
}

TEST_F(PublishSignTest, ReservedTopLevelNamesAreRefusedOnlyWhenSigning)
{
    const std::string key = make_key("a");
    // The last name puts a file inside a directory with a reserved name, so the first path
    // component has to be checked and not just the names of files.
    const char *names[] = {"versions.release", "versions.release.minisig", ".updctl-serial",
                           "versions.release/inside.txt"};
    int round = 0;
    for (const char *name : names) {
        SCOPED_TRACE(name);
        // Each round gets its own output directories. Otherwise the check that signed_out does not
        // exist could be upset by an earlier round.
        ++round;
        updtest::TempDir tree;
        write_file(tree.file("ok.txt"), "fine\n");
        write_file(tree.file("deeper/versions.release"), "a name deeper down is an ordinary file\n");
        write_file(tree.file(name), "reserved\n");
        const std::string signed_out = dir.file("signed-" + std::to_string(round));
        auto r = run_updctl({"publish", tree.path(), signed_out, "--sign", key});
        EXPECT_EQ(r.status, 2) << r.describe();
        EXPECT_NE(r.err.find("a signed publication keeps the top-level name"), std::string::npos) << r.err;
        EXPECT_FALSE(path_exists(signed_out));
        // Unsigned, the same tree publishes as before.
        const std::string plain_out = dir.file("plain-" + std::to_string(round));
        r = run_updctl({"publish", tree.path(), plain_out});
        EXPECT_EQ(r.status, 0) << r.describe();
        // Index lines have the name between two spaces. The file deeper/versions.release cannot
        // satisfy this search, because a slash and not a space stands before its last component.
        EXPECT_NE(read_file(plain_out + "/versions.dat").find(std::string(" ") + name + " "), std::string::npos);
    }
    // Deeper down the name is fine when signing too.
    updtest::TempDir tree;
    write_file(tree.file("deeper/versions.release"), "ordinary\n");
    const auto r = run_updctl({"publish", tree.path(), dir.file("deep"), "--sign", key});
    EXPECT_EQ(r.status, 0) << r.describe();
}

TEST_F(PublishSignTest, WithoutSignNoReleaseAndSigningOptionsNeedIt)
{
    write_file(src + "/one.txt", "one\n");
    auto r = run_updctl({"publish", src, out});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_FALSE(path_exists(release_path));
    EXPECT_FALSE(path_exists(signature_path));
    for (const char *option : {"--expires", "--password-file"}) {
        SCOPED_TRACE(option);
        // "1d" is a valid duration, so for --expires the refusal can only be due to the missing
        // --sign.
        r = run_updctl({"publish", src, out, option, "1d"});
        EXPECT_EQ(r.status, 64) << r.describe();
        EXPECT_NE(r.err.find("go with --sign"), std::string::npos) << r.err;
    }
}

// A publication that fails after its index was written in full, and one
// whose previous release cannot be read, leave what is served as it was.
TEST_F(PublishSignTest, FailuresLeaveThePreviousReleaseInPlace)
{
    // Many small files: the release document is larger than the index and
    // every payload, so a file size limit between them stops the
    // publication at the release.
    for (int i = 0; i < 60; ++i)
        write_file(src + "/file-" + std::to_string(100 + i) + ".txt", updtest::random_bytes(40, i));
    const std::string key = make_key("a");
    ASSERT_EQ(publish_signed(key).status, 0);
    const auto published = read_tree(out);
    const size_t index_size = published.at("versions.dat").size();
    const size_t release_size = published.at("versions.release").size();
    ASSERT_LT(index_size + 200, release_size);

    // Names and lengths stay the same, so the new index is as large as the old one and still fits
    // the limit. The contents differ, so the payloads have to be replaced before the release
    // fails.
    for (int i = 0; i < 60; ++i)
        write_file(src + "/file-" + std::to_string(100 + i) + ".txt", updtest::random_bytes(40, 1000 + i));
    std::vector<std::string> args{"publish", src, out, "--sign", key};
    auto r = tooltest::run_updctl_with_file_limit(args, index_size + 100);
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_NE(r.err.find("the earlier publication is unchanged"), std::string::npos) << r.err;
    // Comparing the whole tree shows that the old payloads and index are back and that no
    // temporary file remains.
    EXPECT_EQ(read_tree(out), published) << tooltest::tree_listing(read_tree(out));

    // The signature's place taken by a directory: it cannot be staged.
    ASSERT_EQ(unlink(signature_path.c_str()), 0);
    // A file cannot be renamed over a directory, and the entry inside keeps the directory from
    // being removed as if it were empty.
    write_file(signature_path + "/in-the-way", "");
    // The test has just changed the tree itself, so the earlier snapshot no longer applies. The
    // sources still hold the second version, so a partial publication would show up as a
    // difference.
    auto blocked = read_tree(out);
    r = publish_signed(key);
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_EQ(read_tree(out), blocked);
    // The obstacle is cleared away so that the next failure can come from the previous release
    // alone.
    ASSERT_EQ(unlink((signature_path + "/in-the-way").c_str()), 0);
    ASSERT_EQ(rmdir(signature_path.c_str()), 0);

    // A previous release that is not one: the serial cannot continue.
    write_file(release_path, "<html>not a release</html>\n");
    blocked = read_tree(out);
    r = publish_signed(key);
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_NE(r.err.find("cannot be read"), std::string::npos) << r.err;
    // The unreadable release must itself still be there: a failed run may not overwrite it or
    // start again from serial 1.
    EXPECT_EQ(read_tree(out), blocked);
}

}  // namespace
