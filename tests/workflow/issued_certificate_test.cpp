// SPDX-License-Identifier: Apache-2.0
#include "workflow/issued_certificate.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_ca.h"
#include "trust/certificate.h"
#include "workflow/journal.h"

namespace workflow {
namespace {

using namespace std::chrono_literals;
using support::Cert;
using support::CertSpec;
using support::Key;

const std::vector<std::string> kSANs = {"cam1.example", "192.0.2.10"};

// A CA hierarchy and one camera request, with the odd issuers the table needs.
struct Fixture {
    base::Time now = support::now();
    Key cameraKey = Key::ec();
    base::Bytes csr = support::makeRequest(cameraKey);
    std::map<std::string, Cert> issuers;

    Fixture() {
        const auto root = support::selfSigned({.subject = "CN=Root", .ca = true}, Key::rsa());
        issuers["root"] = root;
        issuers["inter"] = support::issue(root, {.subject = "CN=Issuing", .ca = true});
        issuers["expired-inter"] = support::issue(
            root, {.subject = "CN=Issuing", .notBefore = now - 60 * 24h, .notAfter = now - 24h, .ca = true});
        issuers["not-ca"] = support::issue(root, {.subject = "CN=Issuing"});
        issuers["no-certsign"] =
            support::issue(root, {.subject = "CN=Issuing", .ca = true, .keyUsage = "critical,cRLSign"});
        issuers["sha1-inter"] = support::issue(root, {.subject = "CN=Issuing", .ca = true, .digest = "SHA1"});
    }

    Journal journal(std::vector<std::string> sans = kSANs) const {
        Journal j;
        j.Version = kJournalVersionTLS;
        j.Purpose = std::string(kJournalPurposeTLS);
        j.KeyAlgorithm = "ecc-p256";
        j.KeyMode = std::string(kRenewalKeyNew);
        j.CommonName = "cam1";
        j.SANs = std::move(sans);
        j.CSRDER = csr;
        j.Stage = std::string(kStageCSRCreated);
        return j;
    }
};

CertSpec leafSpec() {
    return {
        .subject = "CN=cam1", .dnsNames = {"cam1.example"}, .ipAddresses = {"192.0.2.10"}, .extKeyUsage = "serverAuth"};
}

TEST(IssuedCertificate, BundleChecksInOrder) {
    const Fixture f;
    struct Case {
        std::string name;
        CertSpec leaf = leafSpec();
        std::string issuer = "inter";
        std::vector<std::string> order = {"leaf", "inter", "root"};  // "leaf", "other-key" or an issuer
        std::vector<std::string> sans = kSANs;
        bool corruptCSR = false;
        std::string want = "";  // empty: accepted; otherwise the error's beginning
    };
    auto spec = [](auto edit) {
        CertSpec s = leafSpec();
        edit(s);
        return s;
    };
    const std::vector<Case> cases = {
        {.name = "leaf, intermediate, root"},
        {.name = "leaf alone", .order = {"leaf"}},
        {.name = "no extended key usage", .leaf = spec([](CertSpec& s) { s.extKeyUsage = ""; })},
        {.name = "expired intermediate", .issuer = "expired-inter", .order = {"leaf", "expired-inter", "root"}},
        {.name = "validity ends now", .leaf = spec([&](CertSpec& s) { s.notAfter = f.now; })},
        {.name = "wildcard for one label", .leaf = spec([](CertSpec& s) { s.dnsNames = {"*.example"}; })},
        {.name = "wildcard for two labels",
         .leaf = spec([](CertSpec& s) { s.dnsNames = {"*.example"}; }),
         .sans = {"cam1.lab.example"},
         .want = "issued certificate is missing requested identity \"cam1.lab.example\""},
        {.name = "requested with a trailing dot", .sans = {"CAM1.example.", "192.0.2.10"}},
        {.name = "IPv4-mapped IPv6 entry", .leaf = spec([](CertSpec& s) { s.ipAddresses = {"::ffff:192.0.2.10"}; })},
        {.name = "CA first",
         .order = {"root", "inter", "leaf"},
         .want = "issued certificate does not contain the camera key from the CSR"},
        {.name = "another key",
         .order = {"other-key", "inter", "root"},
         .want = "issued certificate does not contain the camera key from the CSR"},
        {.name = "one requested name missing",
         .sans = {"cam1.example", "192.0.2.10", "cam1.lab.example"},
         .want = "issued certificate is missing requested identity \"cam1.lab.example\""},
        {.name = "names only in the common name",
         .leaf = spec([](CertSpec& s) {
             s.subject = "CN=cam1.example";
             s.dnsNames = {};
             s.ipAddresses = {};
         }),
         .want = "issued certificate is missing requested identity \"cam1.example\""},
        {.name = "client authentication only",
         .leaf = spec([](CertSpec& s) { s.extKeyUsage = "clientAuth"; }),
         .want = "issued certificate is not valid for TLS server authentication"},
        {.name = "expired leaf",
         .leaf = spec([&](CertSpec& s) {
             s.notBefore = f.now - 48h;
             s.notAfter = f.now - 1s;
         }),
         .want = "issued certificate is not currently valid"},
        {.name = "leaf valid from one minute on",
         .leaf = spec([&](CertSpec& s) { s.notBefore = f.now + 60s; }),
         .want = "issued certificate is not currently valid"},
        {.name = "intermediate left out",
         .order = {"leaf", "root"},
         .want = "certificate bundle is not leaf-first at item 1: signature does not verify"},
        {.name = "issuer without CA flag",
         .issuer = "not-ca",
         .order = {"leaf", "not-ca", "root"},
         .want = "certificate bundle is not leaf-first at item 1: issuer is not a certificate authority"},
        {.name = "issuer without certSign",
         .issuer = "no-certsign",
         .order = {"leaf", "no-certsign", "root"},
         .want = "certificate bundle is not leaf-first at item 1: issuer key usage does not allow"},
        {.name = "SHA-1 signature",
         .issuer = "sha1-inter",
         .order = {"leaf", "sha1-inter", "root"},
         .want = "certificate bundle is not leaf-first at item 2: signature algorithm"},
        {.name = "SHA-1 leaf signature",
         .leaf = spec([](CertSpec& s) { s.digest = "SHA1"; }),
         .want = "certificate bundle is not leaf-first at item 1: signature algorithm"},
        // The stored request is read before the bundle, whose CA-first order would fail later.
        {.name = "corrupted journal CSR",
         .order = {"root", "inter", "leaf"},
         .corruptCSR = true,
         .want = "journal contains an invalid CSR: "},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Cert leaf = support::issueForRequest(f.issuers.at(c.issuer), c.leaf, f.csr);
        std::vector<Cert> chain;
        for (const auto& item : c.order) {
            if (item == "leaf")
                chain.push_back(leaf);
            else if (item == "other-key")
                chain.push_back(support::issue(f.issuers.at(c.issuer), c.leaf, Key::ec()));
            else
                chain.push_back(f.issuers.at(item));
        }
        Journal j = f.journal(c.sans);
        if (c.corruptCSR) j.CSRDER.resize(j.CSRDER.size() / 2);

        auto got = validateCertificateEnrollmentBundle(j, base::asBytes(support::pemBundle(chain)), f.now, true,
                                                       kJournalPurposeTLS);
        if (c.want.empty()) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(got->Chain.size(), chain.size());
            EXPECT_EQ(got->Chain.front(), leaf.der);
            EXPECT_EQ(got->Leaf.Fingerprint, trust::Fingerprint(leaf.der));
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().text().starts_with(c.want)) << got.error().text();
        }
    }
}

TEST(IssuedCertificate, JournalAndBundleErrors) {
    const Fixture f;
    const Cert leaf = support::issueForRequest(f.issuers.at("inter"), leafSpec(), f.csr);
    const std::string good = support::pemBundle({leaf, f.issuers.at("inter")});
    struct Case {
        std::string name;
        Journal journal;
        std::string bundle;
        std::string_view purpose = kJournalPurposeTLS;
        std::string want;
    };
    Journal otherAlgorithm = f.journal();
    otherAlgorithm.KeyAlgorithm = "rsa-2048";
    Journal unknownAlgorithm = f.journal();
    unknownAlgorithm.KeyAlgorithm = "ecc-p521";
    Journal noCSR = f.journal();
    noCSR.CSRDER.clear();
    const std::vector<Case> cases = {
        {.name = "other algorithm",
         .journal = otherAlgorithm,
         .bundle = good,
         .want = "journal CSR does not match its recorded key algorithm: "},
        {.name = "unknown algorithm",
         .journal = unknownAlgorithm,
         .bundle = good,
         .want = "version 3 journal has invalid key algorithm \"ecc-p521\""},
        {.name = "no CSR", .journal = noCSR, .bundle = good, .want = "journal contains an invalid CSR: "},
        {.name = "media signing purpose takes the stricter request rules",
         .journal = f.journal(),
         .bundle = good,
         .purpose = kJournalPurposeMediaSigning,
         .want = "journal contains an unsuitable Media Signing CSR: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = validateCertificateEnrollmentBundle(c.journal, base::asBytes(c.bundle), f.now, false, c.purpose);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().text().starts_with(c.want)) << got.error().text();
    }

    // Bundle parse errors come back as the parser words them.
    for (const std::string& bundle :
         {std::string(), std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")}) {
        auto want = trust::ParseCertificates(base::asBytes(bundle));
        ASSERT_FALSE(want);
        auto got =
            validateCertificateEnrollmentBundle(f.journal(), base::asBytes(bundle), f.now, false, kJournalPurposeTLS);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), want.error().text());
    }

    auto empty = validateIssuedCertificate(f.journal(), {}, f.now);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "certificate bundle is empty");
    // A DER chain that bypassed the bundle parser.
    auto garbage = validateIssuedCertificate(f.journal(), {base::Bytes{0x30, 0x03, 0x02, 0x01, 0x01}}, f.now);
    ASSERT_FALSE(garbage);
    EXPECT_TRUE(garbage.error().text().starts_with("parse issued leaf certificate: ")) << garbage.error().text();
}

// The path an operator takes: the request as a file, signed by the openssl command acting as the CA.
TEST(IssuedCertificate, OpensslCommandAsTheCA) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "issued-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::filesystem::path dir = tmpl;
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};
    std::ofstream(dir / "ca.cnf") << "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = Root\n"
                                     "[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = keyCertSign,cRLSign\n";
    const auto run = [&](const std::string& args) {
        const std::string cmd = "cd '" + dir.string() + "' && openssl " + args + " >/dev/null 2>&1";
        return std::system(cmd.c_str());
    };
    ASSERT_EQ(run("req -config ca.cnf -x509 -extensions ca -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem "
                  "-days 2"),
              0);
    ASSERT_EQ(run("req -config ca.cnf -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout cam.key "
                  "-subj /CN=cam1 -addext subjectAltName=DNS:cam1.example,IP:192.0.2.10 -outform DER -out cam.der"),
              0);
    ASSERT_EQ(run("x509 -req -inform DER -in cam.der -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 "
                  "-copy_extensions copy -out leaf.pem"),
              0);
    const auto slurp = [&](const char* name) {
        std::ifstream in(dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string csr = slurp("cam.der");

    Fixture f;
    f.csr.assign(csr.begin(), csr.end());
    const std::string bundle = slurp("leaf.pem") + slurp("ca.pem");
    auto got = validateCertificateEnrollmentBundle(f.journal(), base::asBytes(bundle), f.now, true, kJournalPurposeTLS);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Chain.size(), 2u);
    EXPECT_EQ(got->Leaf.CommonName, "cam1");

    auto extra = validateCertificateEnrollmentBundle(f.journal({"cam1.example", "192.0.2.10", "cam1.local"}),
                                                     base::asBytes(bundle), f.now, true, kJournalPurposeTLS);
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().text(), "issued certificate is missing requested identity \"cam1.local\"");
}

}  // namespace
}  // namespace workflow
