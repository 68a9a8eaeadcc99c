// SPDX-License-Identifier: Apache-2.0
#include "trust/chain.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_ca.h"

namespace trust {
namespace {

using namespace std::chrono_literals;
using support::Cert;
using support::Key;

// Keeps the given order, leaf first, as VerifyChainConstraints takes it.
std::vector<base::Bytes> ders(const std::vector<Cert>& certs) {
    std::vector<base::Bytes> out;
    for (const auto& c : certs) out.push_back(c.der);
    return out;
}

TEST(ChainConstraints, OnlyTheLastCertificateAnchorsAndTimesStayOut) {
    // One snapshot, so every validity window is placed relative to the same moment.
    const base::Time now = support::now();
    // Ended a week ago: validity is the caller's business, not the verifier's.
    const Cert oldRoot = support::selfSigned(
        {.subject = "CN=Old Root", .notBefore = now - 90 * 24h, .notAfter = now - 7 * 24h, .ca = true});
    const Cert oldLeaf =
        support::issue(oldRoot, {.subject = "CN=old", .notBefore = now - 30 * 24h, .notAfter = now - 7 * 24h});
    const Cert root = support::selfSigned({.subject = "CN=Root", .ca = true});
    // pathLength 0 allows no CA below this one, so the chain through deep must fail.
    const Cert inter = support::issue(root, {.subject = "CN=Issuing", .ca = true, .pathLength = 0});
    const Cert deep = support::issue(inter, {.subject = "CN=Deep", .ca = true});
    const Cert other = support::selfSigned({.subject = "CN=Other Root", .ca = true});
    // A code-signing-only leaf still passes, so no particular extended key usage is demanded.
    const Cert leaf = support::issue(inter, {.subject = "CN=leaf", .extKeyUsage = "codeSigning"});

    struct Case {
        std::string name;
        std::vector<Cert> chain;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"expired chain", {oldLeaf, oldRoot}, ""},
        {"any extended key usage", {leaf, inter, root}, ""},
        {"root not given", {leaf, inter, other}, "unable to get local issuer certificate"},
        {"path length", {support::issue(deep, {.subject = "CN=deep leaf"}), deep, inter, root}, "path length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = VerifyChainConstraints(ders(c.chain));
        if (c.want.empty()) {
            ASSERT_TRUE(got) << got.error().text();
            // Success yields a list of chains; here exactly one is expected, equal to the input.
            ASSERT_EQ(got->size(), 1u);
            EXPECT_EQ(got->front(), ders(c.chain));
        } else {
            ASSERT_FALSE(got);
            // The reason is matched as a substring of the error text.
            EXPECT_NE(got.error().text().find(c.want), std::string::npos) << got.error().text();
        }
    }
}

TEST(ChainConstraints, CertificateFacts) {
    // An RSA root, so the PSS rows can be signed by it.
    const Cert root = support::selfSigned({.subject = "CN=Root", .ca = true}, Key::rsa());
    struct Case {
        std::string name;
        Cert cert;
        bool ca, keyUsage, digitalSignature, strong;
    };
    const std::vector<Case> cases = {
        {"CA", root, true, true, false, true},
        {"leaf", support::issue(root, {}), false, true, true, true},
        {"no key usage", support::issue(root, {.keyUsage = "none"}), false, false, false, true},
        {"other usage only", support::issue(root, {.keyUsage = "keyEncipherment"}), false, true, false, true},
        {"SHA-1", support::issue(root, {.digest = "SHA1"}), false, true, true, false},
        {"RSA-PSS SHA-256", support::issue(root, {.rsaPss = true}), false, true, true, true},
        {"RSA-PSS SHA-1", support::issue(root, {.digest = "SHA1", .rsaPss = true}), false, true, true, false},
        {"Ed25519", support::selfSigned({}, Key::ed25519()), false, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::Bytes input = c.cert.der;
        // A line feed after the DER. Length must still equal the DER size, so ExamineCertificate
        // measures the first certificate and leaves the trailing byte aside.
        input.push_back(0x0A);
        auto got = ExamineCertificate(input);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->Length, c.cert.der.size());
        EXPECT_EQ(got->Description.DER, c.cert.der);
        EXPECT_EQ(got->CA, c.ca);
        EXPECT_EQ(got->HasKeyUsage, c.keyUsage);
        EXPECT_EQ(got->DigitalSignature, c.digitalSignature);
        // SHA-1 counts as weak whether padded with PKCS#1 or PSS.
        EXPECT_EQ(got->StrongSignature, c.strong);
    }
}

}  // namespace
}  // namespace trust
