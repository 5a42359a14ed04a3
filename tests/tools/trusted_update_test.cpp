// updctl update and loop with --trusted-key, against nginx serving trees
// that updctl publish wrote and the real minisign tool signed: what is
// installed, the serial kept across runs, and the one-line refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>
#include <stdexcept>

#include "support/servers.h"
#include "minisign_tool.h"
#include "tool_fixture.h"
#include "tree_helpers.h"

using tooltest::kMinisign;
using tooltest::read_tree;
using tooltest::run_updctl;
using updtest::path_exists;
using updtest::read_file;
using updtest::write_file;

namespace {

const int64_t kDay = 24 * 3600;

// Runs a program with its output in `log`; answers its exit status (or
// 128 + signal).
int run_program(const std::vector<std::string> &args, const std::string &log)
{
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = open("/dev/null", O_RDONLY);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        if (null >= 0) dup2(null, STDIN_FILENO);
        std::vector<char *> argv;
        for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string sha256_hex(const std::string &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

std::string utc_text(int64_t seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    gmtime_r(&t, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

int64_t now()
{
    return static_cast<int64_t>(time(nullptr));
}

mode_t mode_of(const std::string &path)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// A minisign key pair made by the real tool, unencrypted (-W).
struct KeyPair {
    std::string public_key;
    std::string secret_key;
};

// What a release document says besides the index: its serial and times,
// and per file the signed mode (0644 unless named) and, where a row wants
// a lie, another content or no line at all.
struct ReleaseSpec {
    uint32_t serial = 1;
    int64_t created = 0;  // 0: now
    int64_t expires = 0;  // 0: 30 days after created
    std::map<std::string, unsigned> modes;
    std::map<std::string, std::string> claimed_content;
    std::vector<std::string> left_out;
};

ReleaseSpec release_spec(uint32_t serial, int64_t created = 0, int64_t expires = 0,
                         const std::vector<std::string> &left_out = {},
                         const std::map<std::string, std::string> &claimed_content = {})
{
    ReleaseSpec spec;
    spec.serial = serial;
    spec.created = created;
    spec.expires = expires;
    spec.left_out = left_out;
    spec.claimed_content = claimed_content;
    return spec;
}

class TrustedUpdateTest : public tooltest::ToolTest {
protected:
    std::string keys = dir.file("keys");
    KeyPair first, second;

    void SetUp() override
    {
        ASSERT_EQ(access(kMinisign, X_OK), 0) << kMinisign << " is missing: these tests sign with the real tool";
        ASSERT_NO_FATAL_FAILURE(first = make_key("first"));
        ASSERT_NO_FATAL_FAILURE(second = make_key("second"));
    }

    KeyPair make_key(const std::string &name)
    {
        KeyPair pair{keys + "/" + name + ".pub", keys + "/" + name + ".key"};
        tooltest::make_parent_directories(pair.public_key);
        const std::string log = keys + "/" + name + ".log";
        const int status = run_program({kMinisign, "-G", "-W", "-p", pair.public_key, "-s", pair.secret_key}, log);
        EXPECT_EQ(status, 0) << "minisign -G failed: " << updtest::read_or_empty(log);
        return pair;
    }

    // Writes www/TREE/versions.release for the source tree `source` and the
    // index published there, then signs it with minisign (default,
    // prehashed) into versions.release.minisig.
    void sign_release(const std::string &source, const std::string &tree, const ReleaseSpec &spec, const KeyPair &key)
    {
        const std::string base = www + "/" + tree + "/";
        const std::string index = read_file(base + "versions.dat");
        const int64_t created = spec.created ? spec.created : now();
        const int64_t expires = spec.expires ? spec.expires : created + 30 * kDay;
        std::string doc = "libupd-release 1\nserial " + std::to_string(spec.serial) + "\ncreated " + utc_text(created) +
                          "\nexpires " + utc_text(expires) + "\nindex " + std::to_string(index.size()) + " " +
                          sha256_hex(index) + "\n";
        for (const auto &file : read_tree(source)) {  // sorted by name
            const std::string &name = file.first;
            bool skip = false;
            for (const std::string &out : spec.left_out) skip = skip || out == name;
            if (skip) continue;
            const auto mode = spec.modes.find(name);
            const auto claimed = spec.claimed_content.find(name);
            const std::string &content = claimed == spec.claimed_content.end() ? file.second : claimed->second;
            char octal[8];
            std::snprintf(octal, sizeof octal, "%04o", mode == spec.modes.end() ? 0644u : mode->second);
            doc += "file " + std::string(octal) + " " + std::to_string(content.size()) + " " + sha256_hex(content) +
                   " " + name + "\n";
        }
        write_file(base + "versions.release", doc);
        const std::string log = dir.file("sign.log");
        const int status = run_program({kMinisign, "-S", "-s", key.secret_key, "-m", base + "versions.release", "-x",
                                        base + "versions.release.minisig", "-t",
                                        "timestamp:" + std::to_string(created) + "\tfile:versions.release\thashed"},
                                       log);
        ASSERT_EQ(status, 0) << "minisign -S failed: " << updtest::read_or_empty(log);
    }

    std::vector<std::string> trust(const std::vector<const KeyPair *> &pairs)
    {
        std::vector<std::string> args;
        for (const KeyPair *pair : pairs) {
            args.push_back("--trusted-key");
            args.push_back(pair->public_key);
        }
        return args;
    }
};

// A signed update installs the files with the modes the release gives them
// (key rotation: the second of two trusted keys signed it), keeps the
// serial in the local directory, and a replayed older release, validly
// signed, is then refused with the tree untouched; the same serial again
// is the same release.
TEST_F(TrustedUpdateTest, SignedUpdateKeepsTheSerialAndRefusesAnOlderRelease)
{
    write_file(src + "/a.txt", "alpha\n");
    write_file(src + "/bin/tool", "#!/bin/sh\necho tool\n");
    write_file(src + "/bin/secret", "s3cr3t\n");
    ASSERT_NO_FATAL_FAILURE(publish(src, "app"));
    ReleaseSpec spec;
    spec.serial = 5;
    spec.modes = {{"bin/tool", 0750}, {"bin/secret", 0600}};
    ASSERT_NO_FATAL_FAILURE(sign_release(src, "app", spec, second));
    updtest::Nginx nginx(www);

    const auto good = update(nginx.url("/app/"), trust({&first, &second}));
    ASSERT_EQ(good.status, 0) << good.describe();
    EXPECT_EQ(good.err.find("warning"), std::string::npos) << "a release valid for 30 days\n" << good.err;
    EXPECT_EQ(read_file(local + "/bin/tool"), read_file(src + "/bin/tool"));
    EXPECT_EQ(mode_of(local + "/a.txt"), 0644u);
    EXPECT_EQ(mode_of(local + "/bin/tool"), 0750u);
    EXPECT_EQ(mode_of(local + "/bin/secret"), 0600u);
    EXPECT_EQ(read_file(local + "/.updctl-serial"), "serial 5\n");
    EXPECT_FALSE(path_exists(local + "/versions.release"));
    EXPECT_FALSE(path_exists(local + "/versions.release.minisig"));

    // The old release, signed by the first key, over a tree that differs.
    write_file(src + "/a.txt", "alpha, as it was\n");
    ASSERT_NO_FATAL_FAILURE(publish(src, "app"));
    spec.serial = 3;
    ASSERT_NO_FATAL_FAILURE(sign_release(src, "app", spec, first));
    const auto before = read_tree(local);
    const auto replay = update(nginx.url("/app/"), trust({&first, &second}));
    EXPECT_EQ(replay.status, 2) << replay.describe();
    EXPECT_NE(replay.err.find("updctl update: release refused: older serial 3 < 5"), std::string::npos) << replay.err;
    EXPECT_EQ(read_tree(local), before) << tooltest::tree_listing(read_tree(local));

    // Serial 5 once more (the tree it names is installed): up to date.
    write_file(src + "/a.txt", "alpha\n");
    ASSERT_NO_FATAL_FAILURE(publish(src, "app"));
    spec.serial = 5;
    ASSERT_NO_FATAL_FAILURE(sign_release(src, "app", spec, second));
    const auto same = update(nginx.url("/app/"), trust({&second}));
    EXPECT_EQ(same.status, 0) << same.describe();
    EXPECT_NE(same.out.find("already up to date"), std::string::npos) << same.out;
    EXPECT_EQ(read_tree(local), before);
}

// After a signed update of release 2, each row serves an attack on the next
// release; each is refused with its line, exit 2 and the local files
// byte-identical. A refused check keeps serial 2; a release that the check
// accepted keeps its serial even when the run then refuses a payload (it
// was signed: the older one must not come back). Then the honest release 3
// installs, with the warning of a release that expires within a week.
TEST_F(TrustedUpdateTest, EachRefusalSaysWhatWasWrongAndChangesNothing)
{
    write_file(src + "/a.txt", "alpha\n");
    write_file(src + "/b.txt", "beta\n");
    ASSERT_NO_FATAL_FAILURE(publish(src, "app"));
    ReleaseSpec installed;
    installed.serial = 2;
    ASSERT_NO_FATAL_FAILURE(sign_release(src, "app", installed, first));
    updtest::Nginx nginx(www);
    const auto start = update(nginx.url("/app/"), trust({&first}));
    ASSERT_EQ(start.status, 0) << start.describe();
    ASSERT_EQ(read_file(local + "/.updctl-serial"), "serial 2\n");

    write_file(src + "/a.txt", "alpha, the new one\n");
    write_file(src + "/c.txt", "gamma\n");
    ASSERT_NO_FATAL_FAILURE(publish(src, "app"));
    const std::string base = www + "/app/";
    const std::string index = read_file(base + "versions.dat");
    const int64_t expired_at = now() - 3 * kDay;

    enum Tamper { kNone, kIndexAfterSigning, kReleaseAfterSigning, kNoRelease };
    const struct {
        const char *label;
        ReleaseSpec spec;
        const KeyPair *signer;
        Tamper tamper;
        std::string says;
        const char *serial_after;
    } rows[] = {
        {"unsigned server", release_spec(3), &first, kNoRelease, "the server has no signed release", "serial 2\n"},
        {"untrusted key", release_spec(3), &second, kNone, "signed by a key that is not trusted", "serial 2\n"},
        {"release changed after signing", release_spec(3), &first, kReleaseAfterSigning, "bad signature", "serial 2\n"},
        {"index changed after signing", release_spec(3), &first, kIndexAfterSigning,
         "the index does not match the release", "serial 2\n"},
        {"expired", release_spec(3, expired_at - 30 * kDay, expired_at), &first, kNone,
         "expired since " + utc_text(expired_at), "serial 2\n"},
        {"file left out of the release", release_spec(3, 0, 0, {"c.txt"}), &first, kNone,
         "a file is not covered by the release", "serial 2\n"},
        {"release names other content of the same size", release_spec(3, 0, 0, {}, {{"c.txt", "GAMMA\n"}}), &first,
         kNone, "a payload does not match the release", "serial 3\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        write_file(base + "versions.dat", index);
        ASSERT_NO_FATAL_FAILURE(sign_release(src, "app", row.spec, *row.signer));
        if (row.tamper == kIndexAfterSigning) write_file(base + "versions.dat", index + index.substr(0, 40));
        if (row.tamper == kReleaseAfterSigning)
            write_file(base + "versions.release", read_file(base + "versions.release") + "file 0644 0 x y\n");
        if (row.tamper == kNoRelease) {
            ASSERT_EQ(unlink((base + "versions.release").c_str()), 0);
            ASSERT_EQ(unlink((base + "versions.release.minisig").c_str()), 0);
        }
        auto before = read_tree(local);
        const auto r = update(nginx.url("/app/"), trust({&first}));
        EXPECT_EQ(r.status, 2) << r.describe();
        EXPECT_NE(r.err.find("updctl update: release refused: " + row.says), std::string::npos) << r.err;
        auto after = read_tree(local);
        EXPECT_EQ(after[".updctl-serial"], row.serial_after);
        before.erase(".updctl-serial");
        after.erase(".updctl-serial");
        EXPECT_EQ(after, before) << tooltest::tree_listing(after);
    }

    write_file(base + "versions.dat", index);
    ReleaseSpec honest;
    honest.serial = 3;
    honest.expires = now() + 2 * kDay;
    ASSERT_NO_FATAL_FAILURE(sign_release(src, "app", honest, first));
    const auto good = update(nginx.url("/app/"), trust({&first}));
    ASSERT_EQ(good.status, 0) << good.describe();
    EXPECT_NE(good.err.find("updctl update: warning: the release expires on " + utc_text(honest.expires) +
                            "; the publisher must publish again"),
              std::string::npos)
        << good.err;
    EXPECT_EQ(read_file(local + "/c.txt"), "gamma\n");
    EXPECT_EQ(read_file(local + "/.updctl-serial"), "serial 3\n");
}

// loop --once keeps each location's accepted serial in its state file: a
// second process, started after the server went back to an older release,
// refuses it.
TEST_F(TrustedUpdateTest, LoopKeepsTheSerialInItsStateFile)
{
    write_file(src + "/a.txt", "alpha\n");
    ASSERT_NO_FATAL_FAILURE(publish(src, "pub/app"));
    ReleaseSpec spec;
    spec.serial = 4;
    ASSERT_NO_FATAL_FAILURE(sign_release(src, "pub/app", spec, first));
    updtest::Nginx nginx(www);
    const std::string state = dir.file("loop.state");
    const std::vector<std::string> args{
        "loop",       "--remote", nginx.url("/pub/"), "--local", local,    "--location",    "app",
        "--interval", "0",        "--state",          state,     "--once", "--trusted-key", first.public_key};

    const auto first_run = run_updctl(args);
    ASSERT_EQ(first_run.status, 0) << first_run.describe();
    EXPECT_EQ(read_file(local + "/app/a.txt"), "alpha\n");
    const std::string saved = read_file(state);
    EXPECT_NE(saved.find("\nrelease_serial 4 app\n"), std::string::npos) << saved;
    EXPECT_FALSE(path_exists(local + "/app/.updctl-serial")) << "loop keeps the serial in its state file only";

    write_file(src + "/a.txt", "alpha, as it was\n");
    ASSERT_NO_FATAL_FAILURE(publish(src, "pub/app"));
    spec.serial = 2;
    ASSERT_NO_FATAL_FAILURE(sign_release(src, "pub/app", spec, first));
    // Make the next check due at once, keeping the serial line as written.
    std::string due;
    std::istringstream lines(saved);
    for (std::string line; std::getline(lines, line);)
        due += (line.compare(0, 16, "last_check_time ") == 0 ? std::string("last_check_time 0") : line) + "\n";
    write_file(state, due);
    const auto before = read_tree(local);
    const auto second_run = run_updctl(args);
    EXPECT_EQ(second_run.status, 2) << second_run.describe();
    EXPECT_NE(second_run.out.find("release refused: older serial 2 < 4"), std::string::npos) << second_run.out;
    EXPECT_EQ(read_tree(local), before);
    EXPECT_NE(read_file(state).find("\nrelease_serial 4 app\n"), std::string::npos) << read_file(state);
}

// Our own publisher end to end: a key from updctl keygen, trees published
// with --sign; the update installs the modes of the source files, and each
// publication continues the serial that update then keeps.
TEST_F(TrustedUpdateTest, TreesSignedByUpdctlPublishInstall)
{
    const std::string secret = keys + "/own.key", public_key = keys + "/own.pub";
    const auto keygen = run_updctl({"keygen", "--secret-key", secret, "--public-key", public_key, "--no-password"});
    ASSERT_EQ(keygen.status, 0) << keygen.describe();
    write_file(src + "/run.sh", "#!/bin/sh\necho run\n");
    ASSERT_EQ(chmod((src + "/run.sh").c_str(), 0755), 0);
    write_file(src + "/data.txt", "data\n");
    updtest::Nginx nginx(www);
    for (const char *content : {"data\n", "data, second publication\n"}) {
        SCOPED_TRACE(content);
        write_file(src + "/data.txt", content);
        const auto published = run_updctl({"publish", src, www + "/app", "--sign", secret});
        ASSERT_EQ(published.status, 0) << published.describe();
        const auto r = update(nginx.url("/app/"), {"--trusted-key", public_key});
        ASSERT_EQ(r.status, 0) << r.describe();
        EXPECT_EQ(read_file(local + "/data.txt"), content);
        EXPECT_EQ(mode_of(local + "/run.sh"), 0755u);
    }
    EXPECT_EQ(read_file(local + "/.updctl-serial"), "serial 2\n");
}

// Without --trusted-key a signed tree updates exactly as an unsigned one:
// the release files are neither fetched nor kept, and no serial is written.
TEST_F(TrustedUpdateTest, WithoutAKeyASignedTreeUpdatesAsBefore)
{
    write_file(src + "/a.txt", "alpha\n");
    write_file(src + "/sub/b.txt", "beta\n");
    ASSERT_NO_FATAL_FAILURE(publish(src, "app"));
    ReleaseSpec spec;
    spec.serial = 9;
    ASSERT_NO_FATAL_FAILURE(sign_release(src, "app", spec, first));
    updtest::Nginx nginx(www);

    const auto r = update(nginx.url("/app/"));
    ASSERT_EQ(r.status, 0) << r.describe();
    EXPECT_NE(r.out.find("updated: 2 installed, 0 replaced, 0 removed\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_tree(local), read_tree(src));
    EXPECT_EQ(tooltest::count_lines_with(nginx.access_log(), "versions.release"), 0) << nginx.access_log();
}

// A kept serial that cannot be read is never taken for "none": update and
// loop fail saying why before anything is fetched, and leave it as it is.
TEST_F(TrustedUpdateTest, AnUnreadableKeptSerialStopsBeforeAnyFetch)
{
    write_file(src + "/a.txt", "alpha\n");
    ASSERT_NO_FATAL_FAILURE(publish(src, "app"));
    ASSERT_NO_FATAL_FAILURE(sign_release(src, "app", release_spec(1), first));
    updtest::Nginx nginx(www);
    const std::string serial = local + "/.updctl-serial";
    const std::string state = dir.file("loop.state");
    const std::vector<std::string> loop_args{
        "loop",    "--remote", nginx.url("/app/"), "--local",       local,           "--interval", "0",
        "--state", state,      "--once",           "--trusted-key", first.public_key};
    const struct {
        const char *label;
        bool loop;
        std::string content;  // of the serial file or the state file
        bool as_link;         // the serial file a symbolic link to that content
        const char *says;
    } rows[] = {
        {"serial file of other text", false, "serial seven\n", false, "does not hold one line \"serial N\""},
        {"serial file without its line end", false, "serial 7", false, "does not hold one line \"serial N\""},
        {"serial file too large", false, "serial 7\n" + std::string(100, '\n'), false, "is larger than 64 bytes"},
        {"serial file a symbolic link", false, "serial 7\n", true, "is not a regular file"},
        {"state with a serial line without its location", true,
         "last_check_time 0\nlast_run_time 0\nrelease_serial 7\n", false, "cannot read the line 'release_serial 7'"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        updtest::TempDir scratch;
        unlink(serial.c_str());
        if (row.loop) {
            write_file(state, row.content);
        } else if (row.as_link) {
            write_file(scratch.file("elsewhere"), row.content);
            ASSERT_EQ(symlink(scratch.file("elsewhere").c_str(), serial.c_str()), 0);
        } else {
            write_file(serial, row.content);
        }
        const auto before = read_tree(local);
        const std::string state_before = updtest::read_or_empty(state);
        const auto r = row.loop ? run_updctl(loop_args) : update(nginx.url("/app/"), trust({&first}));
        EXPECT_EQ(r.status, 2) << r.describe();
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
        EXPECT_EQ(read_tree(local), before);
        EXPECT_EQ(updtest::read_or_empty(state), state_before);
        EXPECT_EQ(tooltest::count_lines_with(nginx.access_log(), "versions.release"), 0) << nginx.access_log();
    }
}

// A --trusted-key that cannot be used is a usage error naming the file,
// before anything is created or fetched.
TEST_F(TrustedUpdateTest, AKeyFileThatCannotBeUsedIsAUsageError)
{
    const std::string garbage = dir.file("garbage.pub");
    write_file(garbage, "untrusted comment: minisign public key 0\nRWQnot-a-key\n");
    const std::string large = dir.file("large.pub");
    write_file(large, read_file(first.public_key) + std::string(5000, '\n'));
    const std::string secret = first.secret_key;  // a secret key is no public key
    const struct {
        const char *label;
        std::string path;
        const char *says;
    } rows[] = {
        {"missing", dir.file("missing.pub"), "cannot read"},
        {"a directory", keys, "is not a regular file"},
        {"not a key", garbage, "not a minisign public key file"},
        {"the secret key", secret, "not a minisign public key file"},
        {"too large", large, "is larger than 4096 bytes"},
    };
    const int port = updtest::free_port();  // nothing may be fetched
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        const auto r = run_updctl({"update", "--remote", "http://127.0.0.1:" + std::to_string(port) + "/app/",
                                   "--local", local, "--trusted-key", first.public_key, "--trusted-key", row.path});
        EXPECT_EQ(r.status, 64) << r.describe();
        EXPECT_NE(r.err.find(row.path), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
        EXPECT_FALSE(path_exists(local)) << "the local directory was created";
    }
}

}  // namespace
