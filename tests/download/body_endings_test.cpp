// Every body byte received is in the target when the transfer returns,
// however it ends: cancelled from the callback mid-body, stopped at the
// host's size limit, or cut by the peer's close.  Bodies are received in
// large passes, so each ending is met with part of a pass in hand; the
// rows cover plain TCP and TLS, bodies framed by a length, by chunks and by
// the close.  nginx serves them (chunked and unframed through its sub
// filter, which drops the length of a static file); a scripted peer closes
// in mid-body, which nginx does not do on demand.
#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <string>

#include "download/download_helpers.h"
#include "support/servers.h"
#include "support/test_pki.h"
#include "upd/download.h"

namespace {

using updtest::Nginx;
using updtest::NginxOptions;
using updtest::PeerConnection;
using updtest::ScriptedPeer;
using updtest::TempDir;

const size_t kSourceSize = 3 * 1024 * 1024;
const int kCancelAt = 1024 * 1024 + 1;                   // the callback cancels once this much arrived
const uint64_t kMaxSize = 1024 * 1024 + 4097;            // UPD_TAG_MAX_SIZE
const size_t kSentBeforeClose = 1024 * 1024 + 333;       // the scripted peer's body bytes before its close
const size_t kChunk = 50000;                             // the scripted peer's chunk size
const char kNeverMatched[] = "zq#never-in-the-data#qz";  // the sub filter's pattern

enum class Ending { kCancel, kMaxSize, kPeerClose };

struct EndingCase {
    const char *name;
    bool tls;
    const char *path;  // on nginx; for kPeerClose "length" or "chunked" for the scripted peer
    Ending ending;
    int code;
};

const EndingCase kCases[] = {
    {"plain, length, cancelled", false, "/data.bin", Ending::kCancel, UPD_DL_CANCELLED},
    {"plain, chunked, cancelled", false, "/chunked/data.bin", Ending::kCancel, UPD_DL_CANCELLED},
    {"plain, to the close, cancelled", false, "/unframed/data.bin", Ending::kCancel, UPD_DL_CANCELLED},
    {"TLS, length, cancelled", true, "/data.bin", Ending::kCancel, UPD_DL_CANCELLED},
    {"TLS, chunked, cancelled", true, "/chunked/data.bin", Ending::kCancel, UPD_DL_CANCELLED},
    {"plain, chunked, size limit", false, "/chunked/data.bin", Ending::kMaxSize, UPD_DL_TOO_LARGE},
    {"plain, to the close, size limit", false, "/unframed/data.bin", Ending::kMaxSize, UPD_DL_TOO_LARGE},
    {"TLS, chunked, size limit", true, "/chunked/data.bin", Ending::kMaxSize, UPD_DL_TOO_LARGE},
    {"TLS, to the close, size limit", true, "/unframed/data.bin", Ending::kMaxSize, UPD_DL_TOO_LARGE},
    {"plain, length, peer closes", false, "length", Ending::kPeerClose, UPD_DL_RECEIVE},
    {"plain, chunked, peer closes", false, "chunked", Ending::kPeerClose, UPD_DL_RECEIVE},
};

std::string hex(size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[n % 16]);
        n /= 16;
    } while (n != 0);
    return text;
}

// The scripted peer's response: the header promises the whole source, the
// body stops after kSentBeforeClose bytes (in the middle of a chunk when
// chunked), and the connection closes.
std::string cut_response(const std::string &source, bool chunked)
{
    const std::string sent = source.substr(0, kSentBeforeClose);
    if (!chunked) return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(source.size()) + "\r\n\r\n" + sent;
    std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < sent.size(); at += kChunk) {
        text += hex(kChunk) + "\r\n" + sent.substr(at, kChunk);
        if (at + kChunk <= sent.size()) text += "\r\n";
    }
    return text;
}

class BodyEndings : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki = new updtest::TestPki(); }
    static void TearDownTestSuite()
    {
        delete pki;
        pki = nullptr;
    }
    static updtest::TestPki *pki;
};

updtest::TestPki *BodyEndings::pki = nullptr;

TEST_F(BodyEndings, EveryByteReceivedIsInTheTarget)
{
    TempDir dir;
    const std::string source = updtest::random_bytes(kSourceSize, 16);
    ASSERT_EQ(source.find(kNeverMatched), std::string::npos);
    updtest::write_file(dir.file("www/data.bin"), source);
    const std::string filtered = std::string("sub_filter_types *; sub_filter '") + kNeverMatched + "' 'x';";
    const std::string locations = "    location /chunked/ { alias " + dir.file("www/") + "; " + filtered +
                                  " }\n"
                                  "    location /unframed/ { alias " +
                                  dir.file("www/") + "; " + filtered + " chunked_transfer_encoding off; }\n";
    Nginx plain(dir.file("www"), locations);
    NginxOptions tls_options;
    tls_options.tls_cert = pki->good().cert;
    tls_options.tls_key = pki->good().key;
    Nginx tls(dir.file("www"), locations, "", tls_options);
    ScriptedPeer peer([&](PeerConnection &c) {
        const std::string request = c.read_request();
        if (request.empty()) return;
        c.send(cut_response(source, request.find("GET /chunked ") != std::string::npos));
        c.close();
    });

    for (const EndingCase &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string target = dir.file("target");
        const std::string url = c.ending == Ending::kPeerClose ? peer.url(std::string("/") + c.path)
                                : c.tls                        ? tls.url(c.path)
                                                               : plain.url(c.path);
        dltest::Recorder recorder;
        if (c.ending == Ending::kCancel) recorder.cancel_at = kCancelAt;
        const uint64_t max_size = c.ending == Ending::kMaxSize ? kMaxSize : 0;
        const int code = httpgetfile(UPD_TAG_URL, url.c_str(), UPD_TAG_LOCAL, target.c_str(), UPD_TAG_CA,
                                     pki->ca_cert().c_str(), UPD_TAG_MAX_SIZE, max_size, UPD_TAG_CALLBACK,
                                     &dltest::Recorder::callback, UPD_TAG_CONTEXT, &recorder, UPD_TAG_END);
        EXPECT_EQ(code, c.code);
        const std::string got = updtest::read_or_empty(target);
        ASSERT_FALSE(recorder.calls.empty());
        const int counted = recorder.calls.back().done;
        size_t want = 0;
        switch (c.ending) {
        case Ending::kCancel:
            // Cancelled in mid-body, with all that was counted written.
            EXPECT_GE(counted, kCancelAt);
            EXPECT_LT(static_cast<size_t>(counted), source.size());
            want = static_cast<size_t>(counted);
            break;
        case Ending::kMaxSize: want = static_cast<size_t>(kMaxSize); break;
        case Ending::kPeerClose: want = kSentBeforeClose; break;
        }
        // The limit ends the transfer before the next call; the other
        // endings are reported with the last bytes.
        if (c.ending != Ending::kMaxSize) {
            EXPECT_EQ(static_cast<size_t>(counted), want);
        }
        EXPECT_EQ(got.size(), want);
        EXPECT_TRUE(got == source.substr(0, want)) << "the target is not the start of the source";
    }
}

}  // namespace
