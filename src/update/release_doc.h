// The release document: the signed statement of what a publication is.
// Plain text, one field a line, every line ended by "\n", in this order:
//
//   libupd-release 1
//   serial 12
//   created 2026-12-25T06:00:00Z
//   expires 2027-01-24T06:00:00Z
//   index 5120 <SHA-256 of versions.dat, 64 lowercase hex digits>
//   file 0755 1234 <SHA-256 of the unpacked file> bin/tool
//   file 0644 0 <...> docs/read me.txt
//
// serial: decimal, 0 to 4294967295, no leading zeros; times: UTC, exactly
// that form; index: the size in bytes and SHA-256 of the exact bytes of
// versions.dat; file: one line for every file that the index lists for
// installing ('+' and '0'), with its permission bits (four octal digits,
// at most 0777), its unpacked size and SHA-256, and its name as the index
// gives it (the rest of the line).  Names are unique; expires is not
// before created.  Anything else (unknown lines, other formats, "\r",
// NUL bytes) makes the document malformed.  Self-contained, so that the
// publishing tool can build it in.  Internal.
#ifndef UPD_UPDATE_RELEASE_DOC_H
#define UPD_UPDATE_RELEASE_DOC_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace upd {

// Beside versions.dat at the remote base.
constexpr char kReleaseName[] = "versions.release";
constexpr char kReleaseSignatureName[] = "versions.release.minisig";
constexpr size_t kSha256Bytes = 32;
// The longest name a file line may carry.
constexpr size_t kReleaseNameMax = 4095;

struct ReleaseFile {
    std::string name;
    uint32_t mode;  // permission bits, at most 0777
    uint64_t size;
    unsigned char sha256[kSha256Bytes];
};

struct Release {
    uint32_t serial = 0;
    int64_t created = 0;  // seconds since the epoch
    int64_t expires = 0;
    uint64_t index_size = 0;
    unsigned char index_sha256[kSha256Bytes] = {};
    std::vector<ReleaseFile> files;  // sorted by name, bytewise

    // The file of that name, or null.
    const ReleaseFile *find(const char *name) const;
};

// Parses the document; false when it is malformed (see above).  The files
// come out sorted by name.
bool parse_release(const char *text, size_t length, Release *release);

// The document's text; files are written sorted by name.
std::string format_release(const Release &release);

// "YYYY-MM-DDTHH:MM:SSZ" and back; the parser takes exactly that form with
// a real date (years 1970 to 9999) and answers false otherwise.
std::string format_utc_time(int64_t seconds);
bool parse_utc_time(const char *text, size_t length, int64_t *seconds);

}  // namespace upd

#endif
