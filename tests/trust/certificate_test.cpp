// SPDX-License-Identifier: Apache-2.0
#include "trust/certificate.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/text.h"
#include "support/test_ca.h"

namespace trust {
namespace {

using support::CertSpec;
using support::Key;

// Presents a string's characters as bytes for the parsers under test.
base::ByteView view(const std::string& s) {
    return base::asBytes(s);
}

TEST(Describe, ReadsEveryFieldOfAnIssuedLeaf) {
    // A CA and a leaf with every field set to a recognisable value.
    const auto ca = support::selfSigned({.subject = "CN=Test CA,O=Example", .ca = true});
    const auto notBefore = base::Time::fromCivil(2024, 3, 1, 12, 0, 0);
    // A year past 2049 is encoded as GeneralizedTime while 2024 is UTCTime, so both time encodings
    // are read back here.
    const auto notAfter = base::Time::fromCivil(2051, 6, 30, 23, 59, 59);  // GeneralizedTime range
    // The thirty-digit serial needs more than 64 bits, so Describe must print it from a big
    // integer.
    const auto leaf = support::issue(ca, {.subject = "CN=cam1,OU=Cameras,O=Example",
                                          .dnsNames = {"cam1.example", "*.cams.example"},
                                          .ipAddresses = {"192.0.2.10", "2001:db8::1", "::ffff:198.51.100.7"},
                                          .notBefore = notBefore,
                                          .notAfter = notAfter,
                                          .serial = "123456789012345678901234567890"});

    const auto got = Describe(leaf.der);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->DER, leaf.der);
    // The subject reads back in the order it was written, even though setName inserted the parts
    // in reverse.
    EXPECT_EQ(got->Subject, "CN=cam1,OU=Cameras,O=Example");
    EXPECT_EQ(got->Issuer, "CN=Test CA,O=Example");
    EXPECT_EQ(got->CommonName, "cam1");
    // DNSNames is optional; it is set here because the SAN carries DNS entries.
    ASSERT_TRUE(got->DNSNames);
    EXPECT_EQ(*got->DNSNames, (std::vector<std::string>{"cam1.example", "*.cams.example"}));
    // The IPv4-mapped IPv6 address is expected back in dotted IPv4 form, while the plain IPv6
    // address keeps its compressed form.
    EXPECT_EQ(got->IPAddresses, (std::vector<std::string>{"192.0.2.10", "2001:db8::1", "198.51.100.7"}));
    EXPECT_EQ(got->Serial, "123456789012345678901234567890");
    EXPECT_EQ(got->NotBefore, notBefore);
    EXPECT_EQ(got->NotAfter, notAfter);
    EXPECT_EQ(got->Fingerprint, Fingerprint(leaf.der));
    EXPECT_FALSE(got->SelfSigned);
    // support::issue defaults to Key::ec(), a P-256 key, hence ECDSA, 256 bits and the P-256
    // curve.
    EXPECT_EQ(got->PublicKeyAlgorithm, "ECDSA");
    EXPECT_EQ(got->PublicKeyBits, 256);
    EXPECT_EQ(got->PublicKeyCurve, "P-256");
    EXPECT_EQ(got->SignatureAlgorithm, "ECDSA-SHA256");
}

TEST(Describe, NamesKeysAndSignatureAlgorithms) {
    struct Case {
        const char* name;
        Key key;
        const char* digest;
        bool pss;
        const char* alg;
        int bits;
        const char* curve;
        const char* sig;
    };
    // One 2048-bit key serves several rows, since Key copies share the same key and generating RSA
    // keys is slow.
    const auto rsa2048 = Key::rsa(2048);
    // The Ed25519 row passes "SHA256", which the signer ignores. It expects 0 bits and no curve,
    // so Describe reports neither for that key type.
    const Case cases[] = {
        // A modulus one bit short of 2048 still fills 256 bytes.
        {"rsa 2047 bits", Key::rsa(2047), "SHA256", false, "RSA", 2048, "", "SHA256-RSA"},
        {"rsa sha384", rsa2048, "SHA384", false, "RSA", 2048, "", "SHA384-RSA"},
        {"rsa sha512", rsa2048, "SHA512", false, "RSA", 2048, "", "SHA512-RSA"},
        // Legacy signatures still describe, and still count as self-signed.
        {"rsa sha1", rsa2048, "SHA1", false, "RSA", 2048, "", "SHA1-RSA"},
        {"rsa md5", rsa2048, "MD5", false, "RSA", 2048, "", "MD5-RSA"},
        {"rsa-pss sha256", rsa2048, "SHA256", true, "RSA", 2048, "", "SHA256-RSAPSS"},
        {"rsa-pss sha512", rsa2048, "SHA512", true, "RSA", 2048, "", "SHA512-RSAPSS"},
        {"ec p-384", Key::ec("P-384"), "SHA384", false, "ECDSA", 384, "P-384", "ECDSA-SHA384"},
        {"ec p-521", Key::ec("P-521"), "SHA512", false, "ECDSA", 521, "P-521", "ECDSA-SHA512"},
        {"ec sha1", Key::ec("P-256"), "SHA1", false, "ECDSA", 256, "P-256", "ECDSA-SHA1"},
        {"ed25519", Key::ed25519(), "SHA256", false, "Ed25519", 0, "", "Ed25519"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Self-signed, so the signature check of SelfSigned runs for every algorithm.
        const auto cert = support::selfSigned({.subject = "CN=key", .digest = c.digest, .rsaPss = c.pss}, c.key);
        const auto got = Describe(cert.der);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->PublicKeyAlgorithm, c.alg);
        EXPECT_EQ(got->PublicKeyBits, c.bits);
        EXPECT_EQ(got->PublicKeyCurve, c.curve);
        EXPECT_EQ(got->SignatureAlgorithm, c.sig);
        EXPECT_TRUE(got->SelfSigned);
    }
}

TEST(Describe, SelfSignedNeedsEqualNamesAndItsOwnSignature) {
    // A CA whose name equals the leaf's: the names match but another key signed the leaf.
    const auto twin = support::selfSigned({.subject = "CN=cam1", .ca = true});
    // The subject "CN=cam1" equals the issuer name taken from the twin CA, but the twin's key
    // signed the certificate.
    const auto sameNameOtherKey = support::issue(twin, {.subject = "CN=cam1"});
    const auto issued = support::issue(twin, {.subject = "CN=cam2"});

    const auto a = Describe(sameNameOtherKey.der);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->Subject, a->Issuer);
    EXPECT_FALSE(a->SelfSigned);

    const auto b = Describe(issued.der);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_FALSE(b->SelfSigned);

    // Equal names and a signature by its own key: the only case here that counts as self-signed.
    const auto c = Describe(twin.der);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_TRUE(c->SelfSigned);
}

TEST(Describe, AlternativeNameListsWhenSomeAreMissing) {
    // Certificates without SANs, with IP SANs only and with DNS SANs only.
    const auto none = support::selfSigned({.subject = "CN=plain"});
    const auto ipOnly = support::selfSigned({.subject = "CN=ip", .ipAddresses = {"10.0.0.1"}});
    const auto dnsOnly = support::selfSigned({.subject = "CN=dns", .dnsNames = {"cam.example"}});

    const auto a = Describe(none.der);
    ASSERT_TRUE(a) << a.error().text();
    // Without any SAN, DNSNames is absent, while IPAddresses is simply an empty vector.
    EXPECT_FALSE(a->DNSNames);
    EXPECT_TRUE(a->IPAddresses.empty());

    const auto b = Describe(ipOnly.der);
    ASSERT_TRUE(b) << b.error().text();
    // A SAN holding only IP addresses still leaves DNSNames absent rather than present and empty.
    EXPECT_FALSE(b->DNSNames);
    EXPECT_EQ(b->IPAddresses, std::vector<std::string>{"10.0.0.1"});

    const auto c = Describe(dnsOnly.der);
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(c->DNSNames);
    EXPECT_EQ(*c->DNSNames, std::vector<std::string>{"cam.example"});
    EXPECT_TRUE(c->IPAddresses.empty());
}

TEST(Describe, NamesStayReadableAndEscaped) {
    // Non-ASCII and RFC 2253 special characters in the subject.
    const auto cert = support::selfSigned({.subject = "CN=Kamera Süd+1,O=A;B"});
    const auto got = Describe(cert.der);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Subject, "CN=Kamera Süd\\+1,O=A\\;B");
    // CommonName is the raw value, without the escaping applied to Subject.
    EXPECT_EQ(got->CommonName, "Kamera Süd+1");
}

TEST(Describe, RefusesWhatIsNotExactlyOneCertificate) {
    // A valid certificate to truncate and extend.
    const auto cert = support::selfSigned({});
    auto trailing = cert.der;
    // One byte after a complete certificate.
    trailing.push_back(0);
    // Empty input, text, a certificate with a trailing byte and one cut short by a byte all fail
    // alike, so Describe accepts only input that is exactly one certificate.
    for (const auto& input : {base::Bytes{}, base::toBytes("not a certificate"), trailing,
                              base::Bytes(cert.der.begin(), cert.der.end() - 1)}) {
        const auto got = Describe(input);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().text().starts_with("parse X.509 certificate: ")) << got.error().text();
    }
}

TEST(Fingerprint, UpperCaseHexPairsJoinedByColons) {
    // Fixed expected value for empty input.
    EXPECT_EQ(Fingerprint({}),
              "E3:B0:C4:42:98:FC:1C:14:9A:FB:F4:C8:99:6F:B9:24:27:AE:41:E4:64:9B:93:4C:A4:95:99:1B:78:52:B8:55");
    // Any real certificate: the format does not depend on the input.
    const auto der = support::selfSigned({}).der;
    const auto fp = Fingerprint(der);
    // 32 digest bytes give 64 hex digits plus 31 colons, 95 characters.
    EXPECT_EQ(fp.size(), 95u);
    // Splitting on colons gives one two-digit part per digest byte.
    EXPECT_EQ(base::split(fp, ":").size(), 32u);
    // Upper-casing changes nothing, so no lower-case hex digit appears.
    EXPECT_EQ(base::toUpperASCII(fp), fp);
}

TEST(EncodePEM, WritesTheStandardBlockAndReadsBack) {
    // An RSA certificate is long enough to need several Base64 lines and a short last one.
    const auto cert = support::selfSigned({.subject = "CN=pem"}, Key::rsa(2048));
    const auto pem = EncodePEM(cert.der);
    // OpenSSL's own writer produces the standard layout: 64-character lines and a final line feed.
    EXPECT_EQ(pem, cert.pem());
    // The PEM text parses back to exactly the original DER.
    const auto back = ParseCertificates(view(pem));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, std::vector<base::Bytes>{cert.der});
}

TEST(ParseCertificates, BundlesSingleDERAndRefusals) {
    // Two certificates to tell apart in a bundle.
    const auto a = support::selfSigned({.subject = "CN=a"});
    const auto b = support::selfSigned({.subject = "CN=b"});
    // a comes before b, so the expected order shows the bundle keeps input order.
    const std::string bundle = a.pem() + b.pem();
    // The DER as a string, so cases can append to it like text.
    const std::string der = base::toString(a.der);
    // Builds a well-formed PEM block of any type around a short body that is not a certificate.
    const auto block = [](const char* type, const char* body) {
        return std::string("-----BEGIN ") + type + "-----\n" + body + "\n-----END " + type + "-----\n";
    };

    struct Case {
        const char* name;
        std::string input;
        std::vector<base::Bytes> want;
        const char* errPrefix;
    };
    // Text before the first block and white space after the last are allowed, and non-certificate
    // blocks are skipped. A private key anywhere, leftover text or an unterminated block refuses
    // the whole input. With no certificate block at all, the input falls back to DER, which must
    // be exact.
    const Case cases[] = {
        {"bundle in order after a preamble", "Issued chain\n" + bundle, {a.der, b.der}, nullptr},
        {"trailing white space", bundle + "\n \t\r\n", {a.der, b.der}, nullptr},
        {"other block types skipped", block("X509 CRL", "AAAA") + b.pem(), {b.der}, nullptr},
        {"single DER", der, {a.der}, nullptr},
        {"private key after a certificate",
         a.pem() + block("RSA PRIVATE KEY", "AAAA"),
         {},
         "certificate input contains a private key"},
        {"PKCS#8 key first", Key::ec().pem() + a.pem(), {}, "certificate input contains a private key"},
        {"trailing text", bundle + "more text\n", {}, "certificate bundle contains trailing non-PEM data"},
        {"trailing broken block",
         bundle + "-----BEGIN CERTIFICATE-----\n",
         {},
         "certificate bundle contains trailing non-PEM data"},
        {"certificate block that is not a certificate", block("CERTIFICATE", "AAAA"), {}, "parse PEM certificate: "},
        {"request only",
         block("CERTIFICATE REQUEST", "AAAA"),
         {},
         "input is neither a PEM bundle nor a DER certificate: "},
        {"empty", "", {}, "input is neither a PEM bundle nor a DER certificate: "},
        {"DER with a trailing byte", der + "x", {}, "input is neither a PEM bundle nor a DER certificate: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = ParseCertificates(view(c.input));
        // A null errPrefix marks a case expected to succeed.
        if (c.errPrefix) {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().text().starts_with(c.errPrefix)) << got.error().text();
        } else {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, c.want);
        }
    }
}

}  // namespace
}  // namespace trust
