// Downloading and verifying a location's signed release.
#include "update/release_check.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>
#include <utility>

#include "auth/minisign_format.h"
#include "platform/heap_string.h"
#include "update/local_names.h"
#include "update/release_store.h"
#include "update/session_download.h"

namespace upd {

namespace {

enum class ReadResult { kRead, kOverBound, kFailed };

// Reads the whole file into *text, refusing more than bound bytes: the
// download was bounded, but the file is read as it stands.
ReadResult read_bounded(const char *path, size_t bound, std::string *text)
{
    const int handle = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (handle < 0) return ReadResult::kFailed;
    ReadResult result = ReadResult::kRead;
    try {
        text->clear();
        char block[4096];
        for (;;) {
            const ssize_t got = read(handle, block, sizeof block);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                result = ReadResult::kFailed;
                break;
            }
            if (got == 0) break;
            if (static_cast<size_t>(got) > bound - text->size()) {
                result = ReadResult::kOverBound;
                break;
            }
            text->append(block, static_cast<size_t>(got));
        }
    } catch (...) {
        result = ReadResult::kFailed;
    }
    close(handle);
    return result;
}

// Downloads base + name into the local directory and reads it into *text,
// leaving no file behind.  kOk, kReleaseMissing for an error status,
// over_bound for a file past bound (0: none), or the converted code of
// another failure.
UpdCode fetch_text(const UpdSession *session, const VerLocation *location, const char *name, uint64_t bound,
                   UpdCode over_bound, std::string *text)
{
    const HeapString url(IN_strconcat(location->remote_base, name, static_cast<const char *>(nullptr)));
    const HeapString path(join_local(location->local_dir, name, nullptr));
    if (!url || !path) return UpdCode::kNothingToDo;
    // Whatever stands under the name (a leftover, or a link planted to
    // have the download written through it) goes first.
    SysFsFileRemove(path.get());
    const int downloaded = session_download(session, url.get(), path.get(), nullptr, nullptr, bound);
    UpdCode result = UpdCode::kOk;
    if (downloaded == UPD_DL_STATUS) {
        result = UpdCode::kReleaseMissing;
    } else if (downloaded == UPD_DL_TOO_LARGE) {
        result = over_bound;
    } else if (downloaded != UPD_DL_OK) {
        result = from_download(downloaded);
    } else {
        switch (read_bounded(path.get(), bound == 0 ? SIZE_MAX : static_cast<size_t>(bound), text)) {
        case ReadResult::kRead: break;
        case ReadResult::kOverBound: result = over_bound; break;
        case ReadResult::kFailed: result = UpdCode::kFileOpen; break;
        }
    }
    SysFsFileRemove(path.get());
    return result;
}

}  // namespace

UpdCode fetch_release(const UpdSession *session, const VerLocation *location, const SessionExtras &extras,
                      std::shared_ptr<const Release> *release)
{
    std::string signature;
    UpdCode result =
        fetch_text(session, location, kReleaseSignatureName, kSignatureTextMax, UpdCode::kBadSignature, &signature);
    if (result != UpdCode::kOk) return result;
    std::string text;
    result = fetch_text(session, location, kReleaseName, extras.index_limit, UpdCode::kTooLarge, &text);
    if (result != UpdCode::kOk) return result;

    // Not one field of the release is read before its signature verifies.
    switch (check_signature(signature.data(), signature.size(), reinterpret_cast<const unsigned char *>(text.data()),
                            text.size(), extras.trusted_keys.data(), extras.trusted_keys.size(), nullptr)) {
    case SignatureCheck::kGood: break;
    case SignatureCheck::kUntrustedKey: return UpdCode::kUntrustedKey;
    case SignatureCheck::kMalformed:
    case SignatureCheck::kBad: return UpdCode::kBadSignature;
    }

    std::shared_ptr<Release> parsed;
    try {
        parsed = std::make_shared<Release>();
    } catch (...) {
        return UpdCode::kNothingToDo;
    }
    if (!parse_release(text.data(), text.size(), parsed.get())) return UpdCode::kMalformedRelease;
    note_seen_release(location, parsed->serial, parsed->expires);

    if (parsed->expires < static_cast<int64_t>(time(nullptr))) return UpdCode::kExpired;
    // An equal serial is the release already accepted, fetched again.
    if (parsed->serial < location_release(location).serial) return UpdCode::kOlderRelease;
    *release = std::move(parsed);
    return UpdCode::kOk;
}

bool index_matches(const Release &release, const char *text, size_t length)
{
    if (length != release.index_size) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (EVP_Digest(length ? text : "", length, digest, &digest_length, EVP_sha256(), nullptr) != 1) return false;
    return digest_length == kSha256Bytes && memcmp(digest, release.index_sha256, kSha256Bytes) == 0;
}

void ReleaseCoverage::installs(const char *name, uint64_t size)
{
    const ReleaseFile *file = m_release.find(name);
    if (file && file->size == size) {
        ++m_matched;
    } else {
        m_stray = true;
    }
}

}  // namespace upd
