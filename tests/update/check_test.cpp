// The version index check against nginx: which lines are listed, how the
// index text is read, and what a failed or useless index leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "update_helpers.h"

namespace {

using updtest::Host;
using updtest::PublishedTree;
using Names = std::vector<std::string>;

std::string upper(std::string text)
{
    for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

class Check : public testing::Test {
protected:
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
    Names expected;
    updtest::write_file(local("link_target"), "target");
    for (const Case &c : cases) {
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

TEST_F(Check, EntriesCarryTheLineFields)
{
    const std::string digest = updtest::md5_hex("x");
    tree.publish_raw("+ " + digest + " sized 4294967295\n0 " + digest + " other 12\n");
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

TEST_F(Check, ReadsEveryLineEndAndSkipsTheRest)
{
    const std::string d = updtest::md5_hex("x");
    const std::string index = "+ " + d + " one 1\r\n" + "\r\n" + "+ " + d + " two 1\n" + "\n\n" + "# comment line\n" +
                              "#" + d + " hashed 1\n" + "+ " + d + " three 1\r" + "\r" + "+ " + d + " nosize\n" +
                              "+\n" + "   \n" + "+ " + std::string(33, 'a') + " toolong 1\n" + "- " +
                              std::string(33, 'a') + " deltoolong 1\n" + "+ " + d + " four 1";
    tree.publish_raw(index);
    updtest::write_file(local("deltoolong"), "present");
    Host host(base(), local_dir.path());
    EXPECT_EQ(UpdCheckVer(host.s, host.location()), UPD_OK);
    EXPECT_EQ(host.listed(), Names({"+one", "+two", "+three", "+four"}));
}

TEST_F(Check, UselessIndexGivesOneAndGoesAway)
{
    const std::string d = updtest::md5_hex("same");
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

TEST_F(Check, FailedDownloadKeepsThePreviousList)
{
    tree.add("a", "A");
    tree.publish();
    Host host(base(), local_dir.path());
    ASSERT_EQ(UpdCheckVer(host.s, host.location()), UPD_OK);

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

TEST_F(Check, LocationWithoutUsableSettings)
{
    Host host(base(), local_dir.path());
    VerLocation *location = host.location();
    IN_free(location->local_dir);
    location->local_dir = IN_strdup_alloc("");
    EXPECT_EQ(UpdCheckVer(host.s, location), UPD_NOTHING_TO_DO);
    IN_free(location->local_dir);
    location->local_dir = nullptr;
    EXPECT_EQ(UpdCheckVer(host.s, location), UPD_NOTHING_TO_DO);
    EXPECT_EQ(UpdCheckVer(host.s, nullptr), UPD_NOTHING_TO_DO);
    EXPECT_TRUE(nginx.access_log().empty());
}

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
    for (const Case &c : cases) {
        UpdSession *s = UpdInit();
        UpdSet(s, UPD_OPT_LOCAL_DIR, (local_dir.path() + "/").c_str());
        for (const std::string &b : c.bases) {
            UpdSet(s, UPD_OPT_REMOTE_BASE, b.c_str());
            UpdSet(s, UPD_OPT_LOCATION, "app");
        }
        const uint32_t before = SysGetTimeStamp();
        EXPECT_EQ(UpdCheck(s), c.answer) << c.bases.size();
        EXPECT_GE(s->last_check_time, before);
        UpdUninit(s);
    }
}

TEST_F(Check, HostileIndexIsReadSafely)
{
    const std::string d = updtest::md5_hex("x");
    std::string index = updtest::random_bytes(3 << 20, 7);  // binary junk
    index += "\n+ " + d + " after_junk 1\n";
    index += std::string(1 << 20, 'A') + "\n";  // one line of a megabyte
    index += "+ " + d + " " + std::string(5000, 'n') + " 1\n";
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
