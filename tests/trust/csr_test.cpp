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

// A request the way any PKCS#10 producer makes it, signed with `key` and `digest`.
base::Bytes makeRequest(const Key& key, const EVP_MD* digest) {
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
    if (!req || X509_REQ_set_version(req.get(), 0) != 1) throw std::runtime_error("new request");
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("cam1"), -1, -1,
                                   0) != 1 ||
        X509_REQ_set_pubkey(req.get(), key.get()) != 1 || X509_REQ_sign(req.get(), key.get(), digest) <= 0)
        throw std::runtime_error("sign request");
    unsigned char* out = nullptr;
    const int n = i2d_X509_REQ(req.get(), &out);
    if (n <= 0) throw std::runtime_error("encode request");
    base::Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

// One RSA key of each odd length is enough; generating them is the slow part.
const Key& rsa2047() {
    static const Key k = Key::rsa(2047);
    return k;
}
const Key& rsa2048() {
    static const Key k = Key::rsa(2048);
    return k;
}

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
        const auto der = makeRequest(c.key, c.digest);
        const auto got = ParseCSR(der);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->DER, der);
        EXPECT_EQ(got->Subject, "CN=cam1");
        EXPECT_EQ(got->PublicKey.Algorithm, c.want.Algorithm);
        EXPECT_EQ(got->PublicKey.Bits, c.want.Bits);
        EXPECT_EQ(got->PublicKey.Curve, c.want.Curve);
        EXPECT_EQ(got->SignatureAlgorithm, c.signature);
        const auto verified = got->verifySignature();
        EXPECT_TRUE(verified) << verified.error().text();
    }
}

TEST(ParseCSR, BrokenSignatureParsesButDoesNotVerify) {
    auto der = makeRequest(rsa2048(), EVP_sha256());
    der.back() ^= 0x01;  // the last byte lies inside the signature
    const auto got = ParseCSR(der);
    ASSERT_TRUE(got) << got.error().text();
    const auto verified = got->verifySignature();
    ASSERT_FALSE(verified);
    EXPECT_FALSE(verified.error().text().empty());
}

TEST(ParseCSR, RefusesWhatIsNotOneRequest) {
    auto trailing = makeRequest(Key::ec(), EVP_sha256());
    trailing.push_back(0);
    const auto cert = support::selfSigned({});
    for (const auto& input : {base::Bytes{}, base::Bytes{0x30, 0x03, 0x02, 0x01}, trailing, cert.der}) {
        const auto got = ParseCSR(input);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().text().starts_with("parse PKCS#10 request: ")) << got.error().text();
    }
}

TEST(Describe, ExactBitsKeepAnOddModulus) {
    const auto got = Describe(support::selfSigned({}, rsa2047()).der);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->PublicKeyBits, 2048);
    EXPECT_EQ(got->PublicKeyExactBits, 2047);
}

}  // namespace
}  // namespace trust
