// SPDX-License-Identifier: Apache-2.0
#include "trust/issuance.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_ca.h"
#include "trust/certificate.h"

namespace trust {
namespace {

using support::CertSpec;
using support::Key;

// NamesIdentity looks only at the DNS and IP subject alternative names; the common name never
// matches, as the "cn-only.example" case shows.
TEST(Issuance, NamesIdentityBySubjectAlternativeNamesOnly) {
    Certificate leaf;
    leaf.CommonName = "cn-only.example";
    // The entries cover mixed case with a trailing dot, a wildcard over a two-label base, a
    // wildcard over a one-label base, and a bare "*".
    leaf.DNSNames = std::vector<std::string>{"Cam1.Example.", "*.lab.example", "*.local", "*"};
    // The middle entry is an IPv4-mapped IPv6 address, so an IPv4 host must still match it.
    leaf.IPAddresses = {"192.0.2.10", "::ffff:198.51.100.7", "2001:db8::1"};
    struct Case {
        const char* name;
        bool want;
    };
    // "cam1.example.." fails because only one trailing dot is ignored; ".lab.example" fails
    // because an empty label cannot fill the wildcard; "2001:DB8:0::1" matches because addresses
    // are compared as parsed values, not as text.
    const Case cases[] = {
        {"cam1.example", true},  // case and the entry's trailing dot ignored
        {"CAM1.EXAMPLE.", true},
        {"cam1.example..", false},
        {"a.lab.example", true},
        {"a.b.lab.example", false},  // a wildcard stands for exactly one label
        {"lab.example", false},
        {".lab.example", false},
        {"cam.local", true},
        {"other", false},  // a bare "*" is no wildcard label
        {"cn-only.example", false},
        {"192.0.2.10", true},
        {"::ffff:192.0.2.10", true},  // IPv4-mapped form of an IPv4 entry
        {"198.51.100.7", true},       // IPv4 against a mapped entry
        {"2001:DB8:0::1", true},
        {"192.0.2.11", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NamesIdentity(leaf, c.name), c.want);
    }

    // DNS entries are compared only with host names, never with addresses, even when the text is
    // identical.
    Certificate byText;  // an address written as a DNS entry is not an IP entry
    byText.DNSNames = std::vector<std::string>{"192.0.2.10"};
    EXPECT_FALSE(NamesIdentity(byText, "192.0.2.10"));
    // A certificate with no subject alternative names matches nothing.
    EXPECT_FALSE(NamesIdentity(Certificate{}, "cam1.example"));
}

// Each case issues a leaf under a CA with the given extended key usage list and checks the boolean
// answer; the empty string means the extension is left out.
TEST(Issuance, AllowsServerAuthentication) {
    const auto ca = support::selfSigned({.subject = "CN=Root", .ca = true});
    struct Case {
        const char* extKeyUsage;
        bool want;
    };
    // The answer is false only when the extension lists known usages and none of them is
    // serverAuth or anyExtendedKeyUsage; an extension holding only an unrecognized OID still
    // allows server use.
    const Case cases[] = {
        {"", true},  // no extension
        {"serverAuth", true},
        {"clientAuth,serverAuth", true},
        {"anyExtendedKeyUsage", true},
        {"clientAuth", false},
        {"clientAuth,codeSigning", false},
        {"1.3.6.1.4.1.99999.1", true},  // only a usage OpenSSL does not know
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extKeyUsage);
        const auto leaf = support::issue(ca, {.subject = "CN=cam", .extKeyUsage = c.extKeyUsage});
        auto got = AllowsServerAuthentication(leaf.der);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, c.want);
    }
    // Unparsable input gives an error result, not a false answer.
    EXPECT_FALSE(AllowsServerAuthentication(base::asBytes("junk")));
}

// CertificatePublicKeyDER returns the subject key's SubjectPublicKeyInfo encoding, byte for byte
// what the key itself exports.
TEST(Issuance, CertificatePublicKeyIsTheSubjectKey) {
    const auto key = Key::ec();
    const auto cert = support::selfSigned({}, key);
    auto spki = CertificatePublicKeyDER(cert.der);
    ASSERT_TRUE(spki) << spki.error().text();
    EXPECT_EQ(*spki, key.publicDer());
    // RequestPublicKeyDER accepts only PKCS#10 requests, so certificate bytes give an error.
    EXPECT_FALSE(RequestPublicKeyDER(cert.der));  // a certificate is no request
}

// CheckSignedBy succeeds with an empty string when the issuer is accepted and with a reason string
// when it is rejected; only unparsable input gives an error result.
TEST(Issuance, CheckSignedByAppliesTheIssuerRules) {
    const auto root = support::selfSigned({.subject = "CN=Root", .ca = true}, Key::rsa());
    const auto expiredCA = support::issue(root, {.subject = "CN=Old CA",
                                                 .notBefore = support::fromNow(-std::chrono::days(60)),
                                                 .notAfter = support::fromNow(-std::chrono::days(1)),
                                                 .ca = true});
    const auto notCA = support::issue(root, {.subject = "CN=Not a CA"});
    const auto noCertSign =
        support::issue(root, {.subject = "CN=CRL only", .ca = true, .keyUsage = "critical,cRLSign"});
    // Same subject name as the root but a different key, so names chain while the signature cannot
    // verify.
    const auto stranger = support::selfSigned({.subject = "CN=Root", .ca = true});

    struct Case {
        const char* name;
        base::Bytes subject;
        base::Bytes issuer;
        std::string want;  // empty: accepted; otherwise a part of the reason
    };
    // The issuer's own validity dates are not checked, but it needs the CA flag and the certSign
    // key usage; SHA-1 and MD5 signatures are rejected as insecure, RSA-PSS is accepted;
    // "reversed" passes the root as subject and a leaf without the CA flag as issuer.
    const std::vector<Case> cases = {
        {"issued by the root", support::issue(root, {}).der, root.der, ""},
        {"RSA-PSS", support::issue(root, {.rsaPss = true}).der, root.der, ""},
        {"issuer's validity ignored", support::issue(expiredCA, {}).der, expiredCA.der, ""},
        {"issuer without CA flag", support::issue(notCA, {}).der, notCA.der, "not a certificate authority"},
        {"issuer without certSign", support::issue(noCertSign, {}).der, noCertSign.der, "certificate signing"},
        {"SHA-1", support::issue(root, {.digest = "SHA1"}).der, root.der, "insecure"},
        {"MD5", support::issue(root, {.digest = "MD5"}).der, root.der, "insecure"},
        {"same name, other key", support::issue(root, {}).der, stranger.der, "signature does not verify"},
        {"reversed", root.der, support::issue(root, {}).der, "not a certificate authority"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = CheckSignedBy(c.subject, c.issuer);
        ASSERT_TRUE(got) << got.error().text();
        // A non-empty want is matched as a substring of the reason, not as the whole text.
        if (c.want.empty())
            EXPECT_EQ(*got, "");
        else
            EXPECT_NE(got->find(c.want), std::string::npos) << *got;
    }

    // An unparsable issuer is an error result whose text names the parse step.
    auto bad = CheckSignedBy(root.der, base::asBytes("junk"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("parse X.509 certificate: ")) << bad.error().text();
}

}  // namespace
}  // namespace trust
