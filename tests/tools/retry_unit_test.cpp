// The retry policy of updctl: --retry, which failures are transient, and
// the delays between tries.
#include <gtest/gtest.h>

#include <upd/update.h>

#include "options.h"
#include "retry.h"

namespace {

using updctl::ParsedArgs;

TEST(RetryOption, NumbersFromZeroToTheLimit)
{
    const struct {
        std::vector<std::string> argv;
        bool valid;
        unsigned retries;
    } cases[] = {
        {{}, true, updctl::kDefaultRetries}, {{"--retry", "0"}, true, 0},    {{"--retry", "5"}, true, 5},
        {{"--retry=100"}, true, 100},        {{"--retry", "101"}, false, 0}, {{"--retry", "-1"}, false, 0},
        {{"--retry", "2x"}, false, 0},       {{"--retry", ""}, false, 0},    {{"--retry", "99999999999"}, false, 0},
    };
    for (const auto &c : cases) {
        std::vector<std::string> words{"update"};
        words.insert(words.end(), c.argv.begin(), c.argv.end());
        std::vector<char *> argv;
        for (std::string &word : words) argv.push_back(&word[0]);
        ParsedArgs args;
        std::string error;
        ASSERT_TRUE(
            updctl::parse_args(static_cast<int>(argv.size()), argv.data(), {{"retry", true, false}}, args, error))
            << error;
        unsigned retries = 12345;
        EXPECT_EQ(updctl::read_retry_option(args, retries, error), c.valid) << testing::PrintToString(c.argv);
        if (c.valid) {
            EXPECT_EQ(retries, c.retries) << testing::PrintToString(c.argv);
        } else {
            EXPECT_NE(error.find("--retry"), std::string::npos) << error;
        }
    }
}

TEST(RetryPolicy, TransientDownloadFailures)
{
    const struct {
        int code;
        int status;
        bool transient;
    } cases[] = {
        {UPD_DL_RESOLVE, 0, true},    {UPD_DL_CONNECT, 0, true},        {UPD_DL_SEND, 0, true},
        {UPD_DL_RECEIVE, 0, true},    {UPD_DL_STATUS, 408, true},       {UPD_DL_STATUS, 429, true},
        {UPD_DL_STATUS, 500, true},   {UPD_DL_STATUS, 502, true},       {UPD_DL_STATUS, 503, true},
        {UPD_DL_STATUS, 504, true},   {UPD_DL_STATUS, 404, false},      {UPD_DL_STATUS, 501, false},
        {UPD_DL_STATUS, 403, false},  {UPD_DL_AUTH, 401, false},        {UPD_DL_WRITE, 0, false},
        {UPD_DL_OK, 200, false},      {UPD_DL_TLS_UNTRUSTED, 0, false}, {UPD_DL_TOO_LARGE, 0, false},
        {UPD_DL_CANCELLED, 0, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(updctl::transient_download_failure(c.code, c.status), c.transient) << c.code << " " << c.status;
}

TEST(RetryPolicy, TransientUpdateFailures)
{
    // Codes that need no status; a status failure is judged by the last
    // transfer's report (none ran here: not transient).
    const struct {
        int code;
        bool transient;
    } cases[] = {
        {UPD_FETCH_RESOLVE, true}, {UPD_FETCH_CONNECT, true}, {UPD_FETCH_SEND, true},     {UPD_FETCH_RECEIVE, true},
        {UPD_FETCH_STATUS, false}, {UPD_BAD_DIGEST, false},   {UPD_FILE_OPEN, false},     {UPD_FETCH_WRITE, false},
        {UPD_BUSY, false},         {UPD_OK, false},           {UPD_NOTHING_TO_DO, false}, {UPD_PAYLOAD_MISMATCH, false},
    };
    for (const auto &c : cases) EXPECT_EQ(updctl::transient_update_failure(c.code), c.transient) << c.code;
}

TEST(RetryDelay, BackoffDoublesWithJitterUpToTheCap)
{
    const struct {
        unsigned retry;
        double fraction;
        double expected;
    } cases[] = {
        {1, 0.0, 0.5},  {1, 0.5, 0.75},  {1, 0.999999, 1.0},       {2, 0.0, 1.0},
        {3, 0.0, 2.0},  {3, 1.0, 4.0},   {6, 0.0, 16.0},           {7, 0.0, 30.0},
        {7, 1.0, 60.0}, {40, 0.0, 30.0}, {4000000000u, 1.0, 60.0},
    };
    for (const auto &c : cases)
        EXPECT_NEAR(updctl::backoff_delay(c.retry, c.fraction), c.expected, 1e-4) << c.retry << " " << c.fraction;
}

TEST(RetryDelay, RetryAfterWinsUnlessTooLong)
{
    EXPECT_DOUBLE_EQ(updctl::retry_delay(1, 7), 7.0);
    EXPECT_DOUBLE_EQ(updctl::retry_delay(5, updctl::kMaxRetryAfter), updctl::kMaxRetryAfter);
    EXPECT_LT(updctl::retry_delay(1, updctl::kMaxRetryAfter + 1), 0);
    // Without one the backoff applies, jittered inside its range.
    for (unsigned retry = 1; retry <= 8; ++retry) {
        const double delay = updctl::retry_delay(retry, 0);
        EXPECT_GE(delay, updctl::backoff_delay(retry, 0.0)) << retry;
        EXPECT_LE(delay, updctl::backoff_delay(retry, 1.0)) << retry;
    }
}

TEST(RetryDelay, NoSleepIsNeededForNoDelay)
{
    EXPECT_TRUE(updctl::sleep_before_retry(0));
    EXPECT_TRUE(updctl::sleep_before_retry(-1));
}

}  // namespace
