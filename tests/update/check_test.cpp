// The version index check against nginx: which lines are listed, how the
// index text is read, and what a failed or useless index leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "update_helpers.h"

namespace {

using updtest::Host;
using updtest::PublishedTree;
using Names = std::vector<std::string>;

// Lets a case publish a digest in upper case. The cast to unsigned char keeps toupper within its
// domain, since a negative char would be undefined behaviour.
std::string upper(std::string text)
{
    for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

// Gives each test a fresh server directory and local directory, with a published tree and an nginx
// that both work on the server one. A test publishes through tree, runs a check against base(),
// then looks at the list and at local_dir.
class Check : public testing::Test {
protected:
    // Both members take the path of server_root, so server_root must stay declared before them.
    // Members are built in declaration order and destroyed in reverse, so nginx goes away before
    // the directory it serves.
    Check() : tree(server_root.path()), nginx(server_root.path()) {}

    std::string local(const std::string &name) const { return local_dir.file(name); }
    std::string base() const { return nginx.url("/"); }

    updtest::TempDir server_root;
    updtest::TempDir local_dir;
    PublishedTree tree;
    updtest::Nginx nginx;
};

TEST_F(Check, EachActionListsByItsRule)
{
    enum Local { kMissing, kEmpty, kSame, kDiffers, kDirectory, kSymlink };
    struct Case {
        const char *name;
        char action;
        Local local;
        // Digests are compared with case: p_upper_same has the right contents locally and is still
        // listed, because its index digest is in upper case.
        bool upper_digest;
        bool stand_in;  // a ".kivpnd" copy with the index digest
        bool listed;
    } cases[] = {
        {"p_missing", '+', kMissing, false, false, true},
        {"p_empty", '+', kEmpty, false, false, true},
        {"p_differs", '+', kDiffers, false, false, true},
        {"p_same", '+', kSame, false, false, false},
        {"p_upper_same", '+', kSame, true, false, true},
        {"p_upper_missing", '+', kMissing, true, false, true},
        {"p_stand_in", '+', kDiffers, false, true, false},
        {"p_stand_in_missing", '+', kMissing, false, true, false},
        {"z_missing", '0', kMissing, false, false, false},
        {"z_empty", '0', kEmpty, false, false, false},
        {"z_differs", '0', kDiffers, false, false, true},
        {"z_same", '0', kSame, false, false, false},
        {"z_upper_same", '0', kSame, true, false, true},
        {"z_upper_empty", '0', kEmpty, true, false, false},
        {"z_stand_in", '0', kDiffers, false, true, false},
        {"m_file", '-', kDiffers, false, false, true},
        {"m_empty", '-', kEmpty, false, false, true},
        {"m_missing", '-', kMissing, false, false, false},
        {"m_directory", '-', kDirectory, false, false, false},
        {"m_symlink", '-', kSymlink, false, false, false},
        {"h_hash", '#', kDiffers, false, false, false},
        {"x_other", 'x', kMissing, false, false, false},
    };
    // Filled in case order, so the comparison also proves that the list keeps the order of the
    // index lines.
    Names expected;
    // The link in m_symlink needs an existing regular file as its target. With a dangling link, a
    // check that followed links would also find nothing, and the case would not tell the two
    // apart.
    updtest::write_file(local("link_target"), "target");
    for (const Case &c : cases) {
        // The name is part of the contents, so every case has a digest of its own and cannot match
        // another case's file.
        const std::string content = std::string("new contents of ") + c.name;
        std::string digest = updtest::md5_hex(content);
        if (c.upper_digest) digest = upper(digest);
        tree.line(std::string(1, c.action) + " " + digest + " " + c.name + " " + std::to_string(content.size()));
        switch (c.local) {
        case kMissing: break;
        case kEmpty: updtest::write_file(local(c.name), ""); break;
        case kSame: updtest::write_file(local(c.name), content); break;
        case kDiffers: updtest::write_file(local(c.name), "old"); break;
        case kDirectory: ASSERT_EQ(mkdir(local(c.name).c_str(), 0755), 0); break;
        case kSymlink: ASSERT_EQ(symlink(local("link_target").c_str(), local(c.name).c_str()), 0); break;
        }
        if (c.stand_in) updtest::write_file(local(c.name) + ".kivpnd", content);
        if (c.listed) expected.push_back(std::string(1, c.action) + c.name);
    }
    tree.publish();

    Host host(base(), local_dir.path());
    EXPECT_EQ(UpdCheckVer(host.s, host.location()), UPD_OK);
    EXPECT_EQ(host.listed(), expected);
    EXPECT_EQ(host.location()->file_count, static_cast<int32_t>(expected.size()));
    EXPECT_FALSE(updtest::path_exists(local("versions.dat")));
    // The check touches no local file, stand-ins included.
    EXPECT_TRUE(updtest::path_exists(local("p_stand_in.kivpnd")));
    EXPECT_EQ(updtest::read_file(local("m_file")), "old");
}

// Reads the fields of two entries directly, following next, to see that digest, action and size
// come from the right line.
TEST_F(Check, EntriesCarryTheLineFields)
{
    const std::string digest = updtest::md5_hex("x");
    // 4294967295 is 2^32 - 1, the largest size that fits in the low half, so high must stay 0. One
    // more would carry into high.
    tree.publish_raw("+ " + digest + " sized 4294967295\n0 " + digest + " other 12\n");
    // A '0' line is listed only when a non-empty local file differs, so "other" has to exist with
    // contents whose digest is not that of "x".
    updtest::write_file(local("other"), "y");
    Host host(base(), local_dir.path());
    ASSERT_EQ(UpdCheckVer(host.s, host.location()), UPD_OK);
    const VerFileEntry *first = host.location()->files;
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->name, "sized");
    EXPECT_EQ(first->action, '+');
    EXPECT_EQ(first->digest, digest);
    EXPECT_EQ(first->size.high, 0u);
    EXPECT_EQ(first->size.low, 4294967295u);
    ASSERT_NE(first->next, nullptr);
    EXPECT_EQ(first->next->size.low, 12u);
    EXPECT_EQ(first->next->action, '0');
}

// Mixes CR LF, a lone LF and a lone CR as line ends, with blank lines, comments and malformed
// lines between the good ones. The last line has no end at all and must still count.
TEST_F(Check, ReadsEveryLineEndAndSkipsTheRest)
{
    // One digest serves all the good lines, since none of their files exists locally and only the
    // names are compared. The 33-character digests are one over the 32 of an MD5 in hex, and
    // "nosize" lacks its third field.
    const std::string d = updtest::md5_hex("x");
    const std::string index = "+ " + d + " one 1\r\n" + "\r\n" + "+ " + d + " two 1\n" + "\n\n" + "# comment line\n" +
                              "#" + d + " hashed 1\n" + "+ " + d + " three 1\r" + "\r" + "+ " + d + " nosize\n" +
                              "+\n" + "   \n" + "+ " + std::string(33, 'a') + " toolong 1\n" + "- " +
                              std::string(33, 'a') + " deltoolong 1\n" + "+ " + d + " four 1";
    tree.publish_raw(index);
    // A '-' line for a missing file is not listed anyway. With the file present, only the overlong
    // digest can be the reason that "deltoolong" is skipped.
    updtest::write_file(local("deltoolong"), "present");
    Host host(base(), local_dir.path());
    EXPECT_EQ(UpdCheckVer(host.s, host.location()), UPD_OK);
    EXPECT_EQ(host.listed(), Names({"+one", "+two", "+three", "+four"}));
}

// An index that was fetched but yields no work is not an error: the answer is UPD_NOTHING_TO_DO,
// the list is empty and the downloaded file is removed.
TEST_F(Check, UselessIndexGivesOneAndGoesAway)
{
    const std::string d = updtest::md5_hex("same");
    // Makes the third index a valid line whose file is already up to date, unlike the others,
    // which hold no usable line.
    updtest::write_file(local("same"), "same");
    for (const std::string &index :
         {std::string(""), std::string("# nothing\n\n   \n"), "+ " + d + " same 4\n", std::string("\0\0\0", 3)}) {
        tree.publish_raw(index);
        Host host(base(), local_dir.path());
        EXPECT_EQ(UpdCheckVer(host.s, host.location()), UPD_NOTHING_TO_DO) << testing::PrintToString(index);
        EXPECT_EQ(host.location()->file_count, 0);
        EXPECT_EQ(host.location()->files, nullptr);
        EXPECT_FALSE(updtest::path_exists(local("versions.dat")));
    }
}

// A successful check replaces the list instead of adding to it. "a" and "b" are still missing
// locally, so they would show up again if the old entries survived.
TEST_F(Check, SecondCheckRebuildsTheList)
{
    tree.add("a", "A");
    tree.add("b", "B");
    tree.publish();
    Host host(base(), local_dir.path());
    ASSERT_EQ(UpdCheckVer(host.s, host.location()), UPD_OK);
    EXPECT_EQ(host.listed(), Names({"+a", "+b"}));

    tree.clear();
    tree.add("c", "C");
    tree.publish();
    ASSERT_EQ(UpdCheckVer(host.s, host.location()), UPD_OK);
    EXPECT_EQ(host.listed(), Names({"+c"}));
    EXPECT_EQ(host.location()->file_count, 1);
}

// A check that cannot fetch the index must not disturb the list of the one before, whether the
// server answers with an error or cannot be reached at all.
TEST_F(Check, FailedDownloadKeepsThePreviousList)
{
    tree.add("a", "A");
    tree.publish();
    Host host(base(), local_dir.path());
    ASSERT_EQ(UpdCheckVer(host.s, host.location()), UPD_OK);

    // Removing the published file leaves nginx running, so the request gets through and fails by
    // its status rather than by the connection.
    ASSERT_EQ(unlink(server_root.file("versions.dat").c_str()), 0);
    EXPECT_EQ(UpdCheckVer(host.s, host.location()), UPD_FETCH_STATUS);  // 404
    EXPECT_EQ(host.listed(), Names({"+a"}));
    EXPECT_EQ(host.location()->file_count, 1);

    // Nothing listens on the port any more.
    VerLocation *location = host.location();
    IN_free(location->remote_base);
    location->remote_base = IN_strdup_alloc(("http://127.0.0.1:" + std::to_string(updtest::free_port()) + "/").c_str());
    EXPECT_EQ(UpdCheckVer(host.s, location), UPD_FETCH_CONNECT);
    EXPECT_EQ(host.listed(), Names({"+a"}));
}

// Without a usable local directory, or without a location, the check answers UPD_NOTHING_TO_DO
// before it contacts the server, which the unused access log shows at the end.
TEST_F(Check, LocationWithoutUsableSettings)
{
    Host host(base(), local_dir.path());
    VerLocation *location = host.location();
    // The string is released with IN_free and replaced by one from IN_strdup_alloc, so both sides
    // stay with the same allocator.
    IN_free(location->local_dir);
    location->local_dir = IN_strdup_alloc("");
    EXPECT_EQ(UpdCheckVer(host.s, location), UPD_NOTHING_TO_DO);
    IN_free(location->local_dir);
    location->local_dir = nullptr;
    EXPECT_EQ(UpdCheckVer(host.s, location), UPD_NOTHING_TO_DO);
    EXPECT_EQ(UpdCheckVer(host.s, nullptr), UPD_NOTHING_TO_DO);
    EXPECT_TRUE(nginx.access_log().empty());
}

// One UPD_OK among the locations decides the answer of UpdCheck, wherever it stands. Without one,
// the last location decides: a 404 followed by an idle index gives UPD_NOTHING_TO_DO, and the
// reverse order gives UPD_FETCH_STATUS. A session with no locations answers UPD_OK.
TEST_F(Check, AllLocationsAnswerTogether)
{
    tree.add("a", "A");
    tree.publish();
    updtest::TempDir empty_root;  // serves nothing
    updtest::Nginx empty(empty_root.path());
    updtest::TempDir nothing_root;
    PublishedTree nothing(nothing_root.path());
    nothing.publish_raw("# nothing to do\n");
    updtest::Nginx idle(nothing_root.path());

    struct Case {
        std::vector<std::string> bases;
        int answer;
    } cases[] = {
        {{}, UPD_OK},
        {{empty.url("/"), idle.url("/")}, UPD_NOTHING_TO_DO},
        {{idle.url("/"), empty.url("/")}, UPD_FETCH_STATUS},
        {{empty.url("/"), base(), idle.url("/")}, UPD_OK},
        {{base()}, UPD_OK},
    };
    // The cases can share one local directory because a check installs nothing: "a" is still
    // missing in each of them, so base() has work every time.
    for (const Case &c : cases) {
        UpdSession *s = UpdInit();
        UpdSet(s, UPD_OPT_LOCAL_DIR, (local_dir.path() + "/").c_str());
        // The order matters: a location uses the remote base set just before it. If all of them
        // took the last base, the case with base() in the middle would see only the idle index.
        for (const std::string &b : c.bases) {
            UpdSet(s, UPD_OPT_REMOTE_BASE, b.c_str());
            UpdSet(s, UPD_OPT_LOCATION, "app");
        }
        // Taken before the check, so a last_check_time left unset or stale would compare lower.
        const uint32_t before = SysGetTimeStamp();
        EXPECT_EQ(UpdCheck(s), c.answer) << c.bases.size();
        EXPECT_GE(s->last_check_time, before);
        UpdUninit(s);
    }
}

// Feeds the reader input that fits no line format and checks two things: it finds its way back to
// the good lines, and no listed field exceeds its bound.
TEST_F(Check, HostileIndexIsReadSafely)
{
    const std::string d = updtest::md5_hex("x");
    // Three megabytes of bytes from a fixed seed, so every run sees the same junk. The line feed
    // that starts the next piece ends whatever line the junk left open.
    std::string index = updtest::random_bytes(3 << 20, 7);  // binary junk
    index += "\n+ " + d + " after_junk 1\n";
    index += std::string(1 << 20, 'A') + "\n";  // one line of a megabyte
    // A well-formed line except for its name of 5000 bytes, far over the 256 checked below.
    index += "+ " + d + " " + std::string(5000, 'n') + " 1\n";
    // The explicit length of 12 keeps the NUL byte and what follows it; without it the string
    // would stop after " nul". A reader that cut the name at the NUL would list "nul", which the
    // loop below rules out.
    index += "+ " + d + std::string(" nul\0name 1\n", 12);
    index += "+ " + d + " last 1";  // no line end
    tree.publish_raw(std::string(index.data(), index.size()));
    Host host(base(), local_dir.path());
    EXPECT_EQ(UpdCheckVer(host.s, host.location()), UPD_OK);
    // Junk may happen to form lines; the two real ones are there, and no
    // listed name is unsafe or long.
    const Names listed = host.listed();
    EXPECT_NE(std::find(listed.begin(), listed.end(), "+after_junk"), listed.end());
    EXPECT_EQ(listed.back(), "+last");
    for (const VerFileEntry *e = host.location()->files; e; e = e->next) {
        EXPECT_LE(strlen(e->name), 256u);
        EXPECT_LE(strlen(e->digest), 32u);
        EXPECT_NE(std::string(e->name), "nul");
    }
    EXPECT_FALSE(updtest::path_exists(local("versions.dat")));
}

// Gives each name two lines that differ in digest and size, so the entry listed shows which line
// it came from.
TEST_F(Check, EachNameHasOneOutcome)
{
    // The first usable line for a name decides; later lines for it are
    // skipped whether the first one was listed or not.  Every second line
    // comes after all the first ones, with another size.
    const std::string first = updtest::md5_hex("first");
    const std::string second = updtest::md5_hex("second");
    // A line that is usable but lists nothing still claims its name, as in "gone_then_fetch",
    // where there is no file to delete. A comment or a 33-character digest claims nothing, so
    // there the second line is listed.
    struct Case {
        const char *name;
        const char *local;  // null: missing
        std::string line1, line2;
        int listed;  // the line listed: 1, 2 or 0 for none
    } cases[] = {
        {"twice", nullptr, "+ " + first, "+ " + second, 1},
        {"fetch_then_delete", "old", "+ " + first, "- " + second, 1},
        {"delete_then_fetch", "old", "- " + first, "+ " + second, 1},
        {"replace_then_fetch", nullptr, "0 " + first, "+ " + second, 0},
        {"same_then_other", "first", "+ " + first, "+ " + second, 0},
        {"gone_then_fetch", nullptr, "- " + first, "+ " + second, 0},
        {"sub/twice", nullptr, "+ " + second, "+ " + first, 1},
        {"comment_then_fetch", nullptr, "# " + first, "+ " + second, 2},
        {"long_digest_then_fetch", nullptr, "+ " + first + "0", "+ " + second, 2},
        {"unsafe/../then_fetch", nullptr, "+ " + first, "+ " + second, 0},
    };
    // Collects the second lines, so that they follow all the first ones in the index and a name
    // has to be remembered across the lines between.
    std::string later;
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        tree.line(c.line1 + " " + c.name + " 1");
        later += c.line2 + " " + c.name + " 2\n";
        if (c.local) updtest::write_file(local(c.name), c.local);
    }
    // Walks the cases once per line number because the list follows the index, where all first
    // lines come before all second ones. For "twice" the text built is "+twice", the digest of
    // "first" and then size 1, the same form as that made from the entries below.
    for (int line = 1; line <= 2; ++line) {
        for (const Case &c : cases) {
            const std::string &text = line == 1 ? c.line1 : c.line2;
            if (c.listed == line)
                expected.push_back(text.substr(0, 1) + c.name + text.substr(1) + " " + char('0' + line));
        }
    }
    tree.line(later);
    tree.publish();

    Host host(base(), local_dir.path());
    ASSERT_EQ(UpdCheckVer(host.s, host.location()), UPD_OK);
    std::vector<std::string> listed;
    for (const VerFileEntry *e = host.location()->files; e; e = e->next) {
        listed.push_back(std::string(1, e->action) + e->name + " " + e->digest + " " + std::to_string(e->size.low));
    }
    EXPECT_EQ(listed, expected);
}

// Carries the rule of one outcome per name through a real run: the first line of each name is
// installed, and the later ones neither overwrite nor delete it.
TEST_F(Check, RepeatedNamesInstallOnceAndStay)
{
    tree.add("a", "contents of a");
    tree.line("+ " + updtest::md5_hex("other contents") + " a 14");
    tree.add("b", "contents of b");
    tree.add("b", "", '-');
    tree.publish();
    Host host(base(), local_dir.path());
    ASSERT_EQ(UpdCheckVer(host.s, host.location()), UPD_OK);
    EXPECT_EQ(host.listed(), Names({"+a", "+b"}));
    EXPECT_EQ(UpdRun(host.s), UPD_OK);
    EXPECT_EQ(updtest::read_or_empty(local("a")), "contents of a");
    EXPECT_EQ(updtest::read_or_empty(local("b")), "contents of b");
    // The next check finds everything in place: no flip between fetch and delete.
    EXPECT_EQ(UpdCheckVer(host.s, host.location()), UPD_NOTHING_TO_DO);
    EXPECT_EQ(updtest::read_or_empty(local("b")), "contents of b");
}

// The suffix .updpnd has 7 bytes, so a component of 248 becomes 255, the longest that Linux file
// systems commonly allow, and 249 becomes 256. Only the last component gets the suffix, which is
// why a directory name of 249 bytes still passes.
TEST_F(Check, NamesARunCannotStageAreSkipped)
{
    // A run stages NAME.updpnd, so a last component over 248 bytes can never
    // be installed; versions.dat and .updwork at the top are the engine's own.
    updtest::write_file(local(".updwork"), "");
    // The reserved names are refused only at the top of the local directory. The same names under
    // "sub/" are ordinary files and are listed.
    struct Case {
        std::string name;
        char action;
        bool listed;
    } cases[] = {
        {std::string(248, 'a'), '+', true},
        {std::string(249, 'b'), '+', false},
        {std::string(255, 'c'), '+', false},
        {"d/" + std::string(248, 'd'), '+', true},
        {"e/" + std::string(249, 'e'), '+', false},
        {std::string(249, 'f') + "/g", '+', true},
        {"versions.dat", '-', false},  // the index itself exists during the check
        {".updwork", '+', false},
        {"sub/versions.dat", '+', true},
        {"sub/.updwork", '+', true},
    };
    Names expected;
    for (const Case &c : cases) {
        tree.line(std::string(1, c.action) + " " + updtest::md5_hex(c.name) + " " + c.name + " 1");
        if (c.listed) expected.push_back(std::string(1, c.action) + c.name);
    }
    tree.publish();
    Host host(base(), local_dir.path());
    EXPECT_EQ(UpdCheckVer(host.s, host.location()), UPD_OK);
    EXPECT_EQ(host.listed(), expected);
}

// Tests the limit on the whole path rather than on one component: both names are far below 248
// bytes, so only the length of the directory in front of them can matter.
TEST_F(Check, LocalPathsTooLongToStageAreSkipped)
{
    // A local directory of 3900 bytes with its '/': a name of 188 bytes
    // makes a path of 4088, whose staged name just fits in 4095 bytes.
    std::string dir = local_dir.path();
    // Adds nested directories until the path and its closing '/' make 3900 bytes. Each step adds a
    // '/' and at most 200 letters, which keeps every component within the file system's limit. The
    // last step takes what is left: with a room of 150, part is 149 and the path grows by exactly
    // 150.
    while (dir.size() + 1 < 3900) {
        const size_t room = 3900 - dir.size() - 1;
        const size_t part = room > 201 ? 200 : room - 1;
        dir += "/" + std::string(part, 'p');
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir.size();
    }
    ASSERT_EQ(dir.size() + 1, 3900u);
    const std::string fits(188, 'a');
    // One byte more gives a path of 4089 and a staged path of 4096, which leaves no place for the
    // terminating NUL in a buffer of 4096 bytes.
    const std::string too_long(189, 'b');
    tree.line("+ " + updtest::md5_hex("x") + " " + fits + " 1");
    tree.line("+ " + updtest::md5_hex("x") + " " + too_long + " 1");
    tree.publish();
    Host host(base(), dir);
    EXPECT_EQ(UpdCheckVer(host.s, host.location()), UPD_OK);
    EXPECT_EQ(host.listed(), Names({"+" + fits}));
}

// The limit is inclusive and 0 switches it off. A refused index must leave the previous list in
// place, so each case first builds a list from another index.
TEST_F(Check, IndexPastItsLimitIsRefused)
{
    // Each index is one line for "new" padded with a comment to its size.
    const std::string digest = updtest::md5_hex("new contents");
    // The text before the padding has 43 bytes: a line of 42 and the '#'. For a size of 1000 that
    // leaves 956 dots and the final line feed. The size must be at least 44, or the unsigned
    // subtraction wraps round.
    auto index_of = [&](size_t size) {
        std::string text = "+ " + digest + " new 12\n#";
        text += std::string(size - text.size() - 1, '.') + "\n";
        return text;
    };
    updtest::write_file(server_root.file("prev/versions.dat"), "+ " + digest + " prev 12\n");
    updtest::write_file(server_root.file("exact/versions.dat"), index_of(1000));
    updtest::write_file(server_root.file("over/versions.dat"), index_of(1001));
    updtest::write_file(server_root.file("large/versions.dat"), index_of(300000));
    // The same text without a length, in chunks.
    const std::string line = "+ " + digest + " new 12\\n";
    updtest::TempDir echo_root;
    updtest::Nginx echo(echo_root.path(), "location = /chunked/versions.dat { echo_duplicate 5000 \"" + line +
                                              "\"; echo_flush; echo_duplicate 5000 \"" + line + "\"; }\n");

    struct Case {
        const char *name;
        std::string base;
        uint32_t limit;
        int answer;
    } cases[] = {
        {"at the limit", base() + "exact/", 1000, UPD_OK},
        {"one over", base() + "over/", 1000, UPD_FETCH_TOO_LARGE},
        {"large", base() + "large/", 1000, UPD_FETCH_TOO_LARGE},
        {"chunked", echo.url("/chunked/"), 1000, UPD_FETCH_TOO_LARGE},
        {"no limit", base() + "large/", 0, UPD_OK},
        {"default limit", base() + "large/", UPD_INDEX_LIMIT_DEFAULT, UPD_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at "prev/" so that the list holds "+prev" before the index under test is fetched.
        // The base is then swapped on the same location, which keeps that list.
        Host host(base() + "prev/", local_dir.path());
        ASSERT_EQ(UpdCheckVer(host.s, host.location()), UPD_OK);
        ASSERT_EQ(host.listed(), Names({"+prev"}));
        UpdSet(host.s, UPD_OPT_INDEX_LIMIT, c.limit);
        VerLocation *location = host.location();
        IN_free(location->remote_base);
        location->remote_base = IN_strdup_alloc(c.base.c_str());
        EXPECT_EQ(UpdCheckVer(host.s, location), c.answer);
        // Refused, the previous list stays; nothing of the index is left.
        EXPECT_EQ(host.listed(), Names({c.answer == UPD_OK ? "+new" : "+prev"}));
        EXPECT_FALSE(updtest::path_exists(local("versions.dat")));
    }
}

// Neither form of the answer announces a total length, so only counting the received bytes can end
// the download.
TEST_F(Check, EndlessIndexStopsAtTheLimit)
{
    // A peer that sends an index without end, which no real server does on
    // demand: the download stops at the limit instead of filling the disk.
    const size_t kLimit = 1 << 20;
    // Far above the bound checked at the end, so a download that ignored the limit would fail the
    // test instead of running for ever.
    const size_t kCap = 256u << 20;  // the peer gives up here
    // A line has 45 bytes, so the loop stops at 1457 lines, or 65565 bytes. Whole lines keep the
    // index well formed, and its size is the only reason to refuse it.
    const std::string block = [] {
        std::string line = "+ " + updtest::md5_hex("x") + " endless 1\n";
        std::string text;
        while (text.size() < 65536) text += line;
        return text;
    }();
    struct Case {
        const char *name;
        bool chunked;
    } cases[] = {{"until the close", false}, {"chunked", true}};
    tree.add("prev", "P");
    tree.publish();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Counted by the peer's handler while the test thread is inside the check, hence atomic.
        // It is declared before the peer because the handler refers to it and must not outlive it.
        std::atomic<size_t> sent{0};
        updtest::ScriptedPeer peer([&](updtest::PeerConnection &p) {
            if (p.read_request().empty()) return;
            if (!p.send(c.chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) {
                return;
            }
            char size_line[32];
            // A chunk starts with its size in hex, 1001d for this block, and ends with CR LF after
            // the data. The peer never sends the zero chunk that would end the body.
            snprintf(size_line, sizeof size_line, "%zx\r\n", block.size());
            const std::string piece = c.chunked ? size_line + block + "\r\n" : block;
            while (sent < kCap && p.send(piece)) sent += piece.size();
        });
        Host host(base(), local_dir.path());
        ASSERT_EQ(UpdCheckVer(host.s, host.location()), UPD_OK);
        UpdSet(host.s, UPD_OPT_INDEX_LIMIT, static_cast<uint32_t>(kLimit));
        VerLocation *location = host.location();
        IN_free(location->remote_base);
        location->remote_base = IN_strdup_alloc(peer.url("/").c_str());
        // When the check gives up, the connection goes away, the peer's send fails and its loop
        // ends.
        EXPECT_EQ(UpdCheckVer(host.s, location), UPD_FETCH_TOO_LARGE);
        EXPECT_EQ(host.listed(), Names({"+prev"}));
        EXPECT_FALSE(updtest::path_exists(local("versions.dat")));
        // What was sent past the limit is what the sockets held.
        EXPECT_LT(sent.load(), kLimit + (32u << 20));
    }
}

// The check must neither follow the link nor fail because of it: the index is still read, and the
// name is free again afterwards.
TEST_F(Check, IndexIsNeverWrittenThroughALinkUnderItsName)
{
    // A link planted under the index name must not have the download written
    // into whatever it points at.
    updtest::TempDir outside;
    const std::string victim = outside.file("victim");
    updtest::write_file(victim, "keep me");
    ASSERT_EQ(symlink(victim.c_str(), local("versions.dat").c_str()), 0);
    tree.add("a", "new a");
    tree.publish();
    Host host(base(), local_dir.path());
    EXPECT_EQ(UpdCheckVer(host.s, host.location()), UPD_OK);
    EXPECT_EQ(host.listed(), Names({"+a"}));
    EXPECT_EQ(updtest::read_file(victim), "keep me");
    EXPECT_FALSE(updtest::path_exists(local("versions.dat")));
}

}  // namespace
