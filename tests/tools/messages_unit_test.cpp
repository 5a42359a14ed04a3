// Failure texts: the system's reason comes from the download that failed on
// it, never from an earlier or another one, and no text guesses.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <upd/download.h>
#include <upd/update.h>

#include "messages.h"

using updctl::download_result_message;
using updctl::system_reason;
using updctl::update_result_message;

namespace {

// A 127.0.0.1 port that refuses connections: bound, never listened on.
class RefusingPort {
public:
    // Port 0 in the zeroed address makes the kernel pick a free port, which getsockname then reads
    // back. A failure at any step leaves m_port at 0, so callers must check port() before using
    // it.
    RefusingPort()
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    // The socket stays open for the object's whole life: while it is bound, no other process can
    // take the port and start accepting connections there.
    ~RefusingPort()
    {
        if (m_fd >= 0) close(m_fd);
    }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// Returns only the download code; the system's reason for a failure is asked for afterwards
// through system_reason().
int fetch(const std::string &url, const std::string &file)
{
    return httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, file.c_str(), UPD_TAG_END);
}

TEST(FailureMessages, ReasonOnlyFromTheDownloadThatFailedOnIt)
{
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0) << "no port to refuse connections on";
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/messages_unit.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string target = std::string(dir) + "/t";
    const std::string url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/x";

    ASSERT_EQ(fetch(url, target), UPD_DL_CONNECT);
    EXPECT_EQ(system_reason(UPD_DL_CONNECT), "Connection refused");
    // The texts are built as the array is initialised, right after the refused download and before
    // the next fetch can change the remembered reason.
    const struct {
        const char *label;
        std::string text;
        std::string expected;
    } after_refusal[] = {
        {"download code", download_result_message(UPD_DL_CONNECT), "cannot connect to the server: Connection refused"},
        {"update code", update_result_message(UPD_FETCH_CONNECT),
         std::string(UpdStrError(UPD_FETCH_CONNECT)) + ": Connection refused"},
        // Other codes do not borrow the refusal's reason.
        {"write", download_result_message(UPD_DL_WRITE), UpdDlStrError(UPD_DL_WRITE)},
        {"open (update)", update_result_message(UPD_FILE_OPEN), UpdStrError(UPD_FILE_OPEN)},
        {"receive", download_result_message(UPD_DL_RECEIVE),
         std::string(UpdDlStrError(UPD_DL_RECEIVE)) + " (connection lost, or the header is too large)"},
    };
    for (const auto &c : after_refusal) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.text, c.expected);
    }

    // A later download that fails otherwise leaves no reason for a refusal.
    ASSERT_EQ(fetch("http://127.0.0.1", target), UPD_DL_BAD_URL);
    // The bad URL has displaced the refusal, so the same code that gave "Connection refused" above
    // now has an empty reason, and its message is the bare text without a trailing colon.
    EXPECT_EQ(system_reason(UPD_DL_CONNECT), "");
    EXPECT_EQ(download_result_message(UPD_DL_CONNECT), UpdDlStrError(UPD_DL_CONNECT));

    unlink(target.c_str());
    rmdir(dir);
}

TEST(FailureMessages, NoTextGuesses)
{
    // Walks each number from 0 through the named last code; a code added above that bound is not
    // covered until the bound moves.
    for (int code = 0; code <= UPD_FETCH_REDIRECT_REFUSED; ++code) {
        SCOPED_TRACE(code);
        EXPECT_EQ(update_result_message(code).find('?'), std::string::npos) << update_result_message(code);
    }
    for (int code = 0; code <= UPD_DL_REDIRECT_REFUSED; ++code) {
        SCOPED_TRACE(code);
        EXPECT_EQ(download_result_message(code).find('?'), std::string::npos) << download_result_message(code);
    }
}

}  // namespace
