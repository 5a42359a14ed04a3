// The table of misbehaving peers: each row says what the peer sends, the
// result code the transfer must end with and the exact bytes the target file
// must hold afterwards, with further checks on the requests the peer saw.
// run_row() runs one row's transfer against its own scripted peer.
#ifndef UPD_TESTS_HOSTILE_HOSTILE_ROWS_H
#define UPD_TESTS_HOSTILE_HOSTILE_ROWS_H

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "hostile/hostile_helpers.h"

namespace hostile {

using Requests = std::vector<std::string>;
using Check = std::function<void(const Requests &)>;
using Calls = std::vector<std::pair<int, int>>;  // (bytes done, bytes in total) per progress call

inline constexpr char kUser[] = "user";
inline constexpr char kPassword[] = "pass";
inline constexpr char kBasicToken[] = "dXNlcjpwYXNz";  // "user:pass"

// An ordinary row must end long before the 60 s idle limit could fire.
constexpr double kOrdinaryLimitSeconds = 45.0;

struct Outcome {
    int code;
    std::string file;
};

struct Row {
    std::string name;
    Script script;
    Outcome expected{0, ""};
    std::vector<Outcome> also_acceptable;  // where the reaction is a free choice, every sound one
    Options options;
    bool via_proxy = false;  // the peer is addressed as the proxy
    bool has_existing = false;
    std::string existing;  // target file content before a resumed transfer
    std::vector<Check> checks;
    int cancel_after_header_waits = 0;                  // callback cancels at this call while the header is awaited
    int cancel_at_bytes_done = 0;                       // callback cancels once this many body bytes are reported
    std::function<void(const Calls &)> progress_check;  // on (done, total) calls

    Row(std::string n, Script s) : name(std::move(n)), script(std::move(s)) {}
    Row &expect(int code, const std::string &file)
    {
        expected = {code, file};
        return *this;
    }
    Row &or_else(int code, const std::string &file)
    {
        also_acceptable.push_back({code, file});
        return *this;
    }
    Row &creds(const char *domain)
    {
        options.user = kUser;
        options.password = kPassword;
        options.domain = domain;
        return *this;
    }
    Row &creds_no_domain() { return creds(nullptr); }
    Row &proxy()
    {
        via_proxy = true;
        return *this;
    }
    Row &resume_from(const std::string &content)
    {
        options.resume = true;
        has_existing = true;
        existing = content;
        return *this;
    }
    Row &check(Check c)
    {
        checks.push_back(std::move(c));
        return *this;
    }
    Row &requests(size_t n)
    {
        return check([n](const Requests &r) { EXPECT_EQ(r.size(), n) << "requests the peer received"; });
    }
    Row &at_most_requests(size_t n)
    {
        return check([n](const Requests &r) { EXPECT_LE(r.size(), n) << "requests the peer received"; });
    }
    Row &cancel_after(int header_waits)
    {
        cancel_after_header_waits = header_waits;
        return *this;
    }
    Row &cancel_at_done(int bytes)
    {
        cancel_at_bytes_done = bytes;
        return *this;
    }
    Row &progress(std::function<void(const Calls &)> c)
    {
        progress_check = std::move(c);
        return *this;
    }
};

inline void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

std::vector<Row> rows();

// What one transfer against a row's peer gave.
struct RunResult {
    int code = -1;
    std::string file;
    Requests requests;
    int connections = 0;
    int scripts_done = 0;  // connection scripts that ran to their end
    double seconds = 0;
    Calls calls;
};

RunResult run_row(const Row &row);
// The code and file are the row's expected outcome or one it also accepts.
bool outcome_matches(const Row &row, const RunResult &result);

}  // namespace hostile

#endif
