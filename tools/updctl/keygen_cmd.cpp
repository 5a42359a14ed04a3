// updctl keygen: a new minisign key pair for signing releases.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "exit_status.h"
#include "options.h"
#include "secret_key.h"
#include "text.h"

namespace updctl {

namespace {

// Makes a signing key pair and writes it to two files that must not exist yet. keygen_command
// settles the options and the password first, then checks both paths, and only then generates the
// key, so a refused request leaves nothing on disk. The secret file is written before the public
// one, and is taken back if the public one fails, so a run ends with both files or neither as long
// as that removal succeeds. create_new_file does the writing and cleans up after its own failures.
const char kUsage[] =
    "Usage: updctl keygen --secret-key FILE --public-key FILE\n"
    "                     [--no-password | --password-file FILE]\n"
    "\n"
    "Writes a new Ed25519 key pair in minisign's formats: the secret key (mode 0600)\n"
    "signs releases ('updctl publish --sign FILE', or 'minisign -S -s FILE'), the\n"
    "public key (mode 0644) is what clients trust ('updctl update --trusted-key\n"
    "FILE', or 'minisign -V -p FILE'). Neither file may exist yet.\n"
    "\n"
    "The secret key is encrypted with a password (scrypt with minisign's limits: it\n"
    "takes 1 GiB of memory and a few seconds to open) taken from --password-file\n"
    "(its first line; only its owner may have access to it) or from the\n"
    "environment variable UPDCTL_KEY_PASSWORD. --no-password writes it unencrypted\n"
    "(as 'minisign -G -W' does): keep it on a protected machine.\n"
    "\n"
    "To rotate keys, make a new pair, let clients trust both public keys, publish\n"
    "with the new secret key, then drop the old public key from the clients.\n"
    "\n"
    "Options:\n"
    "  --secret-key FILE      where to write the secret key\n"
    "  --public-key FILE      where to write the public key\n"
    "  --no-password          do not encrypt the secret key\n"
    "  --password-file FILE   the password for the secret key\n"
    "  -h, --help             show this text\n"
    "\n"
    "Exit status: 0 written, 2 refused or failed, 64 usage error.\n";

int fail(const std::string &message)
{
    std::fprintf(stderr, "updctl keygen: %s\n", message.c_str());
    return kExitFailure;
}

// Creates `path` (which must not exist) with exactly `mode` and the text;
// the file never has other permissions, not even for a moment.
bool create_new_file(const std::string &path, mode_t mode, const std::string &text, std::string &error)
{
    // O_EXCL makes the existence test and the creation one step, so a file that appears after the
    // caller's check is still not overwritten.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0600);
    if (fd < 0) {
        error = "cannot create " + visible(path) + ": " + strerror(errno);
        return false;
    }
    size_t done = 0;
    // The umask can reduce the mode given to open but not this one. It is set before the first
    // byte is written; a 0644 file starts as 0600 and is widened here.
    bool ok = fchmod(fd, mode) == 0;
    while (ok && done < text.size()) {
        // write may take only part of the text, so the loop goes on from done; an interrupted call
        // is repeated, and a result of 0 ends it as a failure.
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    if (ok) ok = fsync(fd) == 0;
    // The message is built before close and unlink, which could change errno.
    if (!ok) error = "cannot write " + visible(path) + ": " + strerror(errno);
    if (close(fd) != 0 && ok) {
        error = "cannot write " + visible(path) + ": " + strerror(errno);
        ok = false;
    }
    // O_EXCL succeeded above, so this removes the partial file created here and not one that was
    // there before.
    if (!ok) unlink(path.c_str());
    return ok;
}

}  // namespace

int keygen_command(int argc, char **argv)
{
    ParsedArgs args;
    std::string error;
    if (!parse_args(argc, argv,
                    {{"secret-key", true, false},
                     {"public-key", true, false},
                     {"no-password", false, false},
                     {"password-file", true, false}},
                    args, error))
        return usage_error("keygen", error);
    // Handled before the required options are checked, so --help works alone.
    if (args.help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (!args.positional.empty()) return usage_error("keygen", "unexpected argument '" + args.positional[0] + "'");
    const std::string secret_path = args.value("secret-key");
    const std::string public_path = args.value("public-key");
    if (secret_path.empty() || public_path.empty())
        return usage_error("keygen", "--secret-key FILE and --public-key FILE are required");
    if (args.has("no-password") && args.has("password-file"))
        return usage_error("keygen", "--no-password and --password-file exclude each other");

    Password password;
    if (!args.has("no-password")) {
        if (!read_password(args.value("password-file"), password, error)) return fail(error);
        // A missing password is a usage error, while an empty one is a failure with its own
        // advice; neither silently gives an unencrypted key.
        if (!password.given())
            return usage_error("keygen",
                               "give the password with --password-file FILE or UPDCTL_KEY_PASSWORD, or use "
                               "--no-password");
        if (password.text().empty()) return fail("the password is empty; use --no-password for a key without one");
    }
    // Both paths are tested before either file is written. lstat also sees a dangling symbolic
    // link as existing; its other errors are left for create_new_file to report.
    for (const std::string &path : {secret_path, public_path}) {
        struct stat info;
        if (lstat(path.c_str(), &info) == 0) return fail("refusing to overwrite " + visible(path));
    }

    SecretKey key;
    std::string secret_text;
    if (!generate_key(key, error) || !format_secret_key(key, password, secret_text, error)) return fail(error);
    const std::string public_text = upd::format_public_key(key.public_half());
    bool ok = create_new_file(secret_path, 0600, secret_text, error);
    // Wipes the formatted secret key from memory before the result is looked at, so that the
    // failure path is covered too. OPENSSL_cleanse is used because a plain memset may be optimised
    // away.
    OPENSSL_cleanse(&secret_text[0], secret_text.size());
    if (!ok) return fail(error);
    // If both options name the same new file, the check above passes, but this second creation
    // fails and the secret key is removed.
    if (!create_new_file(public_path, 0644, public_text, error)) {
        // Also lets the same command be run again without being refused because of a leftover
        // secret key.
        unlink(secret_path.c_str());
        return fail(error + "; the secret key was removed again");
    }
    std::printf("secret key %s (%s; keep it secret)\npublic key %s\nkey id %s\n", secret_path.c_str(),
                password.given() ? "encrypted" : "not encrypted", public_path.c_str(),
                upd::key_id_text(key.key_id).c_str());
    return kExitOk;
}

}  // namespace updctl
