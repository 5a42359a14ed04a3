// Test support: a private certificate authority and server certificates,
// made with the openssl command in a temporary directory.  Independent of
// the library.
#ifndef UPD_TESTS_SUPPORT_TEST_PKI_H
#define UPD_TESTS_SUPPORT_TEST_PKI_H

#include <string>

#include "support/servers.h"

namespace updtest {

// A certificate and its private key, as PEM files.
struct PkiPair {
    std::string cert;
    std::string key;
};

// A CA and server certificates: each leaf names DNS localhost, IP 127.0.0.1
// and IP ::1 unless said otherwise.  The constructor makes them all;
// throws std::runtime_error with openssl's output when it cannot.
class TestPki {
public:
    TestPki();
    TestPki(const TestPki &) = delete;
    TestPki &operator=(const TestPki &) = delete;

    const std::string &ca_cert() const { return ca_.cert; }  // PEM file of the CA
    const std::string &ca_dir() const { return ca_dir_; }    // the CA in a directory hashed by "openssl rehash"
    const PkiPair &ca() const { return ca_; }
    const PkiPair &good() const { return good_; }                // signed by the CA, valid now
    const PkiPair &expired() const { return expired_; }          // signed by the CA, valid only in January 2020
    const PkiPair &wrong_name() const { return wrong_name_; }    // signed by the CA, names only DNS other.example
    const PkiPair &self_signed() const { return self_signed_; }  // valid now, not from the CA
    const PkiPair &other_ca() const { return other_ca_; }        // a second CA, trusted by nobody
    const std::string &dir() const { return dir_.path(); }

    // Runs the openssl command with args in the PKI's directory; throws
    // with its output when it fails.
    void openssl(const std::string &args) const;

private:
    PkiPair leaf(const std::string &name, const std::string &extensions, const std::string &dates);

    TempDir dir_;
    PkiPair ca_, good_, expired_, wrong_name_, self_signed_, other_ca_;
    std::string ca_dir_;
};

// One PKI for the whole test program, made at the first call (making one
// takes a dozen openssl runs).
const TestPki &shared_test_pki();

}  // namespace updtest

#endif
