// A check's part in signed releases: the release of a location downloaded
// and verified before its index is read, and the tests that the index then
// has to pass.  Internal.
#ifndef UPD_UPDATE_RELEASE_CHECK_H
#define UPD_UPDATE_RELEASE_CHECK_H

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "upd/update.h"
#include "update/release_doc.h"
#include "update/session_extras.h"
#include "update/upd_code.h"

namespace upd {

// Downloads remote_base + the release's signature and the release itself
// into the local directory (each removed before and after), verifies the
// signature against the session's trusted keys, reads the release, notes it
// as seen and judges its expiry and serial.  kOk with *release set, or the
// refusal: kReleaseMissing (an error status for either file),
// kBadSignature, kUntrustedKey, kMalformedRelease, kExpired, kOlderRelease,
// kTooLarge (a release over the index limit, 0: none) or the converted code
// of another failed download.  Nothing of the location's list is touched.
UpdCode fetch_release(const UpdSession *session, const VerLocation *location, const SessionExtras &extras,
                      std::shared_ptr<const Release> *release);

// Whether the bytes are exactly the index that the release names (size
// and SHA-256).
bool index_matches(const Release &release, const char *text, size_t length);

// Whether the lines of an index that a check would act on name the same
// files as the release: each line that installs ('+' or '0', the first of
// its name) must be a file of the release with the same size, and every
// file of the release must be named by one.
class ReleaseCoverage {
public:
    explicit ReleaseCoverage(const Release &release) : m_release(release) {}
    // One line that installs, the first of its name.
    void installs(const char *name, uint64_t size);
    bool complete() const { return !m_stray && m_matched == m_release.files.size(); }

private:
    const Release &m_release;
    size_t m_matched = 0;
    bool m_stray = false;
};

}  // namespace upd

#endif
