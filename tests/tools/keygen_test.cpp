// updctl keygen and the secret keys of publish --sign, against the real
// minisign tool: each reads the keys the other writes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// Returns the permission bits together with setuid, setgid and sticky, or 0 when stat fails. A
// missing file therefore shows up as a mismatch against 0600 or 0644 instead of needing its own
// check.
mode_t mode_of(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Sets an environment variable for the commands the test runs, and takes
// it away again.
class ScopedEnv {
public:
    // The last argument makes setenv replace a value already present. Only the pointer to the name
    // is kept, so the name must outlive the object; the tests pass string literals.
    ScopedEnv(const char *name, const std::string &value) : m_name(name) { setenv(name, value.c_str(), 1); }
    // The variable is removed, not put back to an earlier value. Tests rely on this when they end
    // a block so that the next command runs without the password.
    ~ScopedEnv() { unsetenv(m_name); }

private:
    const char *m_name;
};

// Each test works on one key pair path (`sec`, `pub`) and one publication directory (`out`). The
// helpers return the tool's result without checking it, so the same call serves for expected
// successes and expected refusals.
class KeygenTest : public tooltest::ToolTest {
protected:
    std::string sec = dir.file("keys/release.sec");
    std::string pub = dir.file("keys/release.pub");
    std::string out = www + "/app";

    void SetUp() override
    {
        ASSERT_EQ(access(kMinisign, X_OK), 0)
            << kMinisign << " is missing: these tests need the minisign tool (Debian package minisign)";
        write_file(dir.file("keys/.keep"), "");
        write_file(src + "/readme.txt", "hello, world\n");
        // `out` lies inside this directory. mkdir fails if the directory is already there, so
        // nothing may create it before this point.
        ASSERT_EQ(mkdir(www.c_str(), 0755), 0);
        write_file(src + "/bin/tool", updtest::random_bytes(3000, 7));
    }

    // The mode is set with chmod after writing, so neither the umask nor the mode of an earlier
    // file with the same name decides it.
    std::string private_file(const std::string &name, const std::string &content, mode_t mode = 0600)
    {
        const std::string path = dir.file(name);
        write_file(path, content);
        chmod(path.c_str(), mode);
        return path;
    }

    // `extra` has to bring --no-password or --password-file: with neither, keygen ends with the
    // usage status 64, as the first case of UsageErrors shows.
    tooltest::ToolResult keygen(const std::vector<std::string> &extra)
    {
        std::vector<std::string> args{"keygen", "--secret-key", sec, "--public-key", pub};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_updctl(args);
    }

    // Source and destination are the same on each call, so a second call within a test publishes
    // over the release of the first.
    tooltest::ToolResult publish_signed(const std::string &key, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args{"publish", src, out, "--sign", key};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_updctl(args);
    }

    // minisign -V of the published release with the public key `key`.
    ShellResult minisign_verify_release(const std::string &key)
    {
        // The result goes back unchecked because a failing verification is sometimes what the
        // caller wants, as with the public key of a different pair.
        return shell(std::string(kMinisign) + " -V -p " + sh_quoted(key) + " -m " +
                     sh_quoted(out + "/versions.release") + " -x " + sh_quoted(out + "/versions.release.minisig"));
    }

    // minisign signs a file with `key` (its password on standard input)
    // and verifies the signature with `public_key`.
    void expect_minisign_signs_with(const std::string &key, const std::string &public_key, const std::string &password)
    {
        const std::string data = src + "/readme.txt";
        const std::string sig = dir.file("readme.minisig");
        // Without a password, standard input is empty, so an unexpected prompt meets end of file
        // instead of waiting on a terminal.
        const std::string input = password.empty() ? " </dev/null" : "";
        // The password is an argument of printf and not its format, so a percent sign or backslash
        // in it arrives unchanged. The added newline ends the entry minisign reads.
        const std::string feed = password.empty() ? "" : "printf '%s\\n' " + sh_quoted(password) + " | ";
        const ShellResult sign = shell(feed + kMinisign + " -S -s " + sh_quoted(key) + " -m " + sh_quoted(data) +
                                       " -x " + sh_quoted(sig) + input);
        // A failed assertion leaves only this helper; the calling test carries on with its next
        // statement.
        ASSERT_EQ(sign.status, 0) << sign.output;
        const ShellResult verify = shell(std::string(kMinisign) + " -V -p " + sh_quoted(public_key) + " -m " +
                                         sh_quoted(data) + " -x " + sh_quoted(sig));
        EXPECT_EQ(verify.status, 0) << verify.output;
        EXPECT_NE(verify.output.find("Signature and comment signature verified"), std::string::npos) << verify.output;
    }
};

TEST_F(KeygenTest, UnencryptedPairHasItsModesAndSignsWithMinisign)
{
    const mode_t old_mask = umask(0);  // the modes must not come from the umask
    const auto r = keygen({"--no-password"});
    // Restored before the first assertion, since an assertion that fails returns from the test and
    // would leave the mask at 0 for later tests in this process.
    umask(old_mask);
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(mode_of(sec), 0600u);
    EXPECT_EQ(mode_of(pub), 0644u);

    // The key id printed is the one the public key file names, and the
    // one minisign writes into its signatures.
    const std::string pub_text = read_file(pub);
    const std::string::size_type at = r.out.find("key id ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // "key id " is 7 characters long, and the id is 8 bytes printed as 16 hex digits. substr cuts
    // short without an error when the output ends early, which is why the size is checked next.
    const std::string key_id = r.out.substr(at + 7, 16);
    ASSERT_EQ(key_id.size(), 16u) << r.out;
    // The comment line, as minisign writes it, leaves out leading zeros.
    const std::string::size_type digits = key_id.find_first_not_of('0');
    // An id of 00AB00CD00EF0012 becomes AB00CD00EF0012: only leading zeros go. An id of nothing
    // but zeros still shows one "0".
    const std::string shown = digits == std::string::npos ? "0" : key_id.substr(digits);
    EXPECT_EQ(pub_text.substr(0, pub_text.find('\n')), "untrusted comment: minisign public key " + shown);
    expect_minisign_signs_with(sec, pub, "");
    EXPECT_EQ(read_file(dir.file("readme.minisig")).find("untrusted comment: signature from minisign secret key"), 0u);
}

TEST_F(KeygenTest, EncryptedKeyFromPasswordFileOpensInMinisign)
{
    const std::string pw = private_file("pw", "correct horse\n");
    const auto r = keygen({"--password-file", pw});
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_EQ(mode_of(sec), 0600u);
    EXPECT_NE(r.out.find("encrypted"), std::string::npos) << r.out;
    // The file holds no plain key: minisign needs the password (without
    // its line end) to sign.
    expect_minisign_signs_with(sec, pub, "correct horse");
}

TEST_F(KeygenTest, RefusesToOverwriteEitherFile)
{
    struct Case {
        const char *existing;  // "sec" or "pub"
    } cases[] = {{"sec"}, {"pub"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.existing);
        // Clears what the case before left, so that exactly one of the two files exists when
        // keygen runs. In the first round there is nothing to remove and the failure is ignored.
        unlink(sec.c_str());
        unlink(pub.c_str());
        const std::string existing = std::string(c.existing) == "sec" ? sec : pub;
        const std::string other = existing == sec ? pub : sec;
        write_file(existing, "precious\n");
        const auto r = keygen({"--no-password"});
        EXPECT_EQ(r.status, 2) << r.describe();
        EXPECT_NE(r.err.find("refusing to overwrite"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(existing), "precious\n");
        // Both paths must be checked before either file is written; otherwise an existing public
        // key would leave a new secret key behind without its partner.
        EXPECT_FALSE(path_exists(other));
    }
}

TEST_F(KeygenTest, UsageErrors)
{
    const std::string pw = private_file("pw", "pw\n");
    struct Case {
        std::vector<std::string> args;
        // Serves both as the text expected on standard error and as the label of the case in a
        // failure report.
        const char *message;
    } cases[] = {
        {{"keygen", "--secret-key", sec, "--public-key", pub}, "--no-password"},
        {{"keygen", "--secret-key", sec, "--public-key", pub, "--no-password", "--password-file", pw},
         "exclude each other"},
        {{"keygen", "--secret-key", sec, "--no-password"}, "--public-key FILE"},
        {{"keygen", "--public-key", pub, "--no-password"}, "--secret-key FILE"},
        {{"keygen", "--secret-key", sec, "--public-key", pub, "--no-password", "extra"}, "unexpected argument"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const auto r = run_updctl(c.args);
        // Wrong usage ends with 64, apart from the 2 that refused files and keys give.
        EXPECT_EQ(r.status, 64) << r.describe();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(path_exists(sec));
        EXPECT_FALSE(path_exists(pub));
    }
}

TEST_F(KeygenTest, PasswordFileThatOthersMayReadIsRefused)
{
    // keygen: nothing is written.
    const std::string open_pw = private_file("open-pw", "pw\n", 0644);
    const auto r = keygen({"--password-file", open_pw});
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_NE(r.err.find("others may read or change it"), std::string::npos) << r.err;
    EXPECT_FALSE(path_exists(sec));
    EXPECT_FALSE(path_exists(pub));

    // publish reads and checks the file even for a key without a password.
    ASSERT_EQ(keygen({"--no-password"}).status, 0);
    // Each refused mode adds a single bit to 0600: group read (0640), others read (0604), group
    // write (0620) and others write (0602). One bit is thus enough for a refusal, while 0400 shows
    // that owner write is not required.
    struct Case {
        mode_t mode;
        bool accepted;
    } cases[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}, {0620, false}, {0602, false}};
    for (const Case &c : cases) {
        // The mode is printed in decimal, so a failure for 0640 is labelled 416.
        SCOPED_TRACE(c.mode);
        const std::string pw = private_file("pw", "pw\n", c.mode);
        const auto p = publish_signed(sec, {"--password-file", pw});
        EXPECT_EQ(p.status, c.accepted ? 0 : 2) << p.describe();
        if (!c.accepted) {
            EXPECT_NE(p.err.find("others may read or change it"), std::string::npos) << p.err;
        }
    }
}

TEST_F(KeygenTest, MinisignKeysSignOurReleases)
{
    // -W: no password, none asked for.
    const std::string plain_sec = dir.file("keys/plain.sec"), plain_pub = dir.file("keys/plain.pub");
    ShellResult g = shell(std::string(kMinisign) + " -G -W -p " + sh_quoted(plain_pub) + " -s " + sh_quoted(plain_sec));
    ASSERT_EQ(g.status, 0) << g.output;
    auto r = publish_signed(plain_sec);
    ASSERT_EQ(r.status, 0) << r.describe();
    ShellResult v = minisign_verify_release(plain_pub);
    EXPECT_EQ(v.status, 0) << v.output;

    // Encrypted: minisign reads the password twice from standard input.
    const std::string enc_sec = dir.file("keys/enc.sec"), enc_pub = dir.file("keys/enc.pub");
    g = shell("printf 'open sesame\\nopen sesame\\n' | " + std::string(kMinisign) + " -G -p " + sh_quoted(enc_pub) +
              " -s " + sh_quoted(enc_sec));
    ASSERT_EQ(g.status, 0) << g.output;
    // Taken after the first signed release, so the later comparison shows that refused attempts
    // leave an existing release and its signature as they were.
    const auto before = read_tree(out);

    // Without a password, and with a wrong one: refused, nothing written.
    r = publish_signed(enc_sec);
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_NE(r.err.find("is encrypted: give its password"), std::string::npos) << r.err;
    {
        // One character more than the real password. The block ends the variable's life before the
        // next attempt sets its own.
        ScopedEnv env("UPDCTL_KEY_PASSWORD", "open sesame!");
        r = publish_signed(enc_sec);
    }
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_NE(r.err.find("wrong password or damaged key"), std::string::npos) << r.err;
    EXPECT_EQ(read_tree(out), before);

    // The right password from the environment.
    {
        ScopedEnv env("UPDCTL_KEY_PASSWORD", "open sesame");
        r = publish_signed(enc_sec);
    }
    ASSERT_EQ(r.status, 0) << r.describe();
    v = minisign_verify_release(enc_pub);
    EXPECT_EQ(v.status, 0) << v.output;
    // Without this check, a signature left over from the first publication could go unnoticed.
    EXPECT_NE(minisign_verify_release(plain_pub).status, 0) << "signed by the encrypted key, not the plain one";
}

// A secret key file changed in one way each: refused with a reason before
// anything is written.
TEST_F(KeygenTest, DamagedSecretKeysAreRefused)
{
    ASSERT_EQ(keygen({"--no-password"}).status, 0);
    const std::string text = read_file(sec);
    const std::string::size_type nl = text.find('\n');
    const std::string comment = text.substr(0, nl + 1);
    // Drops the comment line with its newline and the newline at the end. For "c\nKEY\n" the size
    // is 6 and `nl` is 1, so 6 - 1 - 2 = 3 characters remain: "KEY".
    const std::string line = text.substr(nl + 1, text.size() - nl - 2);
    const std::string raw = updtest::unbase64(line);
    // The offsets used below depend on this layout: three 2-byte algorithm fields at 0, 2 and 4,
    // the salt at 6, two 8-byte limits at 38 and 46, the key id at 54, the 64-byte secret key at
    // 62 with its public half from 94, and the checksum at 126.
    ASSERT_EQ(raw.size(), 158u);
    // Changes one byte in a copy and encodes it again, so the line stays valid Base64 of the right
    // length and only the check of that field can object. The checksum is not recomputed.
    auto with_byte = [&](size_t at, char value) {
        std::string b = raw;
        b[at] = value;
        return comment + updtest::base64(b) + "\n";
    };
    // The short line loses its last Base64 group: 158 bytes take 212 characters, and the remaining
    // 208 decode cleanly to 156 bytes, so the length is what fails. The space replaces a
    // character, keeping the line's length. Flipping a bit with ^ 1 is sure to change the byte,
    // whatever value the fresh random key has there.
    struct Case {
        const char *what;
        std::string content;
        const char *message;
    } cases[] = {
        {"no comment line", line + "\n", "untrusted comment line"},
        {"short key line", comment + line.substr(0, line.size() - 4) + "\n", "not Base64 of 158 bytes"},
        {"white space in the key line", comment + line.substr(0, 40) + " " + line.substr(41) + "\n",
         "not Base64 of 158 bytes"},
        {"a line after the key", text + "extra\n", "one key line"},
        {"another signature algorithm", with_byte(1, 'X'), "unknown signature or checksum algorithm"},
        {"another checksum algorithm", with_byte(5, '3'), "unknown signature or checksum algorithm"},
        {"unknown key derivation", with_byte(2, 'Q'), "unknown key derivation"},
        {"damaged checksum", with_byte(157, static_cast<char>(raw[157] ^ 1)), "checksum does not match"},
        {"damaged public half", with_byte(98, static_cast<char>(raw[98] ^ 1)), "checksum does not match"},
        {"over 4 KiB", comment + line + "\n" + std::string(5000, '\n'), "longer than 4096 bytes"},
    };
    // Covers all of `www`, because nothing has been published yet in this test and `out` must not
    // appear.
    const auto before = read_tree(www);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bad = private_file("bad.sec", c.content);
        const auto r = publish_signed(bad);
        EXPECT_EQ(r.status, 2) << r.describe();
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(read_tree(www), before);
    }
}

// minisign's unencrypted keys carry a checksum of zeros: the public half
// is then what shows a damaged key.
TEST_F(KeygenTest, ZeroChecksumKeyIsCheckedByItsPublicHalf)
{
    ASSERT_EQ(keygen({"--no-password"}).status, 0);
    const std::string text = read_file(sec);
    const std::string::size_type nl = text.find('\n');
    std::string raw = updtest::unbase64(text.substr(nl + 1, text.size() - nl - 2));
    ASSERT_EQ(raw.size(), 158u);
    // Overwrites the 32 checksum bytes, 126 to 157, and leaves the key itself intact, so the
    // release must still verify with `pub`.
    raw.replace(126, 32, std::string(32, '\0'));
    const std::string zero = private_file("zero.sec", text.substr(0, nl + 1) + updtest::base64(raw) + "\n");
    auto r = publish_signed(zero);
    ASSERT_EQ(r.status, 0) << r.describe();
    ShellResult v = minisign_verify_release(pub);
    EXPECT_EQ(v.status, 0) << v.output;

    // Byte 100 lies in the public half, 94 to 125. The checksum stays zero and cannot reveal the
    // change, which leaves the comparison of the public half with the secret key to find it.
    raw[100] = static_cast<char>(raw[100] ^ 0x40);  // in the public key
    const std::string bad = private_file("bad.sec", text.substr(0, nl + 1) + updtest::base64(raw) + "\n");
    r = publish_signed(bad);
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_NE(r.err.find("its public key is not the one of its secret key"), std::string::npos) << r.err;
}

}  // namespace
