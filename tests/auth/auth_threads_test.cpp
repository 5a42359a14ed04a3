// Authentication objects of different transfers on different threads at
// once: the shared tables are read-only, so every thread gets the tokens a
// single thread gets.
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "upd/auth.h"

namespace {

const char kChallenge[] =
    "TlRMTVNTUAACAAAABgAGADAAAAAFgoGgASNFZ4mrze8AAAAAAAAAAA4ADgA2AAAARABPAE0ABAAGAEQATwBNAAAAAAA=";

std::string handshake(const std::string &user)
{
    CAuthenticate auth(user.c_str(), "Password", "Domain");
    char basic[1000], t1[1000], t3[1000];
    if (auth.GetBasicAuth(basic, sizeof basic) != 0) return "basic failed";
    if (auth.GetNtlmIsaSendMsg1(t1, sizeof t1) != 0) return "type 1 failed";
    if (auth.ReadNtlmIsaRecvMsg2(kChallenge, static_cast<int>(strlen(kChallenge))) != 0) return "type 2 refused";
    if (auth.GetNtlmIsaSendMsg3(t3, sizeof t3) != 0) return "type 3 failed";
    return "tokens " + std::string(basic) + " " + t1 + " " + t3;
}

TEST(AuthThreads, ConcurrentHandshakesMatchSerialOnes)
{
    const int kThreads = 8;
    std::vector<std::string> expected(kThreads), got(kThreads);
    std::vector<std::thread> threads;
    // The first use of every table happens on the threads themselves.
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([i, &got] {
            got[i] = handshake("user" + std::to_string(i));
            for (int round = 1; round < 50; round++) {
                if (handshake("user" + std::to_string(i)) != got[i]) {
                    got[i] = "differs between rounds";
                    break;
                }
            }
        });
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < kThreads; i++) {
        expected[i] = handshake("user" + std::to_string(i));
        EXPECT_EQ(got[i], expected[i]) << i;
        EXPECT_EQ(expected[i].rfind("tokens ", 0), 0u) << expected[i];
    }
}

}  // namespace
