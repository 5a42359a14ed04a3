// A fresh directory under the system's temporary directory for one test,
// removed with everything in it when the test ends.
#ifndef UPD_TESTS_XLAYER_TEMP_DIR_H
#define UPD_TESTS_XLAYER_TEMP_DIR_H

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

// Gives a test its own directory and removes the tree when the object goes out of scope; the free
// functions beside it write and read whole files. If mkdtemp fails, the path stays empty and the
// destructor removes nothing.
class TempDir {
public:
    TempDir()
    {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/upd-xlayer-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable string.
        char *made = mkdtemp(&pattern[0]);
        EXPECT_NE(made, nullptr) << "mkdtemp failed";
        if (made) path_ = made;
    }
    ~TempDir()
    {
        // FTW_DEPTH visits contents before their directory, which must be empty to be removed;
        // FTW_PHYS keeps the walk from following symbolic links out of the tree.
        if (!path_.empty()) nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    static int remove_entry(const char *p, const struct stat *, int, struct FTW *)
    {
        remove(p);
        // Zero continues the walk even if one removal failed.
        return 0;
    }
    std::string path_;
};

// Whole-file helpers for the tests.
inline void write_file(const std::string &path, const std::string &content)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!content.empty()) {
        ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
    }
    fclose(f);
}

inline std::string read_file(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

#endif
