// Password files: the first line of a regular file that others cannot read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "secret_file.h"

using namespace updctl;

namespace {

class SecretFileTest : public ::testing::Test {
protected:
    SecretFileTest()
    {
        char pattern[] = "/tmp/updctl-secret-XXXXXX";
        const char *made = mkdtemp(pattern);
        if (!made) throw std::runtime_error("mkdtemp failed");
        m_dir = made;
    }
    ~SecretFileTest() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    std::string write(const std::string &name, const std::string &text, unsigned mode)
    {
        const std::string path = m_dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        chmod(path.c_str(), mode);
        return path;
    }
    std::string m_dir;
};

TEST_F(SecretFileTest, TheFirstLineOfAClosedFile)
{
    const struct {
        std::string text;
        unsigned mode;
        std::string password;
    } cases[] = {
        {"s3cret\n", 0600, "s3cret"},
        {"s3cret", 0400, "s3cret"},
        {"s3cret\r\nsecond line\n", 0640, "s3cret"},
        {"with spaces and : @ \\ \n", 0660, "with spaces and : @ \\ "},
        {std::string(kMaxSecretBytes - 1, 'p') + "\n", 0600, std::string(kMaxSecretBytes - 1, 'p')},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.password);
        const std::string path = write("good" + std::to_string(n++), c.text, c.mode);
        std::string password, error;
        ASSERT_TRUE(read_password_file(path, password, error)) << error;
        EXPECT_EQ(password, c.password);
    }
    // A symbolic link to a closed file is the file.
    const std::string target = write("target", "linked\n", 0600);
    const std::string link = m_dir + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::string password, error;
    ASSERT_TRUE(read_password_file(link, password, error)) << error;
    EXPECT_EQ(password, "linked");
}

TEST_F(SecretFileTest, RefusedFiles)
{
    const std::string fifo = m_dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = m_dir + "/dir";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {write("p0604", "pw\n", 0604), "can be read or written by other users (mode 0604)"},
        {write("p0644", "pw\n", 0644), "can be read or written by other users (mode 0644)"},
        {write("p0666", "pw\n", 0666), "can be read or written by other users (mode 0666)"},
        {write("p0602", "pw\n", 0602), "can be read or written by other users (mode 0602)"},
        {write("p0601", "pw\n", 0601), "can be read or written by other users (mode 0601)"},
        {write("empty", "", 0600), "holds no password on its first line"},
        {write("blank", "\nsecond\n", 0600), "holds no password on its first line"},
        {write("nul", std::string("pw\0x\n", 5), 0600), "holds a NUL byte"},
        {write("big", std::string(kMaxSecretBytes + 1, 'p'), 0600), "is larger than 4096 bytes"},
        {fifo, "is not a regular file"},
        {dir, "is not a regular file"},
        {m_dir + "/missing", "No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::string password = "left over", error;
        EXPECT_FALSE(read_password_file(c.path, password, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        EXPECT_EQ(password, "");
    }
}

}  // namespace
