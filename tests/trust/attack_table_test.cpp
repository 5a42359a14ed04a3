// The attacks on a signed tree, one row each: the publisher signs a
// release with the real minisign tool, nginx serves it (directly, then
// through squid, which could hand out what it kept), the row changes what
// is served as an attacker on the path could, and a host with the trusted
// key checks and runs.  Every refusal ends with its own code, installs
// nothing, leaves the local tree byte for byte and mode for mode as it was,
// no work file behind and the accepted serial where it was; the good paths
// install exactly what was signed, with the signed modes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "trust/trust_helpers.h"
#include "update/update_helpers.h"

namespace {

using trust::Publication;
using trust::PublishedFile;

constexpr uint32_t kSerial = 5;
constexpr int64_t kDay = 86400;
constexpr size_t kLargeFileSize = 65536;
// An index limit far above this tree's index and release.
constexpr size_t kSmallLimit = 16384;
// What may stand on disk beside a file of the largest signed size: its
// downloaded payload, a little larger than the file when it does not shrink.
constexpr uint64_t kDiskMargin = 256 * 1024;

enum class Peer { kNginx, kSquid };

// What the row sees of the served tree, after the publisher wrote it.
struct Served {
    std::string dir;  // the row's directory on the nginx root
    const Publication &publication;
    const std::vector<trust::MinisignKey> &keys;
    std::string file(const std::string &name) const { return dir + "/" + name; }
};

using Publish = std::function<void(Publication &)>;
using Tamper = std::function<void(const Served &)>;
using HostOptions = std::function<void(UpdSession *, const Served &)>;

struct Row {
    std::string name;
    int expected;
    Publish publish;                 // the publisher's side, before the release is signed
    Tamper tamper;                   // the attacker's side: the files served, after signing
    HostOptions host;                // host options beyond the trusted keys
    size_t signer = 0;               // which key signs
    std::vector<size_t> trusted{0};  // which keys the host trusts; none: an unsigned host
    bool asks = true;                // whether the host sends any request

    Row(std::string n, int code) : name(std::move(n)), expected(code) {}
    Row &published(Publish f)
    {
        publish = std::move(f);
        return *this;
    }
    Row &served(Tamper f)
    {
        tamper = std::move(f);
        return *this;
    }
    Row &options(HostOptions f)
    {
        host = std::move(f);
        return *this;
    }
    Row &signed_by(size_t key)
    {
        signer = key;
        return *this;
    }
    Row &asks_nothing()
    {
        asks = false;
        return *this;
    }
    Row &trusting(std::vector<size_t> key_list)
    {
        trusted = std::move(key_list);
        return *this;
    }
};

int64_t now()
{
    return static_cast<int64_t>(time(nullptr));
}

std::string random_text(size_t n, unsigned seed)
{
    return updtest::random_bytes(n, seed);
}

// The tree that the publisher signs; the index lists it in this order, the
// deletion first: a refused signed run must not have carried it out.
std::vector<PublishedFile> published_files()
{
    return {
        {"doomed", "", '-', 0},
        {"tool", "#!/bin/sh\necho tool 2\n", '+', 0755},
        {"old.bin", random_text(3000, 7), '+', 0644},
        {"keep.txt", "unchanged\n", '+', 0644},
        {"data/big.bin", random_text(kLargeFileSize, 8), '+', 0600},
        {"sub/conf", "conf 2\n", '0', 0640},
    };
}

// The host's tree before the update: some files the release replaces, one it
// keeps, one it deletes, one it never names.
void make_local_tree(const std::string &dir)
{
    struct Local {
        const char *name;
        std::string content;
        mode_t mode;
    };
    const Local files[] = {
        {"old.bin", random_text(2500, 9), 0644}, {"keep.txt", "unchanged\n", 0644},
        {"sub/conf", "conf 1\n", 0600},          {"doomed", "doomed\n", 0644},
        {"notes.txt", "host notes\n", 0644},     {"data/readme.txt", "readme\n", 0644},
    };
    for (const Local &f : files) {
        updtest::write_file(dir + "/" + f.name, f.content);
        ASSERT_EQ(chmod((dir + "/" + f.name).c_str(), f.mode), 0);
    }
}

const PublishedFile &file_named(const Publication &p, const std::string &name)
{
    for (const PublishedFile &f : p.files) {
        if (f.name == name) return f;
    }
    throw std::runtime_error("no file " + name);
}

mode_t process_umask()
{
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

// The local tree after a successful update: signed modes with a key; without
// one, replaced files keep their mode and new ones get 0644 less the umask.
trust::Tree installed_tree(trust::Tree tree, const Publication &p, bool signed_host)
{
    for (const PublishedFile &f : p.files) {
        const auto old = tree.find(f.name);
        if (f.action == '-') {
            if (old != tree.end()) tree.erase(old);
            continue;
        }
        if (f.action == '0' && old == tree.end()) continue;
        const mode_t mode = signed_host         ? static_cast<mode_t>(f.mode)
                            : old != tree.end() ? old->second.mode
                                                : static_cast<mode_t>(0644 & ~process_umask());
        tree[f.name] = trust::TreeEntry{'f', mode, f.content};
    }
    return tree;
}

const std::vector<Row> &rows()
{
    static const std::vector<Row> table = [] {
        std::vector<Row> t;
        // The attacker adds a file of its own to the index, with its payload.
        t.push_back(Row("ModifiedIndex", UPD_INDEX_MISMATCH).served([](const Served &s) {
            const std::string evil = "#!/bin/sh\necho owned\n";
            updtest::write_file(s.file("versions.dat"),
                                s.publication.index + Publication::index_line('+', "evil", evil));
            updtest::write_file(s.file("kiv/evil.gzip"), updtest::gzip_bytes(evil));
        }));
        // Two contents with one MD5 (a chosen-prefix collision): the signed
        // index carries the MD5 that both share, the release the SHA-256 of
        // the genuine one; the attacker serves the other.
        t.push_back(Row("PayloadWhoseMd5AgreesButSha256DoesNot", UPD_PAYLOAD_MISMATCH)
                        .published([](Publication &p) {
                            p.index.clear();
                            for (const PublishedFile &f : p.files) {
                                const std::string content = f.name == "old.bin" ? random_text(3000, 99) : f.content;
                                p.index += Publication::index_line(f.action, f.name, content);
                            }
                            p.sign_index();
                        })
                        .served([](const Served &s) {
                            updtest::write_file(s.file("kiv/old.bin.gzip"), updtest::gzip_bytes(random_text(3000, 99)));
                        }));
        // A genuine release, older than the one the host accepted last.
        t.push_back(Row("OlderSerial", UPD_RELEASE_OLDER).options([](UpdSession *s, const Served &) {
            UpdSet(s, UPD_OPT_RELEASE_SERIAL, static_cast<uint32_t>(kSerial + 1));
        }));
        t.push_back(Row("ExpiredRelease", UPD_RELEASE_EXPIRED).published([](Publication &p) {
            p.release.created = now() - 40 * kDay;
            p.release.expires = now() - kDay;
            p.release_text = upd::format_release(p.release);
        }));
        // The index cut after its second-to-last line: every line still reads.
        t.push_back(Row("TruncatedIndex", UPD_INDEX_MISMATCH).served([](const Served &s) {
            const std::string &index = s.publication.index;
            const size_t cut = index.rfind('\n', index.size() - 2) + 1;
            updtest::write_file(s.file("versions.dat"), index.substr(0, cut));
        }));
        // A whole consistent publication (index and payloads) of another
        // release, under this release's document.
        t.push_back(Row("IndexOfAnotherRelease", UPD_INDEX_MISMATCH).served([](const Served &s) {
            Publication other;
            other.files = s.publication.files;
            for (PublishedFile &f : other.files) {
                if (f.name == "old.bin") f.content = random_text(3000, 11);
            }
            other.build(kSerial, now(), now() + kDay);
            updtest::write_file(s.file("versions.dat"), other.index);
            updtest::write_file(s.file("kiv/old.bin.gzip"), updtest::gzip_bytes(file_named(other, "old.bin").content));
        }));
        t.push_back(Row("ReleaseWithoutSignature", UPD_RELEASE_MISSING).served([](const Served &s) {
            ASSERT_EQ(unlink(s.file(upd::kReleaseSignatureName).c_str()), 0);
        }));
        t.push_back(Row("SignatureByAnUntrustedKey", UPD_RELEASE_UNTRUSTED_KEY).signed_by(1));
        // A trusted signature, of another document.
        t.push_back(Row("SignatureOverOtherBytes", UPD_RELEASE_BAD_SIGNATURE).served([](const Served &s) {
            upd::Release other = s.publication.release;
            other.serial += 1;
            const std::string other_path = s.file("other.release");
            updtest::write_file(other_path, upd::format_release(other));
            trust::minisign_sign(s.keys[0], other_path, s.file(upd::kReleaseSignatureName));
        }));
        t.push_back(Row("TrailingBytesAfterSignature", UPD_RELEASE_BAD_SIGNATURE).served([](const Served &s) {
            const std::string path = s.file(upd::kReleaseSignatureName);
            updtest::write_file(path, updtest::read_file(path) + "untrusted comment: more\n");
        }));
        // A document without end, against a limit far above the genuine one.
        t.push_back(Row("OverlongReleaseDocument", UPD_FETCH_TOO_LARGE)
                        .served([](const Served &s) {
                            std::string padded = s.publication.release_text;
                            while (padded.size() < 4 * kSmallLimit) padded += std::string(63, 'x') + "\n";
                            updtest::write_file(s.file(upd::kReleaseName), padded);
                        })
                        .options([](UpdSession *s, const Served &served) {
                            ASSERT_LT(served.publication.release_text.size(), kSmallLimit);
                            ASSERT_LT(served.publication.index.size(), kSmallLimit);
                            UpdSet(s, UPD_OPT_INDEX_LIMIT, static_cast<uint32_t>(kSmallLimit));
                        }));
        // A small payload that unpacks without end (64 MiB of zeros in about
        // 64 KiB), under a file signed with 64 KiB.
        t.push_back(Row("GzipBomb", UPD_PAYLOAD_MISMATCH).served([](const Served &s) {
            updtest::write_file(s.file("kiv/data/big.bin.gzip"), updtest::gzip_bytes(std::string(64u << 20, '\0')));
        }));
        t.push_back(Row("ReleaseNamesAFileTheIndexLacks", UPD_RELEASE_NOT_LISTED).published([](Publication &p) {
            upd::ReleaseFile ghost = p.release.files.front();
            ghost.name = "ghost";
            p.release.files.push_back(ghost);
            p.sort_release();
            p.release_text = upd::format_release(p.release);
        }));
        t.push_back(Row("IndexNamesAFileTheReleaseLacks", UPD_RELEASE_NOT_LISTED)
                        .published([](Publication &p) {
                            p.index += Publication::index_line('+', "stowaway", "stowaway\n");
                            p.sign_index();
                        })
                        .served([](const Served &s) {
                            updtest::write_file(s.file("kiv/stowaway.gzip"), updtest::gzip_bytes("stowaway\n"));
                        }));
        t.push_back(Row("HtmlPageAsIndex", UPD_INDEX_MISMATCH).served([](const Served &s) {
            updtest::write_file(s.file("versions.dat"),
                                "<!DOCTYPE html>\n<html><body>Welcome to the portal</body></html>\n");
        }));
        // Signed by the publisher, but not a release document.
        t.push_back(Row("SignedMalformedRelease", UPD_RELEASE_MALFORMED).published([](Publication &p) {
            p.release_text = "libupd-release 1\nserial many\n";
        }));
        // A host whose key cannot be read trusts nothing and touches nothing.
        t.push_back(
            Row("UnreadableTrustedKey", UPD_BAD_TRUSTED_KEY).asks_nothing().options([](UpdSession *s, const Served &) {
                UpdSet(s, UPD_OPT_TRUSTED_KEY, "untrusted comment: minisign public key\nRWQnot a key\n");
            }));
        // The good paths.
        t.push_back(Row("SignedUpdateInstallsWithSignedModes", UPD_OK));
        t.push_back(Row("KeyRotationTwoTrustedKeys", UPD_OK).signed_by(1).trusting({0, 1}));
        t.push_back(Row("UnsignedServerWithoutKey", UPD_OK).trusting({}).served([](const Served &s) {
            ASSERT_EQ(unlink(s.file(upd::kReleaseName).c_str()), 0);
            ASSERT_EQ(unlink(s.file(upd::kReleaseSignatureName).c_str()), 0);
        }));
        return t;
    }();
    return table;
}

// Rows print as their names in failure messages.
void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.name;
}

using Param = std::tuple<Row, Peer>;

class AttackTable : public testing::TestWithParam<Param> {
protected:
    void SetUp() override
    {
        ASSERT_NO_THROW(keys.push_back(trust::make_minisign_key(key_dir.path(), "first")));
        ASSERT_NO_THROW(keys.push_back(trust::make_minisign_key(key_dir.path(), "second")));
        ASSERT_NO_THROW(nginx.reset(new updtest::Nginx(server_root.path()))) << "nginx cannot start";
        if (std::get<1>(GetParam()) == Peer::kSquid) {
            ASSERT_NO_THROW(squid.reset(new updtest::Squid())) << "squid cannot start";
        }
    }

    updtest::TempDir key_dir;
    updtest::TempDir server_root;
    updtest::TempDir local_dir;
    std::vector<trust::MinisignKey> keys;
    std::unique_ptr<updtest::Nginx> nginx;
    std::unique_ptr<updtest::Squid> squid;
};

TEST_P(AttackTable, EndsWithItsCodeAndChangesOnlyWhatWasSigned)
{
    const Row &row = std::get<0>(GetParam());
    const bool via_squid = std::get<1>(GetParam()) == Peer::kSquid;
    const bool signed_host = !row.trusted.empty();
    // A fresh path per row and peer: nothing another row served can answer.
    const std::string remote = "/" + row.name + (via_squid ? "-squid" : "-nginx");
    const std::string dir = server_root.path() + remote;

    Publication publication;
    publication.files = published_files();
    publication.build(kSerial, now() - 3600, now() + 30 * kDay);
    if (row.publish) row.publish(publication);
    ASSERT_NO_THROW(trust::write_publication(publication, dir, keys[row.signer]));
    const Served served{dir, publication, keys};
    if (row.tamper) {
        ASSERT_NO_THROW(row.tamper(served));
        ASSERT_FALSE(HasFatalFailure());
    }

    make_local_tree(local_dir.path());
    ASSERT_FALSE(HasFatalFailure());
    const trust::Tree before = trust::snapshot(local_dir.path());

    updtest::Host host(nginx->url(remote + "/"), local_dir.path());
    if (via_squid) {
        ASSERT_EQ(UpdSet(host.s, UPD_OPT_PROXY, squid->address().c_str()), 1);
    }
    for (size_t k : row.trusted) UpdSet(host.s, UPD_OPT_TRUSTED_KEY, keys[k].public_text.c_str());
    uint32_t held = 0;
    ASSERT_EQ(UpdGet(host.s, UPD_OPT_TRUSTED_KEY, &held), 1);
    ASSERT_EQ(held, row.trusted.size());
    if (row.host) {
        row.host(host.s, served);
        ASSERT_FALSE(HasFatalFailure());
    }
    int64_t serial_before = -1;
    ASSERT_EQ(UpdGetRelease(host.location(), UPD_INFO_SERIAL, &serial_before), 1);

    trust::SizeWatch watch(local_dir.path());
    const int checked = UpdCheck(host.s);
    if (checked != UPD_OK) {
        EXPECT_EQ(host.location()->file_count, 0) << "a refused check listed files";
    }
    const int result = checked == UPD_OK ? UpdRun(host.s) : checked;
    const uint64_t largest = watch.stop();

    EXPECT_EQ(result, row.expected) << "check answered " << checked;
    EXPECT_LE(largest, kLargeFileSize + kDiskMargin) << "a file grew past what was signed";
    // The watch sees files: an update installs one of the largest size.
    if (row.expected == UPD_OK) {
        EXPECT_GE(largest, kLargeFileSize);
    }
    const trust::Tree after = trust::snapshot(local_dir.path());
    const trust::Tree wanted = row.expected == UPD_OK ? installed_tree(before, publication, signed_host) : before;
    EXPECT_EQ(trust::tree_difference(wanted, after), "");

    // The serial moves up only with a release that a check accepted.
    int64_t serial_after = -1;
    ASSERT_EQ(UpdGetRelease(host.location(), UPD_INFO_SERIAL, &serial_after), 1);
    EXPECT_EQ(serial_after, signed_host && checked == UPD_OK ? int64_t{kSerial} : serial_before);

    // The files came from this row's tree, through the proxy when one is set;
    // a host without a key never asks for a release.
    if (!row.asks) {
        EXPECT_EQ(nginx->access_log().find(remote + "/"), std::string::npos) << "a request was sent";
        return;
    }
    const std::string log = via_squid ? squid->wait_access_log(remote + "/versions.") : nginx->access_log();
    if (signed_host) {
        EXPECT_NE(log.find(remote + "/" + upd::kReleaseName), std::string::npos) << log;
    } else {
        EXPECT_NE(log.find(remote + "/versions.dat"), std::string::npos) << log;
        EXPECT_EQ(nginx->access_log().find(upd::kReleaseName), std::string::npos);
    }
}

std::string row_name(const testing::TestParamInfo<Param> &info)
{
    return std::get<0>(info.param).name + (std::get<1>(info.param) == Peer::kSquid ? "_ThroughSquid" : "_Nginx");
}

INSTANTIATE_TEST_SUITE_P(Rows, AttackTable,
                         testing::Combine(testing::ValuesIn(rows()), testing::Values(Peer::kNginx, Peer::kSquid)),
                         row_name);

}  // namespace
