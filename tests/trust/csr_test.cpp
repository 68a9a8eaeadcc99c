// SPDX-License-Identifier: Apache-2.0
#include "trust/csr.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/test_ca.h"
#include "trust/certificate.h"

namespace trust {
namespace {

using support::Key;

// One RSA key of each odd length is enough; generating them is the slow part.
const Key& rsa2047() {
    // Built on the first call and reused afterwards, so the costly RSA generation runs once per
    // process; 2047 bits gives a modulus whose bit length is not a multiple of 8.
    static const Key k = Key::rsa(2047);
    return k;
}
const Key& rsa2048() {
    static const Key k = Key::rsa(2048);
    return k;
}

// Each case builds a request for "cam1" with the given key and digest, parses it, compares the key
// description and signature algorithm name with the expected strings, and then checks that the
// parsed request's own signature verifies.
TEST(ParseCSR, DescribesKeyAndSignature) {
    struct Case {
        const char* name;
        Key key;
        const EVP_MD* digest;
        PublicKeyInfo want;
        const char* signature;
    };
    const Case cases[] = {
        // The byte-rounded PublicKeyBits would call this 2048.
        {"rsa 2047", rsa2047(), EVP_sha256(), {"RSA", 2047, ""}, "SHA256-RSA"},
        {"rsa 2048", rsa2048(), EVP_sha256(), {"RSA", 2048, ""}, "SHA256-RSA"},
        {"rsa sha1", rsa2048(), EVP_sha1(), {"RSA", 2048, ""}, "SHA1-RSA"},
        {"p-256", Key::ec("P-256"), EVP_sha256(), {"ECDSA", 256, "P-256"}, "ECDSA-SHA256"},
        {"p-256 sha384", Key::ec("P-256"), EVP_sha384(), {"ECDSA", 256, "P-256"}, "ECDSA-SHA384"},
        {"p-384", Key::ec("P-384"), EVP_sha384(), {"ECDSA", 384, "P-384"}, "ECDSA-SHA384"},
        {"p-521", Key::ec("P-521"), EVP_sha512(), {"ECDSA", 521, "P-521"}, "ECDSA-SHA512"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto der = support::makeRequest(c.key, c.digest, "cam1");
        const auto got = ParseCSR(der);
        ASSERT_TRUE(got) << got.error().text();
        // The parsed request keeps the exact input bytes, not a re-encoding.
        EXPECT_EQ(got->DER, der);
        // The subject is rendered as "CN=" followed by the name passed to makeRequest.
        EXPECT_EQ(got->Subject, "CN=cam1");
        EXPECT_EQ(got->PublicKey.Algorithm, c.want.Algorithm);
        EXPECT_EQ(got->PublicKey.Bits, c.want.Bits);
        EXPECT_EQ(got->PublicKey.Curve, c.want.Curve);
        EXPECT_EQ(got->SignatureAlgorithm, c.signature);
        const auto verified = got->verifySignature();
        EXPECT_TRUE(verified) << verified.error().text();
    }
}

// Parsing checks structure only, so a flipped signature bit goes unnoticed until verifySignature
// is called, which must then fail with a non-empty reason.
TEST(ParseCSR, BrokenSignatureParsesButDoesNotVerify) {
    auto der = support::makeRequest(rsa2048(), EVP_sha256(), "cam1");
    der.back() ^= 0x01;  // the last byte lies inside the signature
    const auto got = ParseCSR(der);
    ASSERT_TRUE(got) << got.error().text();
    const auto verified = got->verifySignature();
    ASSERT_FALSE(verified);
    EXPECT_FALSE(verified.error().text().empty());
}

TEST(ParseCSR, RefusesWhatIsNotOneRequest) {
    auto trailing = support::makeRequest(Key::ec(), EVP_sha256(), "cam1");
    // One byte after a complete request must make parsing fail, so the whole input has to be
    // exactly one request.
    trailing.push_back(0);
    const auto cert = support::selfSigned({});
    // Empty input, a short malformed byte sequence, a request with a trailing byte and a
    // certificate must all fail with the same error prefix.
    for (const auto& input : {base::Bytes{}, base::Bytes{0x30, 0x03, 0x02, 0x01}, trailing, cert.der}) {
        const auto got = ParseCSR(input);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().text().starts_with("parse PKCS#10 request: ")) << got.error().text();
    }
}

// For a 2047-bit key, PublicKeyBits rounds up to whole bytes (2048), while PublicKeyExactBits
// keeps 2047.
TEST(Describe, ExactBitsKeepAnOddModulus) {
    const auto got = Describe(support::selfSigned({}, rsa2047()).der);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->PublicKeyBits, 2048);
    EXPECT_EQ(got->PublicKeyExactBits, 2047);
}

}  // namespace
}  // namespace trust
