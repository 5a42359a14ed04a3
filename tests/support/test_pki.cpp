// The test PKI, made with the openssl command (openssl req, ca, rehash).
#include "support/test_pki.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace updtest {

namespace {

const char kCaConfig[] = R"([ca]
default_ca = test
[test]
database = db/index.txt
serial = db/serial
new_certs_dir = db
default_md = sha256
policy = any
copy_extensions = none
unique_subject = no
[any]
commonName = supplied
[leaf]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
[other]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.example
)";

const char kKeyOptions[] = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

void TestPki::openssl(const std::string &args) const
{
    const std::string log = dir_.file("openssl.log");
    const std::string command = "cd '" + dir_.path() + "' && /usr/bin/openssl " + args + " >'" + log + "' 2>&1";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("openssl " + args + " failed:\n" + read_or_empty(log));
}

PkiPair TestPki::leaf(const std::string &name, const std::string &extensions, const std::string &dates)
{
    openssl("req " + std::string(kKeyOptions) + " -keyout " + name + ".key -out " + name + ".csr -subj /CN=localhost");
    openssl("ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -extensions " + extensions + " " + dates + " -in " +
            name + ".csr -out " + name + ".pem");
    return {dir_.file(name + ".pem"), dir_.file(name + ".key")};
}

TestPki::TestPki()
{
    write_file(dir_.file("ca.cnf"), kCaConfig);
    write_file(dir_.file("db/index.txt"), "");
    write_file(dir_.file("db/serial"), "1000\n");
    const std::string ca_extensions =
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
    openssl("req -x509 " + std::string(kKeyOptions) + " -keyout ca.key -out ca.pem -days 3650 -subj '/CN=updtest CA'" +
            ca_extensions);
    ca_ = {dir_.file("ca.pem"), dir_.file("ca.key")};

    good_ = leaf("good", "leaf", "-days 365");
    expired_ = leaf("expired", "leaf", "-startdate 20200101000000Z -enddate 20200201000000Z");
    wrong_name_ = leaf("wrong_name", "other", "-days 365");

    openssl("req -x509 " + std::string(kKeyOptions) +
            " -keyout self_signed.key -out self_signed.pem -days 365 -subj /CN=localhost"
            " -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1' -addext basicConstraints=CA:FALSE");
    self_signed_ = {dir_.file("self_signed.pem"), dir_.file("self_signed.key")};

    openssl("req -x509 " + std::string(kKeyOptions) +
            " -keyout other_ca.key -out other_ca.pem -days 3650 -subj '/CN=untrusted CA'" + ca_extensions);
    other_ca_ = {dir_.file("other_ca.pem"), dir_.file("other_ca.key")};

    ca_dir_ = dir_.file("ca_dir");
    write_file(ca_dir_ + "/updtest-ca.pem", read_file(ca_.cert));
    openssl("rehash ca_dir");
}

const TestPki &shared_test_pki()
{
    static const std::unique_ptr<TestPki> made(new TestPki());
    return *made;
}

}  // namespace updtest
