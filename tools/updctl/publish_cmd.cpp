// updctl publish: turns a source tree into the server layout the update
// engine reads: OUT/versions.dat and one gzip payload per file under OUT/kiv/.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "commands.h"
#include "exit_status.h"
#include "index_file.h"
#include "options.h"
#include "publish_steps.h"
#include "release_signing.h"
#include "secret_key.h"
#include "source_tree.h"
#include "text.h"

namespace updctl {

namespace {

// Publishes a source directory as an update tree, with a signed release beside it when a key is
// given. publish_command checks the directories, scans and checks the tree, prepares signing,
// reads the earlier indexes and takes digests, all before it stages anything. Payloads, index and
// release then gather in one StagedPublication, which install_publication puts in place; payloads
// no longer listed are removed after that. Helpers mostly report failure as false with a reason in
// `error`, which fail prints and turns into the exit status. Signing carries the key, serial,
// validity and a single clock reading from prepare_signing to stage_release and report_signing.
const char kUsage[] =
    "Usage: updctl publish SRC_DIR OUT_DIR [--previous OLD_INDEX]\n"
    "                      [--sign SECRET_KEY [--expires DURATION] [--password-file FILE]]\n"
    "\n"
    "Writes the update tree for the regular files under SRC_DIR into OUT_DIR:\n"
    "OUT_DIR/versions.dat (one '+' line per file: action, MD5, name, size) and\n"
    "OUT_DIR/kiv/NAME.gzip (each file compressed). Serve OUT_DIR over HTTP and point\n"
    "'updctl update --remote' at it.\n"
    "\n"
    "When OUT_DIR already holds an index, or OLD_INDEX is given, files that are gone\n"
    "get '-' lines (clients remove them) and unchanged files are not compressed again.\n"
    "New payloads and the index are written in full under temporary names first and\n"
    "renamed into place only then, the index last, so a server never serves a\n"
    "half-written file, and a publication that fails leaves the earlier one whole.\n"
    "The output depends on the input alone: publishing the same tree twice gives the\n"
    "same bytes.\n"
    "\n"
    "Refused (nothing is written): names with white space, control characters, a\n"
    "backslash, '%', '?' or '#', longer than 256 bytes, with a last component longer\n"
    "than 248 bytes (a client stages NAME.updpnd), ending in .kivpnd, a top-level\n"
    "versions.dat or .updwork (file or directory), a file X beside a directory\n"
    "X.gzip and empty files (a client cannot verify them). Symbolic links and special\n"
    "files are skipped with a warning. Files of 2 GiB or more are published with a\n"
    "warning: clients on 32-bit x86 refuse them.\n"
    "\n"
    "With --sign, OUT_DIR also gets a signed release: OUT_DIR/versions.release names\n"
    "the size and SHA-256 of versions.dat and of every file with its permission bits,\n"
    "a serial (one more than the previous release's, 1 for the first) and an expiry\n"
    "date; OUT_DIR/versions.release.minisig is its minisign signature. Both are\n"
    "written after the index, each atomically. Clients given the public key install\n"
    "only what the release names, and refuse it once it has expired: publish again\n"
    "before then. SECRET_KEY is a minisign secret key ('updctl keygen' or\n"
    "'minisign -G'); an encrypted one needs its password from --password-file or\n"
    "UPDCTL_KEY_PASSWORD. Signing with another key than the previous release's is\n"
    "allowed (key rotation): clients must trust the new key first. A signed tree\n"
    "must not hold top-level versions.release, versions.release.minisig or\n"
    ".updctl-serial. The release and signature differ on every publication.\n"
    "\n"
    "Options:\n"
    "  --previous OLD_INDEX   the index published before (default: OUT_DIR/versions.dat)\n"
    "  --sign SECRET_KEY      write and sign the release with this minisign secret key\n"
    "  --expires DURATION     how long the release is valid: 30d (default), 12h, 90m,\n"
    "                         3600s; a warning when under a day\n"
    "  --password-file FILE   the secret key's password: the file's first line (the\n"
    "                         file must be accessible to its owner alone)\n"
    "  -h, --help             show this text\n"
    "\n"
    "Exit status: 0 published, 2 refused or failed, 64 usage error.\n";

// Returns the exit status so that a failing step can be written as one `return fail(...)`. Wrong
// options go through usage_error instead, which gives scripts a different status.
int fail(const std::string &message)
{
    std::fprintf(stderr, "updctl publish: %s\n", message.c_str());
    return kExitFailure;
}

// SRC_DIR and OUT_DIR as given, without trailing '/'s, and OUT_DIR's
// identity when it exists (the scan skips it when it lies inside SRC_DIR).
struct PublishDirs {
    std::string src;
    std::string out;
    // Device and inode identify the directory however its path is spelled or linked; both stay 0
    // when OUT_DIR does not exist yet.
    dev_t out_dev = 0;
    ino_t out_ino = 0;
};

// SRC_DIR must be a directory; OUT_DIR, when it exists, another one.
bool check_directories(PublishDirs &dirs, std::string &error)
{
    while (dirs.src.size() > 1 && dirs.src.back() == '/') dirs.src.pop_back();
    while (dirs.out.size() > 1 && dirs.out.back() == '/') dirs.out.pop_back();
    // Trailing slashes are gone by now, though a lone "/" is kept. stat follows symbolic links, so
    // a link to a directory will do for either argument.
    struct stat src_info, out_info;
    if (stat(dirs.src.c_str(), &src_info) != 0 || !S_ISDIR(src_info.st_mode)) {
        error = visible(dirs.src) + " is not a directory";
        return false;
    }
    // A failing stat is taken to mean that OUT_DIR is still to be created, which is no error.
    if (stat(dirs.out.c_str(), &out_info) != 0) return true;
    if (!S_ISDIR(out_info.st_mode)) {
        error = visible(dirs.out) + " is not a directory";
        return false;
    }
    // Comparing identities instead of text also catches "tree" against "./tree", or a link that
    // leads back to SRC_DIR.
    if (out_info.st_dev == src_info.st_dev && out_info.st_ino == src_info.st_ino) {
        error = "OUT_DIR must not be SRC_DIR";
        return false;
    }
    dirs.out_dev = out_info.st_dev;
    dirs.out_ino = out_info.st_ino;
    return true;
}

// Names at the top of a local directory that a client keeps for itself
// when it checks signed releases.
bool check_reserved_names(const std::string &src, const std::vector<SourceFile> &files)
{
    static const char *const reserved[] = {upd::kReleaseName, upd::kReleaseSignatureName, ".updctl-serial"};
    bool ok = true;
    // Goes on after a clash, so one run lists each offending file.
    for (const SourceFile &file : files) {
        for (const char *name : reserved) {
            const std::string r = name;
            // Matches the name itself or anything below it as a directory: ".updctl-serial/x" is
            // refused, while ".updctl-serial.txt" and "docs/versions.release" are not.
            if (file.name == r || file.name.compare(0, r.size() + 1, r + "/") == 0) {
                std::fprintf(stderr, "updctl publish: refusing %s: a signed publication keeps the top-level name %s\n",
                             visible(src + "/" + file.name).c_str(), name);
                ok = false;
            }
        }
    }
    return ok;
}

// What --sign needs, read before anything is written.
struct Signing {
    bool enabled = false;
    SecretKey key;
    // In seconds. publish_command overwrites the default when --expires is given, before
    // prepare_signing runs.
    int64_t validity = kDefaultValidity;
    uint32_t serial = 0;
    // Read from the clock once, so the release, its signature and the printed expiry date agree on
    // the time.
    int64_t now = 0;
};

// Runs before anything is staged, so a wrong password or an unreadable key costs no compression
// work. `enabled` is set last and stays false if any step fails.
bool prepare_signing(const ParsedArgs &args, const std::string &out, Signing &signing, std::string &error)
{
    // Needed only to unlock the key; the object ends with this function, and later steps use
    // signing.key.
    Password password;
    if (!read_password(args.value("password-file"), password, error)) return false;
    if (!load_secret_key(args.value("sign"), password, signing.key, error)) return false;
    // Looks at the release now in OUT_DIR, so it must run before install_publication replaces that
    // file.
    if (!next_serial(out + "/" + upd::kReleaseName, signing.serial, error)) return false;
    signing.now = static_cast<int64_t>(std::time(nullptr));
    signing.enabled = true;
    return true;
}

// The release of the new index and its signature, staged after the index.
bool stage_release(const Signing &signing, const std::string &out, const std::vector<IndexLine> &lines,
                   const std::vector<PublishedFile> &files, StagedPublication &staged, std::string &error)
{
    upd::Release release;
    std::string signature;
    // The release describes the index by size and hash, so it must be built from the same `lines`
    // that stage_index writes; any difference would make clients refuse versions.dat.
    if (!build_release(signing.serial, signing.now, signing.validity, format_index(lines), files, release, error))
        return false;
    // Formatted once, because the signature covers exactly these bytes: the string that is signed
    // must be the string that is staged.
    const std::string document = upd::format_release(release);
    return sign_release(document, signing.key, signing.now, signature, error) &&
           stage_text(out + "/" + upd::kReleaseName, document, staged.release, error) &&
           stage_text(out + "/" + upd::kReleaseSignatureName, signature, staged.signature, error);
}

void report_signing(const Signing &signing)
{
    const upd::MinisignPublicKey pub = signing.key.public_half();
    // The same sum of time and validity that build_release was given, so the printed date is the
    // one clients will go by.
    const std::string expires = upd::format_utc_time(signing.now + signing.validity);
    std::printf("signed release %u with key %s, valid until %s\n", signing.serial, upd::key_id_text(pub.key_id).c_str(),
                expires.c_str());
    // 86400 seconds are one day: 12h is 43200 and warns, 24h does not. The publication stands
    // either way.
    if (signing.validity < 86400)
        std::fprintf(stderr,
                     "updctl publish: warning: the release expires in under a day (%s); clients refuse it "
                     "after that unless it is published again\n",
                     expires.c_str());
}

}  // namespace

int publish_command(int argc, char **argv)
{
    ParsedArgs args;
    std::string error;
    if (!parse_args(argc, argv,
                    {{"previous", true, false},
                     {"sign", true, false},
                     {"expires", true, false},
                     {"password-file", true, false}},
                    args, error))
        return usage_error("publish", error);
    // Answered before the arguments are counted, so --help works without the two directories.
    if (args.help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (args.positional.size() != 2) return usage_error("publish", "expected SRC_DIR and OUT_DIR");
    Signing signing;
    if (!args.has("sign") && (args.has("expires") || args.has("password-file")))
        return usage_error("publish", "--expires and --password-file go with --sign");
    if (args.has("expires") && !parse_duration(args.value("expires"), signing.validity, error))
        return usage_error("publish", "--expires: " + error);
    PublishDirs dirs;
    dirs.src = args.positional[0];
    dirs.out = args.positional[1];
    if (!check_directories(dirs, error)) return fail(error);
    const std::string &out = dirs.out;

    // Every check that can refuse the tree runs before anything is written.
    // Then the new payloads and the index are written in full under
    // temporary names, and renamed into place only when all are complete,
    // the index last: a refused or failed publication leaves what a server
    // serves as it was, and no index ever names a payload it does not match.
    const TreeScan scan = scan_tree(dirs.src, dirs.out_dev, dirs.out_ino);
    if (!check_tree(dirs.src, scan)) return fail("nothing was written");
    // The extra reserved names bind signed publications only; an unsigned tree may hold a
    // top-level versions.release.
    if (args.has("sign")) {
        if (!check_reserved_names(dirs.src, scan.files)) return fail("nothing was written");
        if (!prepare_signing(args, out, signing, error)) return fail(error + "; nothing was written");
    }
    const std::string index_path = out + "/versions.dat";
    // The `previous` part goes to the index lines and the report, the `current` part to the steps
    // that handle payload files. With --previous the two can come from different indexes.
    EarlierIndexes earlier;
    if (!read_earlier_indexes(index_path, args.has("previous"), args.value("previous"), earlier, error))
        return fail(error);
    std::vector<PublishedFile> files;
    if (!take_digests(scan.files, files, error)) return fail(error);

    PayloadCounts counts;
    StagedPublication staged;
    std::vector<std::string> gone;
    // Also fills `gone` with the names that vanished since the previous index; they are needed
    // again for the report.
    const std::vector<IndexLine> lines = new_index_lines(files, earlier.previous, gone);
    // The first failure skips the remaining stages. Nothing has been renamed yet, so the message
    // can promise an unchanged publication; a failure of install_publication below makes no such
    // promise, since some renames may be done by then.
    if (!stage_payloads(out, files, earlier.current, staged, counts, error) ||
        !stage_index(index_path, lines, staged, error) ||
        (signing.enabled && !stage_release(signing, out, lines, files, staged, error)))
        return fail(error + "; the earlier publication is unchanged");
    if (!install_publication(staged, error)) return fail(error);
    // Must follow the installation: until the new index is in place, the old one still names these
    // payloads and clients may ask for them. Its outcome does not affect the exit status.
    remove_unlisted_payloads(out, files, earlier.current);

    print_report(out, files, earlier.previous, gone, counts);
    if (signing.enabled) report_signing(signing);
    return kExitOk;
}

}  // namespace updctl
