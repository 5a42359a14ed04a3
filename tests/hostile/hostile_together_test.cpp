// Misbehaving peers met by transfers on several threads at once. Transfers
// share only the host-name cache, so each must end exactly as it does alone.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "hostile/hostile_helpers.h"
#include "hostile/hostile_rows.h"

namespace {

using namespace hostile;

// Looks up every picked row before any thread starts, runs each row on two threads, and judges the
// results only after all threads have been joined.
TEST(HostilePeersTogether, EachTransferEndsAsItWouldAlone)
{
    // With the default action, a SIGPIPE raised by writing to a peer that has closed would end the
    // whole test process. The setting is process-wide, so it is made before the threads start.
    std::signal(SIGPIPE, SIG_DFL);
    // Rows of every kind that end within a moment: framing, bodies cut short,
    // resumption, and challenges from server and proxy.
    const std::vector<std::string> picked = {"header_of_exactly_8096_bytes",
                                             "header_of_8097_bytes",
                                             "content_length_conflicting",
                                             "close_in_mid_body",
                                             "long_body_with_length",
                                             "chunked_plain",
                                             "chunked_chunks_larger_than_a_receive",
                                             "chunked_close_in_mid_chunk",
                                             "resume_206_correct_range",
                                             "resume_206_range_from_start",
                                             "basic_answered_then_granted",
                                             "ntlm_handshake_then_granted",
                                             "ntlm_repeated_after_type3",
                                             "challenge_with_chunked_body_then_granted",
                                             "proxy_basic_answered_then_granted",
                                             "origin_basic_behind_preemptive_proxy_basic"};
    // The chosen pointers refer to elements of this vector, so it must stay alive and unchanged
    // until the last check.
    const std::vector<Row> table = rows();
    std::vector<const Row *> chosen;
    for (const std::string &name : picked) {
        const Row *found = nullptr;
        for (const Row &row : table)
            if (row.name == name) found = &row;
        // A missing name ends the test here, while there are no threads left to join.
        ASSERT_NE(found, nullptr) << "no row " << name;
        chosen.push_back(found);
    }

    // Two transfers per row, all at once.
    std::vector<RunResult> results(chosen.size() * 2);
    std::vector<std::thread> threads;
    // Results already has its full size, so each thread writes only its own element and needs no
    // lock. The index is captured by value because the loop goes on changing it. With 16 rows,
    // indexes 3 and 19 both run close_in_mid_body.
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&results, &chosen, i] { results[i] = run_row(*chosen[i % chosen.size()]); });
    // Joining comes before any result is read, since the threads write them without locking.
    for (std::thread &t : threads) t.join();

    for (size_t i = 0; i < results.size(); ++i) {
        const Row &row = *chosen[i % chosen.size()];
        const RunResult &r = results[i];
        EXPECT_TRUE(outcome_matches(row, r)) << row.name << ": code " << r.code << ", file " << printable(r.file, 80);
        // Both runs of a row must each count one connection of their own.
        EXPECT_EQ(r.connections, 1) << row.name;
        EXPECT_EQ(r.scripts_done, r.connections) << row.name << ": connection left open";
        EXPECT_LT(r.seconds, kOrdinaryLimitSeconds) << row.name;
        for (const Check &c : row.checks) c(r.requests);
    }
}

}  // namespace
