// Checks of signed trees against nginx: the release and its signature are
// verified before the index is read, the index must be the one the release
// names, and each refusal keeps the previous list, the accepted serial and
// the local tree as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "release_fixture.h"

namespace {

using updtest::Host;
using updtest::SignedTree;
using updtest::SigningKey;
using Names = std::vector<std::string>;

const SigningKey &publisher_key()
{
    static const SigningKey key = updtest::make_key(std::string("\x11\x22\x33\x44\x55\x66\x77\x01", 8));
    return key;
}

const SigningKey &other_key()
{
    static const SigningKey key = updtest::make_key(std::string("\x11\x22\x33\x44\x55\x66\x77\x02", 8));
    return key;
}

int64_t now()
{
    return static_cast<int64_t>(time(nullptr));
}

int64_t release_value(const VerLocation *location, int what)
{
    int64_t value = -1;
    EXPECT_EQ(UpdGetRelease(location, what, &value), 1) << "what " << what;
    return value;
}

uint32_t accepted_serial(UpdSession *session)
{
    uint32_t value = 12345;
    EXPECT_EQ(UpdGet(session, UPD_OPT_RELEASE_SERIAL, &value), 1);
    return value;
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

class ReleaseCheck : public testing::Test {
protected:
    ReleaseCheck() : nginx(server_root.path()) {}

    std::string base() const { return nginx.url("/"); }
    std::string local(const std::string &name) const { return local_dir.file(name); }

    // A host of the local directory that trusts the keys given.
    std::unique_ptr<Host> trusting(std::vector<const SigningKey *> keys) const
    {
        std::unique_ptr<Host> host(new Host(base(), local_dir.path()));
        for (const SigningKey *key : keys) UpdSet(host->s, UPD_OPT_TRUSTED_KEY, key->public_text().c_str());
        return host;
    }

    // Removes everything that the server serves.
    void clear_server() const
    {
        for (const auto &entry : std::filesystem::directory_iterator(server_root.path())) {
            std::filesystem::remove_all(entry.path());
        }
    }

    // The access log once every request made before this call is in it.
    std::string settled_log()
    {
        static int round = 0;
        const std::string sentinel = "/settled-" + std::to_string(++round);
        const std::string target = scratch.file("sentinel");
        httpgetfile(UPD_TAG_URL, nginx.url(sentinel).c_str(), UPD_TAG_LOCAL, target.c_str(), UPD_TAG_END);
        return nginx.wait_access_log("GET " + sentinel + " ");
    }

    updtest::TempDir server_root;
    updtest::TempDir local_dir;
    updtest::TempDir scratch;
    updtest::Nginx nginx;
};

// The tree of serial 5 that every refusal starts from, and the local
// files it is held against.
void publish_first(SignedTree *tree)
{
    tree->release.serial = 5;
    tree->add("same.txt", "same contents\n");
    tree->add("changed.txt", "changed contents, served\n", '0');
    tree->add("bin/tool", "#!/bin/sh\necho tool\n", '+', 0755);
    tree->add("old.txt", "", '-');
    tree->publish(publisher_key());
}

// The next publication (serial 6) with one more file; each attack spoils
// it in its own way.
void fill_next(SignedTree *tree)
{
    tree->release.serial = 6;
    tree->add("same.txt", "same contents\n");
    tree->add("changed.txt", "changed contents, served\n", '0');
    tree->add("bin/tool", "#!/bin/sh\necho tool\n", '+', 0755);
    tree->add("new.txt", "a file of the next release\n");
}

TEST_F(ReleaseCheck, ListsWhatTheSignedReleaseNamesAndAcceptsItsSerial)
{
    updtest::write_file(local("same.txt"), "same contents\n");
    updtest::write_file(local("changed.txt"), "changed contents, local\n");
    updtest::write_file(local("old.txt"), "to be deleted\n");
    updtest::write_file(local("kept.txt"), "not named by the index\n");

    SignedTree tree(server_root.path());
    tree.release.serial = 7;
    tree.add("same.txt", "same contents\n");
    tree.add("changed.txt", "changed contents, served\n", '0');
    tree.add("bin/tool", "#!/bin/sh\necho tool\n", '+', 0755);
    tree.add("absent.txt", "replaced only when present\n", '0');
    tree.add("old.txt", "", '-');
    // A later line of a name is skipped by the listing; the release holds
    // the first line's size, not this one's.
    tree.line("+ " + updtest::md5_hex("other") + " bin/tool 5");
    // The release's own names at the top are not files of the tree.
    tree.line("+ " + updtest::md5_hex("x") + " versions.release 1");
    tree.line("+ " + updtest::md5_hex("x") + " versions.release.minisig 1");
    tree.publish(publisher_key());
    const auto before = updtest::tree_snapshot(local_dir.path());

    // Without a key the release is not read and its names are files.
    {
        Host unsigned_host(base(), local_dir.path());
        ASSERT_EQ(UpdCheck(unsigned_host.s), UPD_OK);
        EXPECT_EQ(unsigned_host.listed(),
                  (Names{"0changed.txt", "+bin/tool", "-old.txt", "+versions.release", "+versions.release.minisig"}));
        EXPECT_EQ(accepted_serial(unsigned_host.s), 0u);
    }

    const std::unique_ptr<Host> host = trusting({&publisher_key()});
    ASSERT_EQ(UpdCheck(host->s), UPD_OK);
    EXPECT_EQ(host->listed(), (Names{"0changed.txt", "+bin/tool", "-old.txt"}));
    EXPECT_EQ(accepted_serial(host->s), 7u);
    EXPECT_EQ(release_value(host->location(), UPD_INFO_SERIAL), 7);
    EXPECT_EQ(release_value(host->location(), UPD_INFO_EXPIRES), tree.release.expires);
    EXPECT_EQ(release_value(host->location(), UPD_INFO_SEEN_SERIAL), 7);
    EXPECT_EQ(release_value(host->location(), UPD_INFO_SEEN_EXPIRES), tree.release.expires);
    // A check installs nothing, and leaves none of its downloads behind.
    EXPECT_EQ(updtest::tree_snapshot(local_dir.path()), before);

    // The same release again (an equal serial) is the one accepted.
    ASSERT_EQ(UpdCheckVer(host->s, host->location()), UPD_OK);
    EXPECT_EQ(host->listed(), (Names{"0changed.txt", "+bin/tool", "-old.txt"}));
    EXPECT_EQ(accepted_serial(host->s), 7u);
    EXPECT_EQ(updtest::tree_snapshot(local_dir.path()), before);
}

TEST_F(ReleaseCheck, EachRefusalKeepsTheListTheSerialAndTheTree)
{
    updtest::write_file(local("same.txt"), "same contents\n");
    updtest::write_file(local("changed.txt"), "changed contents, local\n");
    updtest::write_file(local("old.txt"), "to be deleted\n");

    struct Case {
        const char *name;
        std::function<void(SignedTree *)> attack;  // publishes the spoilt next release
        int code;
        bool index_read;       // whether versions.dat may be requested at all
        int64_t seen_serial;   // the serial last seen verified after the refusal
        uint32_t index_limit;  // 0: the default
    };
    const std::string other_index = "+ " + updtest::md5_hex("elsewhere") + " elsewhere.txt 9\n";
    const Case cases[] = {
        {"release missing",
         [](SignedTree *t) {
             t->publish(publisher_key());
             std::filesystem::remove(t->path(upd::kReleaseName));
         },
         UPD_RELEASE_MISSING, false, 5, 0},
        {"signature missing",
         [](SignedTree *t) {
             t->publish(publisher_key());
             std::filesystem::remove(t->path(upd::kReleaseSignatureName));
         },
         UPD_RELEASE_MISSING, false, 5, 0},
        {"signature over other bytes",
         [](SignedTree *t) {
             t->publish(publisher_key());
             updtest::write_file(t->path(upd::kReleaseSignatureName),
                                 updtest::sign_text(publisher_key(), upd::format_release(t->release) + "\n"));
         },
         UPD_RELEASE_BAD_SIGNATURE, false, 5, 0},
        {"release changed after signing",
         [](SignedTree *t) {
             t->publish(publisher_key());
             t->release.files.pop_back();
             updtest::write_file(t->path(upd::kReleaseName), upd::format_release(t->release));
         },
         UPD_RELEASE_BAD_SIGNATURE, false, 5, 0},
        {"bytes after the signature",
         [](SignedTree *t) {
             t->publish(publisher_key());
             const std::string path = t->path(upd::kReleaseSignatureName);
             updtest::write_file(path, updtest::read_file(path) + "trailing\n");
         },
         UPD_RELEASE_BAD_SIGNATURE, false, 5, 0},
        {"signature file past its bound",
         [](SignedTree *t) {
             t->publish(publisher_key());
             const std::string path = t->path(upd::kReleaseSignatureName);
             updtest::write_file(path, updtest::read_file(path) + std::string(upd::kSignatureTextMax, '\n'));
         },
         UPD_RELEASE_BAD_SIGNATURE, false, 5, 0},
        {"trusted key id, other key",
         [](SignedTree *t) {
             SigningKey impostor = updtest::make_key(std::string("\x11\x22\x33\x44\x55\x66\x77\x01", 8));
             t->publish(impostor);
         },
         UPD_RELEASE_BAD_SIGNATURE, false, 5, 0},
        {"untrusted key", [](SignedTree *t) { t->publish(other_key()); }, UPD_RELEASE_UNTRUSTED_KEY, false, 5, 0},
        {"signed text that is no release",
         [](SignedTree *t) {
             t->publish(publisher_key());
             t->publish_release(publisher_key(), "libupd-release 1\nserial six\n");
         },
         UPD_RELEASE_MALFORMED, false, 5, 0},
        {"expired",
         [](SignedTree *t) {
             t->release.created = now() - 7200;
             t->release.expires = now() - 60;
             t->publish(publisher_key());
         },
         UPD_RELEASE_EXPIRED, false, 6, 0},
        {"older serial",
         [](SignedTree *t) {
             t->release.serial = 4;
             t->publish(publisher_key());
         },
         UPD_RELEASE_OLDER, false, 4, 0},
        {"release past the index limit",
         [](SignedTree *t) {
             // Many names keep the release far longer than the limit below,
             // which the index itself stays under.
             for (int i = 0; i < 40; ++i) t->release.files.push_back(t->release.files[0]);
             t->publish(publisher_key());
         },
         UPD_FETCH_TOO_LARGE, false, 5, 400},
        {"index modified",
         [](SignedTree *t) {
             t->publish(publisher_key());
             const std::string path = t->path("versions.dat");
             updtest::write_file(path, updtest::read_file(path) + "+ " + updtest::md5_hex("x") + " evil 1\n");
         },
         UPD_INDEX_MISMATCH, true, 6, 0},
        {"index truncated",
         [](SignedTree *t) {
             t->publish(publisher_key());
             const std::string path = t->path("versions.dat");
             const std::string index = updtest::read_file(path);
             updtest::write_file(path, index.substr(0, index.size() / 2));
         },
         UPD_INDEX_MISMATCH, true, 6, 0},
        {"index replaced by a page",
         [](SignedTree *t) {
             t->publish(publisher_key());
             updtest::write_file(t->path("versions.dat"), "<html><body>Welcome</body></html>\n");
         },
         UPD_INDEX_MISMATCH, true, 6, 0},
        {"index of another release",
         [&other_index](SignedTree *t) {
             t->publish(publisher_key());
             updtest::write_file(t->path("versions.dat"), other_index);
         },
         UPD_INDEX_MISMATCH, true, 6, 0},
        {"release names a file the index lacks",
         [](SignedTree *t) {
             upd::ReleaseFile extra = t->release.files[0];
             extra.name = "extra.txt";
             t->release.files.push_back(extra);
             t->publish(publisher_key());
         },
         UPD_RELEASE_NOT_LISTED, true, 6, 0},
        {"index lists a file the release lacks",
         [](SignedTree *t) {
             t->line("+ " + updtest::md5_hex("unsigned") + " unsigned.txt 8");
             t->publish(publisher_key());
         },
         UPD_RELEASE_NOT_LISTED, true, 6, 0},
        {"sizes differ",
         [](SignedTree *t) {
             t->release.files[0].size += 1;
             t->publish(publisher_key());
         },
         UPD_RELEASE_NOT_LISTED, true, 6, 0},
        {"release names a file the index deletes",
         [](SignedTree *t) {
             t->line("- " + updtest::md5_hex("") + " gone.txt 0");
             upd::ReleaseFile extra = t->release.files[0];
             extra.name = "gone.txt";
             t->release.files.push_back(extra);
             t->publish(publisher_key());
         },
         UPD_RELEASE_NOT_LISTED, true, 6, 0},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_server();
        SignedTree first(server_root.path());
        publish_first(&first);
        const std::unique_ptr<Host> host = trusting({&publisher_key()});
        ASSERT_EQ(UpdCheck(host->s), UPD_OK);
        const Names listed = host->listed();
        ASSERT_EQ(listed, (Names{"0changed.txt", "+bin/tool", "-old.txt"}));
        ASSERT_EQ(accepted_serial(host->s), 5u);

        clear_server();
        SignedTree next(server_root.path());
        fill_next(&next);
        c.attack(&next);
        if (c.index_limit != 0) {
            UpdSet(host->s, UPD_OPT_INDEX_LIMIT, c.index_limit);
            ASSERT_LE(updtest::read_file(next.path("versions.dat")).size(), c.index_limit);
            ASSERT_GT(updtest::read_file(next.path(upd::kReleaseName)).size(), c.index_limit);
        }
        const auto before = updtest::tree_snapshot(local_dir.path());
        const size_t index_requests = count_of(settled_log(), "GET /versions.dat ");

        EXPECT_EQ(UpdCheck(host->s), c.code);
        EXPECT_EQ(host->listed(), listed);
        EXPECT_EQ(accepted_serial(host->s), 5u);
        EXPECT_EQ(release_value(host->location(), UPD_INFO_SERIAL), 5);
        EXPECT_EQ(release_value(host->location(), UPD_INFO_SEEN_SERIAL), c.seen_serial);
        EXPECT_EQ(updtest::tree_snapshot(local_dir.path()), before);
        const std::string log = settled_log();
        EXPECT_EQ(count_of(log, "GET /versions.dat ") > index_requests, c.index_read)
            << "the index must not be read before the release is accepted";
    }
}

TEST_F(ReleaseCheck, AKeyThatCannotBeReadRefusesEverythingUntilTheKeysAreReset)
{
    SignedTree tree(server_root.path());
    tree.add("file.txt", "contents\n");
    tree.publish(publisher_key());
    const std::string key_line = publisher_key().public_text().substr(publisher_key().public_text().find('\n') + 1);

    Host host(base(), local_dir.path());
    SysSize64 size = {0, 3};
    ASSERT_EQ(VerAddFile(host.location(), "host.txt", size, '+', "0123456789abcdef0123456789abcdef"), 1);
    const size_t before = count_of(settled_log(), "GET /");
    UpdSet(host.s, UPD_OPT_TRUSTED_KEY, key_line.c_str());
    UpdSet(host.s, UPD_OPT_TRUSTED_KEY, "untrusted comment: not a key\nRWQ=\n");
    UpdSet(host.s, UPD_OPT_TRUSTED_KEY, publisher_key().public_text().c_str());
    uint32_t count = 99;
    ASSERT_EQ(UpdGet(host.s, UPD_OPT_TRUSTED_KEY, &count), 1);
    EXPECT_EQ(count, 2u);  // the two that were read
    EXPECT_EQ(UpdCheck(host.s), UPD_BAD_TRUSTED_KEY);
    EXPECT_EQ(UpdCheckVer(host.s, host.location()), UPD_BAD_TRUSTED_KEY);
    EXPECT_EQ(UpdLoop(host.s), UPD_BAD_TRUSTED_KEY);
    EXPECT_EQ(host.listed(), (Names{"+host.txt"}));
    EXPECT_EQ(host.s->last_check_time, 0u);
    // Only the sentinel requests reached the server.
    EXPECT_EQ(count_of(settled_log(), "GET /"), before + 1);

    // Null forgets every key: the check is today's unsigned one.
    UpdSet(host.s, UPD_OPT_TRUSTED_KEY, static_cast<const char *>(nullptr));
    ASSERT_EQ(UpdGet(host.s, UPD_OPT_TRUSTED_KEY, &count), 1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(UpdCheck(host.s), UPD_OK);
    EXPECT_EQ(host.listed(), (Names{"+file.txt"}));
    EXPECT_EQ(accepted_serial(host.s), 0u);

    // The key line alone is a key too; an unsigned tree then is missing
    // its release.
    UpdSet(host.s, UPD_OPT_TRUSTED_KEY, key_line.c_str());
    std::filesystem::remove(tree.path(upd::kReleaseName));
    std::filesystem::remove(tree.path(upd::kReleaseSignatureName));
    EXPECT_EQ(UpdCheck(host.s), UPD_RELEASE_MISSING);
    EXPECT_EQ(host.listed(), (Names{"+file.txt"}));
}

TEST_F(ReleaseCheck, TwoTrustedKeysLetThePublisherRotate)
{
    const std::unique_ptr<Host> host = trusting({&publisher_key(), &other_key()});
    uint32_t count = 0;
    ASSERT_EQ(UpdGet(host->s, UPD_OPT_TRUSTED_KEY, &count), 1);
    EXPECT_EQ(count, 2u);
    const SigningKey third = updtest::make_key(std::string("\x11\x22\x33\x44\x55\x66\x77\x03", 8));

    struct Step {
        const SigningKey *key;
        uint32_t serial;
        int code;
        uint32_t accepted;
    } steps[] = {
        {&publisher_key(), 1, UPD_OK, 1},
        {&other_key(), 2, UPD_OK, 2},
        {&third, 3, UPD_RELEASE_UNTRUSTED_KEY, 2},
        {&publisher_key(), 3, UPD_OK, 3},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE("serial " + std::to_string(step.serial));
        clear_server();
        SignedTree tree(server_root.path());
        tree.release.serial = step.serial;
        tree.add("file" + std::to_string(step.serial) + ".txt", "contents\n");
        tree.publish(*step.key);
        EXPECT_EQ(UpdCheck(host->s), step.code);
        EXPECT_EQ(accepted_serial(host->s), step.accepted);
        EXPECT_EQ(host->listed(), (Names{"+file" + std::to_string(step.accepted) + ".txt"}));
    }
}

TEST_F(ReleaseCheck, TheSerialGivenBackIsTheFloor)
{
    struct Case {
        const char *name;
        bool by_option;  // 105 or UpdSetReleaseSerial
        uint32_t given;
        uint32_t published;
        int code;
    } cases[] = {
        {"lower, by the option", true, 9, 8, UPD_RELEASE_OLDER},
        {"equal, by the option", true, 9, 9, UPD_OK},
        {"lower, by the function", false, 9, 8, UPD_RELEASE_OLDER},
        {"higher, by the function", false, 9, 10, UPD_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_server();
        SignedTree tree(server_root.path());
        tree.release.serial = c.published;
        tree.add("file.txt", "contents\n");
        tree.publish(publisher_key());
        const std::unique_ptr<Host> host = trusting({&publisher_key()});
        if (c.by_option) {
            UpdSet(host->s, UPD_OPT_RELEASE_SERIAL, c.given);
        } else {
            ASSERT_EQ(UpdSetReleaseSerial(host->location(), c.given), 1);
        }
        EXPECT_EQ(UpdCheck(host->s), c.code);
        EXPECT_EQ(accepted_serial(host->s), c.code == UPD_OK ? c.published : c.given);
        EXPECT_EQ(release_value(host->location(), UPD_INFO_SEEN_SERIAL), c.published);
        EXPECT_EQ(release_value(host->location(), UPD_INFO_EXPIRES), c.code == UPD_OK ? tree.release.expires : 0);
        EXPECT_EQ(host->listed(), c.code == UPD_OK ? Names{"+file.txt"} : Names{});
    }
}

TEST_F(ReleaseCheck, TheAcceptedReleaseIsWhatTheRunInstalls)
{
    updtest::write_file(local("old.txt"), "to be deleted\n");
    SignedTree tree(server_root.path());
    tree.release.serial = 1;
    tree.add("bin/tool", "#!/bin/sh\necho one\n", '+', 0755);
    tree.add("doc.txt", "first words\n", '+', 0640);
    tree.add("old.txt", "", '-');
    tree.publish(publisher_key());

    const std::unique_ptr<Host> host = trusting({&publisher_key()});
    ASSERT_EQ(UpdCheck(host->s), UPD_OK);
    ASSERT_EQ(UpdRun(host->s), UPD_OK);
    struct Installed {
        const char *name;
        const char *content;
        mode_t mode;
    } installed[] = {{"bin/tool", "#!/bin/sh\necho one\n", 0755}, {"doc.txt", "first words\n", 0640}};
    for (const Installed &f : installed) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(updtest::read_or_empty(local(f.name)), f.content);
        struct stat st;
        ASSERT_EQ(stat(local(f.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, f.mode);
    }
    EXPECT_EQ(updtest::files_under(local_dir.path()), (Names{"bin/tool", "doc.txt"}));

    // The next publication, whose index a proxy or mirror replaced: the
    // check refuses it, and a run then holds the payloads that the server
    // now has against the release accepted before, so nothing changes.
    clear_server();
    SignedTree next(server_root.path());
    next.release.serial = 2;
    next.add("bin/tool", "#!/bin/sh\necho two\n", '+', 0755);
    next.add("doc.txt", "second words\n", '+', 0644);
    next.publish(publisher_key());
    updtest::write_file(next.path("versions.dat"), "<html>cached page</html>\n");
    const auto before = updtest::tree_snapshot(local_dir.path());
    EXPECT_EQ(UpdCheck(host->s), UPD_INDEX_MISMATCH);
    const int ran = UpdRun(host->s);
    EXPECT_TRUE(ran == UPD_BAD_DIGEST || ran == UPD_PAYLOAD_MISMATCH) << ran;
    EXPECT_EQ(updtest::tree_snapshot(local_dir.path()), before);
    EXPECT_EQ(accepted_serial(host->s), 1u);
}

}  // namespace
