// The loop's state file: what each version's lines read as, the outcome and
// the last error kept on one bounded line, and record_outcome.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "state_file.h"

using updctl::LoopState;
using updctl::read_state;
using updctl::record_outcome;
using updctl::StateRead;
using updctl::write_state;

namespace {

class StateFileTest : public ::testing::Test {
protected:
    std::string dir;
    std::string path;

    void SetUp() override
    {
        char name[] = "/tmp/updctl-state-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        path = dir + "/loop.state";
    }
    void TearDown() override
    {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }

    void write(const std::string &content)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::string content() const
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

bool same(const LoopState &a, const LoopState &b)
{
    return a.last_check_time == b.last_check_time && a.last_run_time == b.last_run_time &&
           a.release_serials == b.release_serials && a.last_outcome_time == b.last_outcome_time &&
           a.last_outcome == b.last_outcome && a.last_error_time == b.last_error_time && a.last_error == b.last_error &&
           a.failed_passes == b.failed_passes && a.retry_time == b.retry_time;
}

TEST_F(StateFileTest, WhatAFileReadsAs)
{
    const struct {
        const char *label;
        std::string content;
        StateRead read;
        uint32_t check, run;
        std::string outcome, error;
        uint32_t failed, retry;
    } rows[] = {
        {"times only, as the first versions wrote", "last_check_time 10\nlast_run_time 9\n", StateRead::kLoaded, 10, 9,
         "", "", 0, 0},
        {"with serials and a comment", "# c\nlast_check_time 10\nlast_run_time 9\nrelease_serial 4 app\n",
         StateRead::kLoaded, 10, 9, "", "", 0, 0},
        {"all lines",
         "last_check_time 10\nlast_run_time 9\nlast_outcome 11 failed\nlast_error 12 update failed: x y\n"
         "failed_passes 3\nretry_time 40\n",
         StateRead::kLoaded, 10, 9, "failed", "update failed: x y", 3, 40},
        {"an outcome word of a later version", "last_check_time 1\nlast_run_time 1\nlast_outcome 2 half-done\n",
         StateRead::kLoaded, 1, 1, "half-done", "", 0, 0},
        {"a key of a later version, with any text",
         "last_check_time 1\nnext_thing 5 words after it\nlast_run_time 2\nplain_key\n", StateRead::kLoaded, 1, 2, "",
         "", 0, 0},
        {"an error text that keeps its spaces", "last_check_time 1\nlast_run_time 1\nlast_error 3   two  spaces \n",
         StateRead::kLoaded, 1, 1, "", "  two  spaces ", 0, 0},
        {"a key that is no word", "last_check_time 1\nlast_run_time 1\nBad-Key 5\n", StateRead::kDamaged, 0, 0, "", "",
         0, 0},
        {"a check time that is no number", "last_check_time soon\nlast_run_time 1\n", StateRead::kDamaged, 0, 0, "", "",
         0, 0},
        {"an outcome without its word", "last_check_time 1\nlast_run_time 1\nlast_outcome 5\n", StateRead::kDamaged, 0,
         0, "", "", 0, 0},
        {"an outcome with a word of other bytes", "last_check_time 1\nlast_run_time 1\nlast_outcome 5 Up!\n",
         StateRead::kDamaged, 0, 0, "", "", 0, 0},
        {"an outcome with a second word", "last_check_time 1\nlast_run_time 1\nlast_outcome 5 failed twice\n",
         StateRead::kDamaged, 0, 0, "", "", 0, 0},
        {"an outcome time that is no number", "last_check_time 1\nlast_run_time 1\nlast_outcome x failed\n",
         StateRead::kDamaged, 0, 0, "", "", 0, 0},
        {"an error without its text", "last_check_time 1\nlast_run_time 1\nlast_error 5\n", StateRead::kDamaged, 0, 0,
         "", "", 0, 0},
        {"failed passes with a second number", "last_check_time 1\nlast_run_time 1\nfailed_passes 2 3\n",
         StateRead::kDamaged, 0, 0, "", "", 0, 0},
        {"a retry time past 32 bits", "last_check_time 1\nlast_run_time 1\nretry_time 4294967296\n",
         StateRead::kDamaged, 0, 0, "", "", 0, 0},
        {"a serial without its location", "last_check_time 1\nlast_run_time 1\nrelease_serial 7\n", StateRead::kDamaged,
         0, 0, "", "", 0, 0},
        {"outcomes but no times", "last_outcome 5 failed\n", StateRead::kDamaged, 0, 0, "", "", 0, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        write(row.content);
        LoopState state;
        std::string error;
        EXPECT_EQ(read_state(path, state, error), row.read) << error;
        EXPECT_EQ(state.last_check_time, row.check);
        EXPECT_EQ(state.last_run_time, row.run);
        EXPECT_EQ(state.last_outcome, row.outcome);
        EXPECT_EQ(state.last_error, row.error);
        EXPECT_EQ(state.failed_passes, row.failed);
        EXPECT_EQ(state.retry_time, row.retry);
        if (row.read == StateRead::kDamaged)
            EXPECT_NE(error.find(path), std::string::npos) << error;
        else
            EXPECT_EQ(state.release_serials.size(),
                      row.content.find("release_serial 4 app") != std::string::npos ? 1u : 0u);
    }
}

// Whatever the last error holds, the file keeps it on one line and gives
// back the same bytes, cut at a character boundary past the bound.
TEST_F(StateFileTest, LastErrorStaysOneBoundedLine)
{
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    std::string long_ascii(1500, 'a');
    std::string long_utf8 = std::string(998, 'b') + euro + "tail";  // the euro sign would straddle byte 1000
    const struct {
        const char *label;
        std::string text;
        std::string kept;
    } rows[] = {
        {"line breaks and a tab", "first\nsecond\r\tthird", "first\nsecond\r\tthird"},
        {"backslashes and escapes written by hand", "C:\\dir \\x41 \\", "C:\\dir \\x41 \\"},
        {"other bytes", std::string("nul\0byte ", 9) + euro + " \x7f\xff",
         std::string("nul\0byte ", 9) + euro + " \x7f\xff"},
        {"longer than the bound", long_ascii, std::string(updctl::kMaxErrorText, 'a')},
        {"a character across the bound", long_utf8, std::string(998, 'b')},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        LoopState state;
        state.last_check_time = 100;
        state.last_run_time = 90;
        state.release_serials["/"] = 3;
        state.last_outcome = "failed";
        state.last_outcome_time = 101;
        state.last_error = row.text;
        state.last_error_time = 101;
        state.failed_passes = 2;
        state.retry_time = 111;
        std::string error;
        ASSERT_TRUE(write_state(path, state, error)) << error;
        const std::string text = content();
        size_t error_lines = 0, lines = 0;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line); ++lines) {
            if (line.compare(0, 11, "last_error ") != 0) continue;
            ++error_lines;
            for (unsigned char c : line)
                EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "control byte " << int(c) << " in " << line;
        }
        EXPECT_EQ(error_lines, 1u) << text;
        LoopState back;
        ASSERT_EQ(read_state(path, back, error), StateRead::kLoaded) << error << "\n" << text;
        EXPECT_EQ(back.last_error, row.kept);
        state.last_error = row.kept;
        EXPECT_TRUE(same(back, state)) << text;
        // Written again, it reads the same: the escaping does not grow.
        ASSERT_TRUE(write_state(path, back, error)) << error;
        EXPECT_EQ(content(), text);
    }
}

TEST_F(StateFileTest, RecordOutcomeKeepsWhatItDoesNotSet)
{
    std::string error;
    // A missing file is new.
    ASSERT_TRUE(record_outcome(path, 50, 0, "failed", "cannot connect to the server", error)) << error;
    LoopState state;
    ASSERT_EQ(read_state(path, state, error), StateRead::kLoaded) << error;
    EXPECT_EQ(state.last_check_time, 50u);
    EXPECT_EQ(state.last_run_time, 0u);
    EXPECT_EQ(state.last_outcome, "failed");
    EXPECT_EQ(state.last_error, "cannot connect to the server");
    EXPECT_GT(state.last_outcome_time, 0u);
    EXPECT_EQ(state.last_error_time, state.last_outcome_time);

    // Serials and a run of failed passes stay through a failure; a success
    // ends the run of failures and keeps the last error.
    state.release_serials["app"] = 7;
    state.failed_passes = 2;
    state.retry_time = 70;
    ASSERT_TRUE(write_state(path, state, error)) << error;
    ASSERT_TRUE(record_outcome(path, 60, 0, "busy", "", error)) << error;
    ASSERT_EQ(read_state(path, state, error), StateRead::kLoaded) << error;
    EXPECT_EQ(state.last_check_time, 60u);
    EXPECT_EQ(state.last_outcome, "busy");
    EXPECT_EQ(state.last_error, "cannot connect to the server");
    EXPECT_EQ(state.failed_passes, 2u);
    EXPECT_EQ(state.retry_time, 70u);
    EXPECT_EQ(state.release_serials.at("app"), 7u);

    ASSERT_TRUE(record_outcome(path, 80, 81, "updated", "", error)) << error;
    ASSERT_EQ(read_state(path, state, error), StateRead::kLoaded) << error;
    EXPECT_EQ(state.last_check_time, 80u);
    EXPECT_EQ(state.last_run_time, 81u);
    EXPECT_EQ(state.last_outcome, "updated");
    EXPECT_EQ(state.last_error, "cannot connect to the server");
    EXPECT_EQ(state.failed_passes, 0u);
    EXPECT_EQ(state.retry_time, 0u);
    EXPECT_EQ(state.release_serials.at("app"), 7u);

    // An outcome that is no word is refused, the file untouched.
    const std::string before = content();
    EXPECT_FALSE(record_outcome(path, 90, 0, "two words", "", error));
    EXPECT_EQ(content(), before);
}

// A damaged state may hold the serials that keep an older release out; it
// is never replaced by a fresh one.
TEST_F(StateFileTest, RecordOutcomeLeavesADamagedFile)
{
    const std::string damaged = "last_check_time 1\nlast_run_time 1\nrelease_serial 9\n";
    write(damaged);
    std::string error;
    EXPECT_FALSE(record_outcome(path, 5, 5, "updated", "", error));
    EXPECT_NE(error.find("cannot read the line 'release_serial 9'"), std::string::npos) << error;
    EXPECT_EQ(content(), damaged);

    std::string large = "last_check_time 1\nlast_run_time 1\n";
    while (large.size() <= updctl::kMaxStateBytes) large += "# filler\n";
    write(large);
    EXPECT_FALSE(record_outcome(path, 5, 5, "updated", "", error));
    EXPECT_EQ(content(), large);
}

}  // namespace
