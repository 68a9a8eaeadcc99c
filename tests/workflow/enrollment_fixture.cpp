// SPDX-License-Identifier: Apache-2.0
#include "workflow/enrollment_fixture.h"

#include <arpa/inet.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "support/onvif_schema.h"

#include "workflow/manager.h"

namespace workflowtest {

namespace {

// Test helpers for TLS enrollment. issueChain builds a leaf-plus-CA chain in memory for a camera's
// CSR. OpensslCA keeps a CA on disk that is driven through the openssl command line.
// EnrollmentTest::prepare runs the preparation workflow against the started simulated camera, and
// expectSchemaValidApartFromCSRExtensions checks every captured request against the ONVIF schemas.
// The OpensslCA constructor must run before sign, rootDER or keyPEM, because it writes the config,
// serial and database files and creates ca.pem and ca.key; every later call works in that same
// folder through run. readFile throws on an unreadable file, while fileText returns an empty
// string instead.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const std::string& path, std::string_view data) {
    // Truncates any earlier content; the stream is checked only after the write, so a failure to
    // open or to write both end in the same exception.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool isIPAddress(const std::string& name) {
    // The 16-byte buffer holds either an IPv4 or an IPv6 address; only inet_pton's result matters
    // and the parsed bytes are discarded.
    std::array<unsigned char, 16> buf{};
    return inet_pton(AF_INET, name.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, name.c_str(), buf.data()) == 1;
}

}  // namespace

camsim::Scenario enrollmentScenario() {
    // Only the name is changed from httpsScenario.
    camsim::Scenario s = httpsScenario();
    s.name = "enrollment";
    return s;
}

IssuedChain issueChain(base::ByteView csrDER, const std::vector<std::string>& names, bool withIntermediate) {
    const support::Cert root = support::selfSigned(
        {.subject = "CN=Test Root CA", .notAfter = support::fromNow(std::chrono::days(3650)), .ca = true});
    // Without an intermediate the root signs the leaf directly, and cas holds just the root.
    support::Cert issuer = root;
    std::vector<support::Cert> cas{root};
    if (withIntermediate) {
        issuer = support::issue(
            root, {.subject = "CN=Test Issuing CA", .notAfter = support::fromNow(std::chrono::days(1825)), .ca = true});
        // Inserted at the front so the chain reads leaf, intermediate, root, matching the order
        // IssuedChain promises.
        cas.insert(cas.begin(), issuer);
    }
    // With no names the subject is CN=camera and the leaf carries no subject alternative names at
    // all.
    support::CertSpec spec{.subject = "CN=" + (names.empty() ? std::string("camera") : names.front()),
                           .extKeyUsage = "serverAuth"};
    // Each name goes to exactly one list in its given order, and the first name, already used as
    // the common name, is also listed as a SAN.
    for (const auto& name : names) (isIPAddress(name) ? spec.ipAddresses : spec.dnsNames).push_back(name);
    IssuedChain out;
    out.certs.push_back(support::issueForRequest(issuer, spec, csrDER));
    out.certs.insert(out.certs.end(), cas.begin(), cas.end());
    out.pem = support::pemBundle(out.certs);
    return out;
}

base::Result<workflow::EnrollmentPreparation> EnrollmentTest::prepare(const workflow::EnrollmentRequest& request,
                                                                      safefile::Platform* platform,
                                                                      const base::Context& ctx) {
    // Each poll of the key status advances the manual clock by a second at once, while the camera
    // makes a real RSA key: give the wait enough polls to outlast that under sanitizers.
    workflow::Options options = m_options;
    // A positive configured timeout is kept as given; only zero or negative values are raised to
    // an hour.
    if (options.KeyTimeout <= base::Duration::zero()) options.KeyTimeout = std::chrono::hours(1);
    const auto m = workflow::New(options);
    // Without a platform the manager writes the journal itself; with one, the free function
    // receives the platform plus the request's CommonName and the TLS enrollment kind.
    if (platform == nullptr) return m.BeginEnrollment(ctx, journalPath(), request);
    return workflow::beginCertificateEnrollment(ctx, m, platform, journalPath(), request.CommonName, {},
                                                workflow::kTLSEnrollment, request);
}

OpensslCA::OpensslCA(std::string dir) : m_dir(std::move(dir)) {
    writeFile(m_dir + "/index.txt", "");
    // openssl ca reads this file as hexadecimal, so the first leaf it signs gets serial 0x1000.
    writeFile(m_dir + "/serial", "1000\n");
    // Every {0} becomes the CA folder. copy_extensions = none keeps the request's own extensions
    // out of the leaf, so only the signer section's extensions apply, and commonName = supplied
    // makes openssl reject a request without a CN.
    writeFile(m_dir + "/ca.cnf", fmt::format(R"([ ca ]
default_ca = test_ca
[ test_ca ]
database = {0}/index.txt
new_certs_dir = {0}
serial = {0}/serial
certificate = {0}/ca.pem
private_key = {0}/ca.key
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = none
[ any_name ]
commonName = supplied
[ req ]
distinguished_name = root_name
prompt = no
[ root_name ]
CN = Test Signing Root
[ root ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ signer ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
authorityKeyIdentifier = keyid
)",
                                             m_dir));
    // run changes into the folder first, which lets the command use the bare file names from
    // ca.cnf; -nodes leaves ca.key unencrypted so keyPEM and later signing need no passphrase.
    run("openssl req -x509 -config ca.cnf -extensions root -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-keyout ca.key -out ca.pem -days 3650");
}

std::string OpensslCA::sign(std::string_view csrPEM, int days) const {
    writeFile(m_dir + "/request.pem", csrPEM);
    // Backdating by 3600 seconds keeps the leaf valid on a clock that runs a little behind this
    // one.
    const std::time_t start = std::time(nullptr) - 3600;
    std::tm utc{};
    gmtime_r(&start, &utc);
    std::array<char, 32> startDate{};
    // The format yields 15 characters, for example 20240101120000Z, which fits the 32-byte buffer
    // with its terminator.
    std::strftime(startDate.data(), startDate.size(), "%Y%m%d%H%M%SZ", &utc);
    run(
        fmt::format("openssl ca -batch -config ca.cnf -preserveDN -notext -extensions signer -startdate {} -days {} "
                    "-in request.pem -out leaf.pem",
                    startDate.data(), days));
    // The chain is the new leaf followed by the root, both as PEM text joined without a separator
    // beyond their own trailing newlines.
    return readFile(m_dir + "/leaf.pem") + readFile(m_dir + "/ca.pem");
}

base::Bytes OpensslCA::rootDER() const {
    std::string pem = readFile(m_dir + "/ca.pem");
    // Skips the BEGIN line and stops at the first END marker, so only the first certificate in
    // ca.pem is decoded.
    const auto begin = pem.find('\n') + 1;
    const auto end = pem.find("-----END");
    std::string body;
    for (char c : pem.substr(begin, end - begin))
        if (c != '\n' && c != '\r') body += c;
    auto der = base::base64Decode(body);
    if (!der) throw std::runtime_error("decode CA certificate");
    return *der;
}

std::string OpensslCA::keyPEM() const {
    return readFile(m_dir + "/ca.key");
}

void OpensslCA::run(const std::string& command) const {
    // Output of every command, standard error included, is appended to openssl.log, and the log is
    // replayed into the exception when a command exits non-zero.
    const std::string line = fmt::format("cd '{}' && {} >>openssl.log 2>&1", m_dir, command);
    if (std::system(line.c_str()) != 0)
        throw std::runtime_error("openssl failed: " + command + "\n" + readFile(m_dir + "/openssl.log"));
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // An unopened stream yields no characters, which is how an unreadable file becomes an empty
    // string instead of an error.
    return {std::istreambuf_iterator<char>(in), {}};
}

void expectSchemaValidApartFromCSRExtensions(const camsim::Camera& camera) {
    using ::testing::HasSubstr;
    for (const auto& op : camera.operations()) {
        SCOPED_TRACE(op.operation);
        const auto verdict = support::validateOnvifMessage(op.body);
        // Any non-empty error line must both come from CreatePKCS10CSR and match one of the two
        // known messages; any other error fails the test.
        for (const auto& line : base::split(verdict.errors, "\n")) {
            if (line.empty()) continue;
            EXPECT_EQ(op.operation, "CreatePKCS10CSR");
            EXPECT_THAT(line, testing::AnyOf(HasSubstr("extnValue': This element is not expected. Expected is ( "),
                                             HasSubstr("BasicRequestAttribute': This element is not expected.")));
        }
    }
}

}  // namespace workflowtest
