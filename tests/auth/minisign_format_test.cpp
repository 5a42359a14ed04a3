// minisign key and signature files against the real minisign tool: what it
// writes verifies here, what we write verifies there, and every damaged or
// malformed file is refused.
#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/ed25519.h"
#include "auth/minisign_format.h"
#include "support/servers.h"

namespace {

// An absolute path, because run() uses execv, which does not search PATH.
const char kMinisign[] = "/usr/bin/minisign";

using updtest::read_file;
using updtest::TempDir;
using updtest::write_file;

// Runs a program with stdin from /dev/null and its output into log; the exit
// status, or -1 when it did not exit normally.
int run(const std::vector<std::string> &argv, const std::string &log)
{
    // The array holds pointers into argv's strings, which must outlive the exec, and ends in the
    // null pointer execv requires. It is built before the fork so that the child has no memory to
    // allocate.
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Appending keeps the output of earlier runs, so a failure message that prints the log
        // shows the whole sequence of commands.
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        if (in >= 0) dup2(in, 0);
        execv(args[0], args.data());
        // Reached when execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the parent, which would otherwise run or be flushed twice; the parent sees status 127.
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A program killed by a signal yields -1, which keeps a crash apart from a refusal reported
    // through the exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The pointer is valid as long as the string is. A temporary passed as an argument lives until the
// end of the full expression, so bytes(std::string("a")) works inside a call but must not be
// stored.
const unsigned char *bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

// An empty key list is allowed and passes a count of zero. On kGood, which receives the index of
// the matching key when the caller supplies it.
upd::SignatureCheck check(const std::string &signature, const std::string &data,
                          const std::vector<upd::MinisignPublicKey> &keys, size_t *which = nullptr)
{
    return upd::check_signature(signature.data(), signature.size(), bytes(data), data.size(), keys.data(), keys.size(),
                                which);
}

upd::MinisignPublicKey parsed_key(const std::string &text)
{
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and do
    // not compile in a function that returns one.
    upd::MinisignPublicKey key;
    EXPECT_TRUE(upd::parse_public_key(text.data(), text.size(), &key)) << text;
    return key;
}

// The lines of a text, each without its "\n".
std::vector<std::string> lines_of(const std::string &text)
{
    // A final "\n" ends the last line and does not start an empty one, while a blank line in
    // between is kept. joined() therefore restores a text exactly when it ends in "\n".
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    return text;
}

std::string b64(const std::string &raw)
{
    return updtest::base64(raw);
}

// A key pair made by the real tool (unencrypted, -W) in a temp dir, and a
// file signed by it in both of its forms.
class RealTool : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests can count on the key pair,
    // both signatures and the parsed key being ready.
    void SetUp() override
    {
        ASSERT_EQ(access(kMinisign, X_OK), 0)
            << kMinisign << " is not installed (Debian package minisign); the interoperation tests need it";
        pub_ = dir_.file("key.pub");
        sec_ = dir_.file("key.sec");
        data_path_ = dir_.file("versions.release");
        log_ = dir_.file("minisign.log");
        ASSERT_EQ(run({kMinisign, "-G", "-W", "-p", pub_, "-s", sec_}, log_), 0) << read_file(log_);
        // Text followed by random bytes, so the signed data is not plain text. data_ must stay
        // identical to the file written next, because minisign signs the file while the tests
        // check against data_.
        data_ = "libupd-release 1\nserial 7\n" + updtest::random_bytes(3000, 12);
        write_file(data_path_, data_);
        // Without -l the tool signs a digest of the file, and with -l the file itself. The first
        // test confirms this through the prehashed flag.
        ASSERT_EQ(run({kMinisign, "-S", "-s", sec_, "-m", data_path_, "-x", dir_.file("hashed.minisig")}, log_), 0)
            << read_file(log_);
        ASSERT_EQ(run({kMinisign, "-S", "-l", "-s", sec_, "-m", data_path_, "-x", dir_.file("legacy.minisig")}, log_),
                  0)
            << read_file(log_);
        hashed_ = read_file(dir_.file("hashed.minisig"));
        legacy_ = read_file(dir_.file("legacy.minisig"));
        key_ = parsed_key(read_file(pub_));
    }

    // A key of our own, in a .pub file minisign can read.
    static upd::MinisignPublicKey our_key(unsigned char seed[upd::kEd25519SeedBytes])
    {
        // The seed goes back through the caller's array, because the key structure holds the
        // public half and our_signature needs the secret one.
        upd::MinisignPublicKey key;
        EXPECT_TRUE(upd::ed25519_generate(seed, key.key));
        // Any 8 bytes serve as an id; these differ from key to key.
        memcpy(key.key_id, key.key, upd::kKeyIdBytes);
        return key;
    }

    // Our signature of data, as minisign would make it.
    static std::string our_signature(const unsigned char seed[upd::kEd25519SeedBytes],
                                     const upd::MinisignPublicKey &key, const std::string &data, bool prehashed,
                                     const std::string &trusted_comment)
    {
        // Builds the signature in the order its parts depend on each other: first the signature of
        // the data, then the global signature, which covers the first one and the trusted comment.
        upd::MinisignSignature signature;
        signature.prehashed = prehashed;
        memcpy(signature.key_id, key.key_id, upd::kKeyIdBytes);
        // The prehashed form signs the 64-byte BLAKE2b-512 digest, the legacy form the data
        // itself. The flag must match what was signed, since a verifier uses it to decide what to
        // check the signature against.
        if (prehashed) {
            unsigned char digest[upd::kBlake2b512Bytes];
            EXPECT_TRUE(upd::blake2b512(bytes(data), data.size(), digest));
            EXPECT_TRUE(upd::ed25519_sign(seed, digest, sizeof digest, signature.signature));
        } else {
            EXPECT_TRUE(upd::ed25519_sign(seed, bytes(data), data.size(), signature.signature));
        }
        signature.trusted_comment = trusted_comment;
        // The signed text is the 64 raw signature bytes, not their Base64, followed by the comment
        // without its "trusted comment: " prefix. Another order or an added prefix would make the
        // global signature fail.
        std::string global(reinterpret_cast<const char *>(signature.signature), upd::kEd25519SignatureBytes);
        global += trusted_comment;
        EXPECT_TRUE(upd::ed25519_sign(seed, bytes(global), global.size(), signature.global_signature));
        // The untrusted comment is passed separately and enters neither signature, so its wording
        // has no effect on verification.
        return upd::format_signature(signature, "signature from updctl secret key");
    }

    int minisign_verify(const std::string &public_key_file, const std::string &data, const std::string &signature)
    {
        // minisign looks for the signature next to the file, under the same name with ".minisig"
        // added, so the two names have to stay in step.
        std::string file = dir_.file("checked");
        write_file(file, data);
        write_file(file + ".minisig", signature);
        return run({kMinisign, "-V", "-p", public_key_file, "-m", file}, log_);
    }

    TempDir dir_;
    std::string pub_, sec_, data_path_, log_;
    std::string data_, hashed_, legacy_;
    upd::MinisignPublicKey key_;
};

TEST_F(RealTool, ItsSignaturesVerifyInBothForms)
{
    upd::MinisignSignature parsed;
    ASSERT_TRUE(upd::parse_signature(hashed_.data(), hashed_.size(), &parsed));
    EXPECT_TRUE(parsed.prehashed);
    ASSERT_TRUE(upd::parse_signature(legacy_.data(), legacy_.size(), &parsed));
    EXPECT_FALSE(parsed.prehashed);

    // A second trusted key first, so the index that comes back is checked.
    unsigned char seed[upd::kEd25519SeedBytes];
    // our_key fills the seed, which is not needed here; the key just takes index 0, so a match has
    // to be reported as index 1.
    std::vector<upd::MinisignPublicKey> keys = {our_key(seed), key_};
    for (const std::string *signature : {&hashed_, &legacy_}) {
        // 99 is no valid index, so a call that left it unset would show.
        size_t which = 99;
        EXPECT_EQ(check(*signature, data_, keys, &which), upd::SignatureCheck::kGood) << *signature;
        EXPECT_EQ(which, 1u);
        EXPECT_EQ(check(*signature, data_, {key_}), upd::SignatureCheck::kGood);
    }
}

TEST_F(RealTool, DamagedSignaturesAndDataAreRefused)
{
    unsigned char seed[upd::kEd25519SeedBytes];
    const upd::MinisignPublicKey other = our_key(seed);
    for (const std::string *good : {&hashed_, &legacy_}) {
        std::vector<std::string> lines = lines_of(*good);
        ASSERT_EQ(lines.size(), 4u);
        std::string raw = updtest::unbase64(lines[1]);
        std::string global = updtest::unbase64(lines[3]);
        ASSERT_EQ(raw.size(), 74u);
        ASSERT_EQ(global.size(), 64u);

        // Works on a copy, so each case differs from the good signature in one line. Indexes count
        // from 0: comment, signature, trusted comment, global signature.
        auto with_line = [&](size_t i, const std::string &text) {
            std::vector<std::string> changed = lines;
            changed[i] = text;
            return joined(changed);
        };
        std::string flipped_signature = raw;
        // Index 40 lies past the ten header bytes, so the flip damages the signature and leaves
        // the algorithm and key id as they were. Damage to the id would give kUntrustedKey instead
        // of kBad.
        flipped_signature[40] ^= 0x01;
        std::string flipped_global = global;
        flipped_global[10] ^= 0x80;
        std::string other_form = raw;
        // The second letter names the form, 'D' for prehashed and 'd' for legacy. Swapping it
        // leaves a well-formed file whose signature is checked against the wrong input.
        other_form[1] = raw[1] == 'D' ? 'd' : 'D';

        struct Case {
            const char *what;
            std::string signature;
            std::string data;
            std::vector<upd::MinisignPublicKey> keys;
            upd::SignatureCheck expected;
        };
        // The expected answers separate three stages: kMalformed when the text does not parse,
        // kUntrustedKey when no given key matches, and kBad when a key is found but a signature
        // fails. A changed trusted comment leaves the data signature intact and is caught by the
        // global one.
        const Case cases[] = {
            {"changed data", *good, data_ + "x", {key_}, upd::SignatureCheck::kBad},
            {"data one byte short", *good, data_.substr(0, data_.size() - 1), {key_}, upd::SignatureCheck::kBad},
            {"changed trusted comment", with_line(2, lines[2] + "x"), data_, {key_}, upd::SignatureCheck::kBad},
            {"empty trusted comment", with_line(2, "trusted comment: "), data_, {key_}, upd::SignatureCheck::kBad},
            {"signature bit flipped", with_line(1, b64(flipped_signature)), data_, {key_}, upd::SignatureCheck::kBad},
            {"global signature bit flipped",
             with_line(3, b64(flipped_global)),
             data_,
             {key_},
             upd::SignatureCheck::kBad},
            {"the other algorithm named", with_line(1, b64(other_form)), data_, {key_}, upd::SignatureCheck::kBad},
            {"another key only", *good, data_, {other}, upd::SignatureCheck::kUntrustedKey},
            {"no keys at all", *good, data_, {}, upd::SignatureCheck::kUntrustedKey},
            {"trailing newline", *good + "\n", data_, {key_}, upd::SignatureCheck::kMalformed},
            {"trailing bytes", *good + "x", data_, {key_}, upd::SignatureCheck::kMalformed},
            {"a fifth line", *good + lines[3] + "\n", data_, {key_}, upd::SignatureCheck::kMalformed},
            {"truncated in the global signature",
             good->substr(0, good->size() - 10),
             data_,
             {key_},
             upd::SignatureCheck::kMalformed},
            {"truncated after three lines",
             joined({lines[0], lines[1], lines[2]}),
             data_,
             {key_},
             upd::SignatureCheck::kMalformed},
            {"empty", "", data_, {key_}, upd::SignatureCheck::kMalformed},
        };
        for (const Case &c : cases) {
            EXPECT_EQ(check(c.signature, c.data, c.keys), c.expected) << c.what << " in\n" << *good;
        }
    }
}

TEST_F(RealTool, ItsFilesReadBackAsTheyAreWritten)
{
    // The .pub file's comment names the key id as minisign prints it.
    std::vector<std::string> pub_lines = lines_of(read_file(pub_));
    ASSERT_EQ(pub_lines.size(), 2u);
    // minisign drops leading zeros there; key_id_text keeps all 16 digits.
    const std::string prefix = "untrusted comment: minisign public key ";
    ASSERT_EQ(pub_lines[0].compare(0, prefix.size(), prefix), 0) << pub_lines[0];
    std::string shown = pub_lines[0].substr(prefix.size());
    // Fatal, because 16 - shown.size() is unsigned and would wrap to a huge count for a longer
    // text.
    ASSERT_LE(shown.size(), 16u);
    EXPECT_EQ(upd::key_id_text(key_.key_id), std::string(16 - shown.size(), '0') + shown);
    EXPECT_EQ(upd::format_public_key(key_), read_file(pub_));

    // The bare key line, as minisign -P takes it, with and without "\n".
    for (const std::string &text : {pub_lines[1], pub_lines[1] + "\n", pub_lines[0] + "\n" + pub_lines[1]}) {
        // The comment line is optional and so is the final newline, but the key must come out the
        // same in each form.
        upd::MinisignPublicKey key = parsed_key(text);
        EXPECT_EQ(memcmp(key.key, key_.key, sizeof key.key), 0) << text;
        EXPECT_EQ(memcmp(key.key_id, key_.key_id, sizeof key.key_id), 0) << text;
    }

    // Signatures: parse then format gives minisign's bytes back.
    for (const std::string *signature : {&hashed_, &legacy_}) {
        upd::MinisignSignature parsed;
        ASSERT_TRUE(upd::parse_signature(signature->data(), signature->size(), &parsed));
        EXPECT_EQ(memcmp(parsed.key_id, key_.key_id, upd::kKeyIdBytes), 0);
        // A parsed signature does not carry the untrusted comment, so it is cut from the text and
        // handed to format_signature to get the same bytes back.
        std::string untrusted = lines_of(*signature)[0].substr(strlen("untrusted comment: "));
        EXPECT_EQ(upd::format_signature(parsed, untrusted), *signature);
        // Line ends written as "\r\n" read the same.
        std::string crlf;
        for (const std::string &line : lines_of(*signature)) crlf += line + "\r\n";
        EXPECT_EQ(check(crlf, data_, {key_}), upd::SignatureCheck::kGood);
    }
}

TEST_F(RealTool, ItsLongestCommentsAreRead)
{
    // Near minisign's own limits on what it writes.
    const std::string untrusted(1000, 'u');
    const std::string trusted = "timestamp:1\tfile:x\t" + std::string(4000, 't');
    std::string out = dir_.file("long.minisig");
    ASSERT_EQ(run({kMinisign, "-S", "-s", sec_, "-m", data_path_, "-x", out, "-c", untrusted, "-t", trusted}, log_), 0)
        << read_file(log_);
    std::string signature = read_file(out);
    upd::MinisignSignature parsed;
    ASSERT_TRUE(upd::parse_signature(signature.data(), signature.size(), &parsed));
    EXPECT_EQ(parsed.trusted_comment, trusted);
    EXPECT_EQ(check(signature, data_, {key_}), upd::SignatureCheck::kGood);
}

TEST_F(RealTool, OurSignaturesAndKeysVerifyThere)
{
    // The seed signs in each case below; the public half goes into a .pub file, which is how the
    // tool gets to know the key.
    unsigned char seed[upd::kEd25519SeedBytes];
    const upd::MinisignPublicKey key = our_key(seed);
    const std::string our_pub = dir_.file("ours.pub");
    write_file(our_pub, upd::format_public_key(key));
    const std::string comment = "timestamp:1798178400\tfile:versions.release\thashed";

    // signed_data is what our signature covers and served_data what minisign finds in the file. A
    // row is refused because these differ or because the public key is not the signer's.
    struct Case {
        const char *what;
        bool prehashed;
        std::string signed_data;
        std::string served_data;
        std::string public_key;
        bool accepted;
    };
    const Case cases[] = {
        {"prehashed", true, data_, data_, our_pub, true},
        {"legacy", false, data_, data_, our_pub, true},
        {"prehashed, changed file", true, data_, data_ + " ", our_pub, false},
        {"legacy, changed file", false, data_, "x" + data_.substr(1), our_pub, false},
        {"prehashed, minisign's own key", true, data_, data_, pub_, false},
    };
    for (const Case &c : cases) {
        std::string signature = our_signature(seed, key, c.signed_data, c.prehashed, comment);
        // Checked against the signed data and the right key, so a refusal by minisign below comes
        // from the changed file or key and not from a badly made signature.
        EXPECT_EQ(check(signature, c.signed_data, {key}), upd::SignatureCheck::kGood) << c.what;
        int status = minisign_verify(c.public_key, c.served_data, signature);
        if (c.accepted) {
            EXPECT_EQ(status, 0) << c.what << ": " << read_file(log_);
        } else {
            EXPECT_NE(status, 0) << c.what;
            // A refusal has to be a normal exit with a failure status; -1 would mean that the tool
            // crashed or could not be started.
            EXPECT_NE(status, -1) << c.what;
        }
    }

    // A trusted comment changed after signing: minisign refuses it too.
    std::vector<std::string> lines = lines_of(our_signature(seed, key, data_, true, comment));
    // The data signature still matches, so the refusal rests on the global signature alone.
    lines[2] += "x";
    EXPECT_NE(minisign_verify(our_pub, data_, joined(lines)), 0);

    // The bare key line as -P.
    std::string file = dir_.file("checked");
    write_file(file, data_);
    write_file(file + ".minisig", our_signature(seed, key, data_, true, comment));
    // -P takes the key on the command line, which is the second line of the formatted text without
    // its comment.
    EXPECT_EQ(run({kMinisign, "-V", "-P", lines_of(upd::format_public_key(key))[1], "-m", file}, log_), 0)
        << read_file(log_);
}

TEST_F(RealTool, MalformedSignaturesAreRefused)
{
    std::vector<std::string> lines = lines_of(hashed_);
    ASSERT_EQ(lines.size(), 4u);
    const std::string raw = updtest::unbase64(lines[1]);
    const std::string global = updtest::unbase64(lines[3]);
    auto with_line = [&](size_t i, const std::string &text) {
        std::vector<std::string> changed = lines;
        changed[i] = text;
        return joined(changed);
    };
    // The 74 signature bytes end in one '=' of padding, so the last data
    // character carries two bits that must be zero.
    std::string odd_bits = lines[1];
    // With the '=' confirmed at the end, size() - 2 is the last data character, the one that
    // carries the spare bits.
    ASSERT_EQ(odd_bits.back(), '=');
    char &last = odd_bits[odd_bits.size() - 2];
    // Flipping the lowest bit of the character code lands on a neighbour with nonzero spare bits:
    // 'E' becomes 'D', value 3. 'A' would become '@', which is outside the alphabet and would test
    // something else, so it becomes 'B'.
    last = last == 'A' ? 'B' : static_cast<char>(last ^ 1);

    struct Case {
        const char *what;
        std::string text;
    };
    // Most rows damage a single property, so that a parser which stops checking it fails under
    // that name. The bound cases use 1025 and 8193 characters, one more than accepted.
    const Case cases[] = {
        {"algorithm Ex", with_line(1, b64("Ex" + raw.substr(2)))},
        {"algorithm ed", with_line(1, b64("ed" + raw.substr(2)))},
        {"signature line one byte short", with_line(1, b64(raw.substr(0, 73)))},
        {"signature line one byte long", with_line(1, b64(raw + "x"))},
        {"global signature one byte short", with_line(3, b64(global.substr(0, 63)))},
        {"global signature one byte long", with_line(3, b64(global + "x"))},
        {"space inside Base64", with_line(1, lines[1].substr(0, 20) + " " + lines[1].substr(20))},
        {"space after Base64", with_line(1, lines[1] + " ")},
        {"space before Base64", with_line(3, " " + lines[3])},
        {"character outside the alphabet", with_line(1, "*" + lines[1].substr(1))},
        {"padding missing", with_line(1, lines[1].substr(0, lines[1].size() - 1))},
        {"padding in the middle", with_line(3, lines[3].substr(0, 40) + "=" + lines[3].substr(41))},
        {"bits under the padding", with_line(1, odd_bits)},
        {"url-safe alphabet", with_line(1,
                                        [&] {
                                            // The signature differs from run to run and may
                                            // contain neither '+' nor '/'. Then the replacement
                                            // changes nothing, and a '-' is put in the first place
                                            // so that the row still holds a url-safe character.
                                            std::string s = b64(raw);
                                            for (char &c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
                                            return s == b64(raw) ? std::string("-") + s.substr(1) : s;
                                        }())},
        {"no untrusted comment prefix", with_line(0, "comment: x")},
        {"no trusted comment prefix", with_line(2, "Trusted comment: x")},
        {"lines swapped", joined({lines[0], lines[2], lines[1], lines[3]})},
        {"missing untrusted line", joined({lines[1], lines[2], lines[3]})},
        {"blank line inserted", joined({lines[0], "", lines[1], lines[2], lines[3]})},
        {"NUL in the trusted comment", with_line(2, lines[2] + std::string(1, '\0') + "x")},
        {"CR inside the trusted comment", with_line(2, lines[2] + "\rx")},
        {"two CRs ending the trusted comment", with_line(2, lines[2] + "\r\r")},
        {"CR inside the untrusted comment", with_line(0, lines[0] + "\r\r")},
        {"untrusted comment over its bound", with_line(0, "untrusted comment: " + std::string(1025, 'c'))},
        {"trusted comment over its bound", with_line(2, "trusted comment: " + std::string(8193, 'c'))},
        {"text over its bound",
         with_line(0, "untrusted comment: " + std::string(1000, 'c')) + std::string(upd::kSignatureTextMax, 'x')},
    };
    for (const Case &c : cases) {
        upd::MinisignSignature parsed;
        EXPECT_FALSE(upd::parse_signature(c.text.data(), c.text.size(), &parsed)) << c.what << ":\n" << c.text;
        // check_signature must report the same files as malformed, with the right data and key at
        // hand, rather than as bad or untrusted.
        EXPECT_EQ(check(c.text, data_, {key_}), upd::SignatureCheck::kMalformed) << c.what;
    }

    // The bounds themselves are readable (the signature then fails, not the
    // format: the comment was changed).
    const Case at_bounds[] = {
        {"untrusted comment at its bound", with_line(0, "untrusted comment: " + std::string(1024, 'c'))},
        {"trusted comment at its bound", with_line(2, "trusted comment: " + std::string(8192, 'c'))},
    };
    for (const Case &c : at_bounds) {
        upd::MinisignSignature parsed;
        EXPECT_TRUE(upd::parse_signature(c.text.data(), c.text.size(), &parsed)) << c.what;
    }
    // The untrusted comment is not signed, so replacing it leaves the signature good. The trusted
    // one is covered by the global signature, so the same change there gives kBad.
    EXPECT_EQ(check(at_bounds[0].text, data_, {key_}), upd::SignatureCheck::kGood);
    EXPECT_EQ(check(at_bounds[1].text, data_, {key_}), upd::SignatureCheck::kBad);
}

TEST_F(RealTool, MalformedPublicKeysAreRefused)
{
    std::vector<std::string> lines = lines_of(read_file(pub_));
    ASSERT_EQ(lines.size(), 2u);
    const std::string raw = updtest::unbase64(lines[1]);
    // Two bytes of algorithm name, eight of key id and 32 of key make 42.
    ASSERT_EQ(raw.size(), 42u);
    struct Case {
        const char *what;
        std::string text;
    };
    // A public key names its algorithm "Ed" alone; "ED", which a signature may use for the
    // prehashed form, is refused here. A comment line and a key line are the whole format, so a
    // third line is refused even when it is blank.
    const Case cases[] = {
        {"empty", ""},
        {"comment only", lines[0] + "\n"},
        {"algorithm ED", lines[0] + "\n" + b64("ED" + raw.substr(2)) + "\n"},
        {"algorithm Ex", b64("Ex" + raw.substr(2))},
        {"one byte short", b64(raw.substr(0, 41))},
        {"one byte long", b64(raw + "x")},
        {"a third line", lines[0] + "\n" + lines[1] + "\n" + lines[1] + "\n"},
        {"a blank line after", lines[0] + "\n" + lines[1] + "\n\n"},
        {"a blank line between", lines[0] + "\n\n" + lines[1] + "\n"},
        {"no comment prefix", "minisign public key\n" + lines[1] + "\n"},
        {"space after the key", lines[1] + " "},
        {"space inside the key", lines[1].substr(0, 10) + " " + lines[1].substr(10)},
        {"bad Base64", "!" + lines[1].substr(1)},
        {"comment over its bound", "untrusted comment: " + std::string(1025, 'c') + "\n" + lines[1] + "\n"},
        {"text over its bound", "untrusted comment: " + std::string(upd::kPublicKeyTextMax, 'c') + "\n" + lines[1]},
        {"NUL in the comment", lines[0] + std::string(1, '\0') + "\n" + lines[1] + "\n"},
        {"the signature file instead", hashed_},
    };
    for (const Case &c : cases) {
        upd::MinisignPublicKey key;
        EXPECT_FALSE(upd::parse_public_key(c.text.data(), c.text.size(), &key)) << c.what << ":\n" << c.text;
    }
}

TEST(MinisignFormat, KeyIdTextIsLittleEndianHex)
{
    struct Case {
        unsigned char id[upd::kKeyIdBytes];
        const char *text;
    };
    // The id's last byte is printed first, in upper case and two digits per byte, so 01 02 ... 08
    // reads 0807...01.
    const Case cases[] = {
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, "0807060504030201"},
        {{0xcb, 0xca, 0x16, 0x13, 0xe0, 0xe6, 0x85, 0x87}, "8785E6E01316CACB"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "0000000000000000"},
        {{0xff, 0, 0, 0, 0, 0, 0, 0xab}, "AB000000000000FF"},
    };
    for (const Case &c : cases) EXPECT_EQ(upd::key_id_text(c.id), c.text);

    // In a .pub file's comment the id has no leading zeros, as minisign
    // writes it (about one key in sixteen starts with a zero digit).
    struct Shown {
        unsigned char id[upd::kKeyIdBytes];
        const char *comment;
    };
    // The first id reads 0788EDA6CA3C6BC2 in full and loses its leading zero. An id of zeros keeps
    // one digit, and one without a leading zero keeps all sixteen.
    const Shown shown[] = {
        {{0xc2, 0x6b, 0x3c, 0xca, 0xa6, 0xed, 0x88, 0x07}, "untrusted comment: minisign public key 788EDA6CA3C6BC2\n"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "untrusted comment: minisign public key 0\n"},
        {{0xcb, 0xca, 0x16, 0x13, 0xe0, 0xe6, 0x85, 0x87}, "untrusted comment: minisign public key 8785E6E01316CACB\n"},
    };
    for (const Shown &s : shown) {
        upd::MinisignPublicKey key;
        memcpy(key.key_id, s.id, upd::kKeyIdBytes);
        // The key bytes are mere filler; the comparisons below concern the comment line and the
        // id.
        memset(key.key, 0x5a, sizeof key.key);
        std::string text = upd::format_public_key(key);
        EXPECT_EQ(text.substr(0, text.find('\n') + 1), s.comment);
        upd::MinisignPublicKey back;
        ASSERT_TRUE(upd::parse_public_key(text.data(), text.size(), &back));
        // The id comes back complete although the comment shows it shortened, because the key line
        // carries all eight of its bytes.
        EXPECT_EQ(memcmp(back.key_id, s.id, upd::kKeyIdBytes), 0);
    }
}

TEST(Ed25519, Rfc8032VectorsAndBlake2b)
{
    // RFC 8032 section 7.1, tests 1 and 2.
    struct Case {
        const char *seed, *public_key, *message, *signature;
    };
    const Case cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
         "5bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4"
         "302aeeb00d291612bb0c00"},
    };
    // Turns two digits at a time into one byte; a lone last digit would be dropped, and std::stoi
    // throws on a pair that does not begin with a hex digit.
    auto unhex = [](const std::string &hex) {
        std::string out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return out;
    };
    for (const Case &c : cases) {
        std::string seed = unhex(c.seed), message = unhex(c.message), expected = unhex(c.signature);
        unsigned char public_key[upd::kEd25519PublicBytes], signature[upd::kEd25519SignatureBytes];
        // The public key is derived from the seed alone, so the vector's public key checks the
        // derivation before anything is signed.
        ASSERT_TRUE(upd::ed25519_public_key(bytes(seed), public_key));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(public_key), sizeof public_key), unhex(c.public_key));
        // Ed25519 signatures are deterministic, so the result can be compared byte for byte with
        // the vector. The first vector has an empty message, which covers a length of zero.
        ASSERT_TRUE(upd::ed25519_sign(bytes(seed), bytes(message), message.size(), signature));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(signature), sizeof signature), expected);
        EXPECT_TRUE(upd::ed25519_verify(public_key, bytes(message), message.size(), signature));
        // One flipped bit in the signature is enough to make verification fail with the same key
        // and message.
        signature[0] ^= 1;
        EXPECT_FALSE(upd::ed25519_verify(public_key, bytes(message), message.size(), signature));
    }

    // BLAKE2b-512 of "abc" (RFC 7693 appendix A), whole and in pieces.
    const std::string abc_digest = unhex(
        "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab7"
        "92dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
    unsigned char digest[upd::kBlake2b512Bytes];
    ASSERT_TRUE(upd::blake2b512(bytes(std::string("abc")), 3, digest));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(digest), sizeof digest), abc_digest);
    upd::Blake2b512 pieces;
    EXPECT_TRUE(pieces.update(bytes(std::string("a")), 1));
    // An empty piece with a null pointer is accepted and leaves the digest unchanged, so callers
    // need no special case for empty data.
    EXPECT_TRUE(pieces.update(nullptr, 0));
    EXPECT_TRUE(pieces.update(bytes(std::string("bc")), 2));
    ASSERT_TRUE(pieces.finish(digest));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(digest), sizeof digest), abc_digest);
    EXPECT_FALSE(pieces.update(bytes(std::string("d")), 1));  // finished: takes no more

    // Generated keys sign and verify.
    unsigned char seed[upd::kEd25519SeedBytes], public_key[upd::kEd25519PublicBytes], again[upd::kEd25519PublicBytes];
    ASSERT_TRUE(upd::ed25519_generate(seed, public_key));
    // Deriving the public key again from the generated seed must give the same bytes, which is why
    // storing the seed is enough to keep a key pair.
    ASSERT_TRUE(upd::ed25519_public_key(seed, again));
    EXPECT_EQ(memcmp(public_key, again, sizeof again), 0);
}

}  // namespace
