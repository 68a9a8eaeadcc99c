// SPDX-License-Identifier: Apache-2.0
#include "workflow/key_profile.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/manual_clock.h"
#include "camsim/camera.h"
#include "onvif/client.h"
#include "support/test_ca.h"
#include "trust/certificate.h"
#include "trust/csr.h"
#include "workflow/camera_fixture.h"

namespace workflow {
namespace {

using namespace std::chrono_literals;

// Tests for the key-profile layer of the enrollment workflow. A fixed table of named key profiles
// is looked up by name and matched against the keystore capabilities a camera advertises. A user's
// algorithm choice is resolved to a profile, with "auto" orders that differ for TLS requests,
// media signing and self-signed keys. Profiles are also recovered from journals and certificates,
// checked against keys, CSRs and issued leaves, and turned into certificate extensions that are
// compared byte for byte with OpenSSL's encoding of the same configuration text. The KeyOnCamera
// fixture runs key creation and waitForKey against a simulated camera on a manual clock, and
// counts GetKeyStatus calls to pin down the poll schedule.
const base::Context kCtx = base::Context::background();
// Signature-algorithm OID strings in the form a camera lists them in SignatureAlgorithms. Each
// table profile stores one of them, so capability lists and expected profiles are built from the
// same constants.
constexpr const char* kSHA256RSA = "1.2.840.113549.1.1.11";
constexpr const char* kECDSA256 = "1.2.840.10045.4.3.2";
constexpr const char* kECDSA384 = "1.2.840.10045.4.3.3";

// Folds a profile result into one comparable string: "ok: " plus the profile's Algorithm on
// success, or else the error text. This lets each table case state success or failure in a single
// want field.
std::string errorText(const base::Result<deviceKeyProfile>& r) {
    return r ? "ok: " + r->Algorithm : r.error().text();
}

// ---- Capabilities ------------------------------------------------------------------------------

// Both modes, generic flags, RSA 2048/3072, both curves and all three signature algorithms.
onvif::Capabilities everything() {
    onvif::Capabilities c;
    auto& k = c.Keystore;
    // The chained assignment sets all four mode flags. Cases then clear one flag at a time through
    // with() to show which flag each check depends on.
    k.PKCS10 = k.GenericPKCS10 = k.SelfSigned = k.GenericSelfSigned = true;
    k.RSAKeyGeneration = k.ECCKeyGeneration = true;
    // Lengths and curves are space-separated text. The cases "rsa lengths compared as numbers" and
    // "curve compared exactly" probe how that text is matched.
    k.RSAKeyLengths = "2048 3072";
    k.EllipticCurves = "secp256r1 secp384r1";
    k.SignatureAlgorithms = {kSHA256RSA, kECDSA256, kECDSA384};
    return c;
}

// Only the legacy RSA-only self-signed flag, as older cameras advertise it.
onvif::Capabilities legacySelfSignedRSA() {
    onvif::Capabilities c;
    // Sets no Generic flags and no SignatureAlgorithms. The cases expect this to admit a
    // self-signed rsa-2048 key and nothing else.
    c.Keystore.SelfSigned = true;
    c.Keystore.RSAKeyGeneration = true;
    c.Keystore.RSAKeyLengths = "2048";
    return c;
}

// Generic PKCS#10 with both curves; the signature list is the case's.
onvif::Capabilities eccPKCS10(std::vector<std::string> signatures) {
    onvif::Capabilities c;
    // Both request flags are set, because the cases expect an ECC request profile to need
    // GenericPKCS10 on top of PKCS10.
    c.Keystore.PKCS10 = c.Keystore.GenericPKCS10 = true;
    c.Keystore.ECCKeyGeneration = true;
    c.Keystore.EllipticCurves = "secp256r1 secp384r1";
    c.Keystore.SignatureAlgorithms = std::move(signatures);
    return c;
}

// Takes the capabilities by value, applies the lambda to that copy's Keystore and returns it. A
// case can therefore derive a variant from a factory without touching any other case's fixture.
template <class F>
onvif::Capabilities with(onvif::Capabilities c, F change) {
    change(c.Keystore);
    return c;
}

// keyProfile is an exact, case-sensitive lookup. "auto" and "" are not table entries, and an
// upper-case name, an unlisted size or a leading space all give nullptr.
TEST(KeyProfile, TableAndLookup) {
    const auto* p = keyProfile("ecc-p384");
    ASSERT_NE(p, nullptr);
    // Field order: algorithm name, display name, signature OID, RSA bit length (0 for curves),
    // curve name (empty for RSA), and the signature name that later appears in CSR messages.
    EXPECT_EQ(*p, (deviceKeyProfile{"ecc-p384", "P-384 ECC", kECDSA384, 0, "secp384r1", "ECDSA-SHA384"}));
    EXPECT_EQ(*keyProfile("rsa-3072"),
              (deviceKeyProfile{"rsa-3072", "3072-bit RSA", kSHA256RSA, 3072, "", "SHA256-RSA"}));
    for (const char* name : {"auto", "", "RSA-2048", "rsa-4096", " ecc-p256"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(keyProfile(name), nullptr);
    }
}

// Each case starts from a fixture that passes and flips one capability, so a false result pins
// down the flag, length, curve or signature that supportsProfile requires. selfSigned selects
// between the self-signed and PKCS#10 mode flags.
TEST(KeyProfile, SupportsProfile) {
    struct Case {
        const char* name;
        bool selfSigned;
        onvif::Capabilities caps;
        const char* profile;
        bool want;
    };
    // Together the cases show the following. ECC needs the Generic flag of the chosen mode. The
    // legacy SelfSigned flag alone admits RSA with no signature list, but an RSA request needs its
    // signature listed. RSA lengths are read as numbers, so " 1024\t02048 x " still offers 2048
    // and the stray token does no harm. Curve names must match exactly, so "SECP256R1" fails.
    const Case cases[] = {
        {"everything, request, p384", false, everything(), "ecc-p384", true},
        {"everything, self-signed, rsa3072", true, everything(), "rsa-3072", true},
        {"no request mode", false, with(everything(), [](auto& k) { k.PKCS10 = false; }), "rsa-2048", false},
        {"no self-signed mode", true, with(everything(), [](auto& k) { k.SelfSigned = false; }), "rsa-2048", false},
        {"legacy self-signed admits rsa without signature list", true, legacySelfSignedRSA(), "rsa-2048", true},
        {"legacy self-signed never admits ecc", true,
         with(legacySelfSignedRSA(),
              [](auto& k) {
                  // The legacy fixture gains ECC generation, a curve and the curve's signature,
                  // which leaves the missing GenericSelfSigned flag as the only reason to refuse.
                  k.ECCKeyGeneration = true;
                  k.EllipticCurves = "secp256r1";
                  k.SignatureAlgorithms = {kECDSA256};
              }),
         "ecc-p256", false},
        {"legacy request flag never admits ecc", false, with(everything(), [](auto& k) { k.GenericPKCS10 = false; }),
         "ecc-p256", false},
        {"generic request flag does not serve self-signed", true,
         with(everything(), [](auto& k) { k.GenericSelfSigned = false; }), "ecc-p256", false},
        {"rsa length missing", true, legacySelfSignedRSA(), "rsa-3072", false},
        {"rsa lengths compared as numbers", true,
         with(legacySelfSignedRSA(), [](auto& k) { k.RSAKeyLengths = " 1024\t02048 x "; }), "rsa-2048", true},
        {"rsa without generation", true, with(legacySelfSignedRSA(), [](auto& k) { k.RSAKeyGeneration = false; }),
         "rsa-2048", false},
        {"rsa signature listed elsewhere", false,
         with(everything(), [](auto& k) { k.SignatureAlgorithms = {kECDSA256}; }), "rsa-2048", false},
        {"ecc needs a signature list", false, eccPKCS10({}), "ecc-p256", false},
        {"ecc p256 with its signature", false, eccPKCS10({kECDSA256}), "ecc-p256", true},
        {"ecc p384 without its signature", false, eccPKCS10({kECDSA256}), "ecc-p384", false},
        {"curve compared exactly", false, with(eccPKCS10({kECDSA256}), [](auto& k) { k.EllipticCurves = "SECP256R1"; }),
         "ecc-p256", false},
        {"ecc without generation", false, with(eccPKCS10({kECDSA256}), [](auto& k) { k.ECCKeyGeneration = false; }),
         "ecc-p256", false},
    };
    // Every profile named in the cases is a table entry, so the unchecked dereference of
    // keyProfile's result gets a real profile.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(supportsProfile(c.selfSigned, c.caps, *keyProfile(c.profile)), c.want);
    }
}

// ---- Resolution ----------------------------------------------------------------------------------

TEST(KeyProfile, ResolveKeyProfile) {
    // An RSA-only variant of everything(). With ECC generation off, auto has to fall through to
    // the RSA sizes.
    const auto rsaOnly = with(everything(), [](auto& k) { k.ECCKeyGeneration = false; });
    struct Case {
        const char* name;
        const char* algorithm;
        bool media;
        onvif::Capabilities caps;
        std::string want;  // "ok: <algorithm>" or the error text
    };
    // For TLS, "auto" tries ecc-p256, then ecc-p384, rsa-3072 and rsa-2048 in turn, while "" means
    // rsa-2048 with no fallback. For media signing, "" means auto and only ecc-p256 then rsa-2048
    // are considered. Any other explicit media name is refused before the capabilities are read,
    // which is why an empty Capabilities still gives the media message. Example: with curves
    // narrowed to secp384r1, media auto skips to rsa-2048.
    const Case cases[] = {
        {"tls auto prefers p256", "auto", false, everything(), "ok: ecc-p256"},
        {"tls auto p256 only with its signature", "auto", false, eccPKCS10({kECDSA256}), "ok: ecc-p256"},
        {"tls auto then p384", "auto", false, eccPKCS10({kECDSA384}), "ok: ecc-p384"},
        {"tls auto then rsa3072", "auto", false, rsaOnly, "ok: rsa-3072"},
        {"tls auto last rsa2048", "auto", false, with(rsaOnly, [](auto& k) { k.RSAKeyLengths = "2048"; }),
         "ok: rsa-2048"},
        {"tls auto nothing", "auto", false, eccPKCS10({}),
         "camera advertises no compatible PKCS#10 enrollment profile"},
        {"tls empty means rsa2048", "", false, everything(), "ok: rsa-2048"},
        {"tls empty never falls back", "", false, eccPKCS10({kECDSA256}),
         "camera does not advertise 2048-bit RSA PKCS#10 enrollment support"},
        {"explicit unsupported names the profile", "ecc-p384", false, eccPKCS10({kECDSA256}),
         "camera does not advertise P-384 ECC PKCS#10 enrollment support"},
        {"explicit rsa3072 unsupported", "rsa-3072", false, with(rsaOnly, [](auto& k) { k.RSAKeyLengths = "2048"; }),
         "camera does not advertise 3072-bit RSA PKCS#10 enrollment support"},
        {"unknown", "RSA-2048", false, everything(), "unknown key algorithm \"RSA-2048\""},
        {"media empty means auto, p256 first", "", true, everything(), "ok: ecc-p256"},
        {"media auto skips p384 and rsa3072", "auto", true,
         with(everything(), [](auto& k) { k.EllipticCurves = "secp384r1"; }), "ok: rsa-2048"},
        {"media auto nothing", "auto", true, with(rsaOnly, [](auto& k) { k.RSAKeyLengths = "3072"; }),
         "camera advertises no compatible PKCS#10 enrollment profile"},
        {"media refuses rsa3072 before capabilities", "rsa-3072", true, onvif::Capabilities{},
         "media signing supports RSA-2048 or P-256 only"},
        {"media refuses p384", "ecc-p384", true, everything(), "media signing supports RSA-2048 or P-256 only"},
        {"media explicit rsa2048", "rsa-2048", true, everything(), "ok: rsa-2048"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorText(resolveKeyProfile(c.algorithm, c.media, c.caps)), c.want);
    }
}

TEST(KeyProfile, ResolveSelfSignedProfile) {
    // One message covers every self-signed refusal, including an unknown name such as "ecc-p521".
    // resolveKeyProfile, by contrast, quotes the unknown name in its error.
    constexpr const char* kRefused = "camera does not advertise the requested self-signed key and signature profile";
    struct Case {
        const char* name;
        const char* algorithm;
        onvif::Capabilities caps;
        std::string want;
    };
    // Self-signed auto follows the same p256, p384, rsa-3072, rsa-2048 order, but only the
    // self-signed flags count. Clearing both of them refuses auto even though everything() still
    // advertises PKCS#10.
    const Case cases[] = {
        {"legacy auto gives rsa2048", "auto", legacySelfSignedRSA(), "ok: rsa-2048"},
        {"legacy empty gives rsa2048", "", legacySelfSignedRSA(), "ok: rsa-2048"},
        {"legacy refuses p256", "ecc-p256", legacySelfSignedRSA(), kRefused},
        {"auto prefers p256", "auto", everything(), "ok: ecc-p256"},
        {"auto p384 before rsa", "auto", with(everything(), [](auto& k) { k.EllipticCurves = "secp384r1"; }),
         "ok: ecc-p384"},
        {"auto rsa3072 before rsa2048", "auto", with(everything(), [](auto& k) { k.ECCKeyGeneration = false; }),
         "ok: rsa-3072"},
        {"explicit kept", "rsa-2048", everything(), "ok: rsa-2048"},
        {"unknown", "ecc-p521", everything(), kRefused},
        {"request capabilities do not count", "auto",
         with(everything(), [](auto& k) { k.SelfSigned = k.GenericSelfSigned = false; }), kRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorText(resolveSelfSignedProfile(c.algorithm, c.caps)), c.want);
    }
}

// Media signing offers at most ecc-p256 and rsa-2048, in that order. A device whose only ECC
// signature beyond P-256 is P-384 still lists just P-256, and legacySelfSignedRSA, which has no
// PKCS#10 mode, yields an empty list.
TEST(KeyProfile, MediaSigningChoices) {
    using List = std::vector<KeyAlgorithm>;
    EXPECT_EQ(supportedMediaSigningKeyAlgorithms(everything()), (List{"ecc-p256", "rsa-2048"}));
    EXPECT_EQ(supportedMediaSigningKeyAlgorithms(eccPKCS10({kECDSA256, kECDSA384})), (List{"ecc-p256"}));
    EXPECT_EQ(supportedMediaSigningKeyAlgorithms(with(everything(), [](auto& k) { k.EllipticCurves = "secp384r1"; })),
              (List{"rsa-2048"}));
    EXPECT_EQ(supportedMediaSigningKeyAlgorithms(legacySelfSignedRSA()), List{});
}

// ---- Journals and certificates ------------------------------------------------------------------

TEST(KeyProfile, ProfileForJournal) {
    struct Case {
        int version;
        const char* purpose;
        const char* algorithm;
        std::string want;
    };
    // Version 1 with no algorithm means rsa-2048. Version 2 accepts rsa-2048 and reports any other
    // name as a legacy journal. Versions 3 and 4 need a concrete table name, so "" and "auto" fail
    // there. A version 4 media-signing journal rejects ecc-p384. Versions 0 and 5 are refused by
    // their number.
    const Case cases[] = {
        {1, "tls", "", "ok: rsa-2048"},
        {2, "tls", "rsa-2048", "ok: rsa-2048"},
        {2, "tls", "ecc-p256", "legacy journal cannot select key algorithm \"ecc-p256\""},
        {3, "tls", "ecc-p384", "ok: ecc-p384"},
        {4, "media-signing", "ecc-p256", "ok: ecc-p256"},
        {4, "media-signing", "ecc-p384", "version 4 journal has invalid key algorithm \"ecc-p384\""},
        {3, "tls", "", "version 3 journal has invalid key algorithm \"\""},
        {4, "tls", "auto", "version 4 journal has invalid key algorithm \"auto\""},
        {5, "tls", "rsa-2048", "unsupported enrollment journal version 5"},
        {0, "tls", "rsa-2048", "unsupported enrollment journal version 0"},
    };
    for (const auto& c : cases) {
        // The struct has no name field, so the trace is built from the case's fields instead.
        SCOPED_TRACE(fmt::format("v{} {} {}", c.version, c.purpose, c.algorithm));
        Journal j;
        j.Version = c.version;
        j.Purpose = c.purpose;
        j.KeyAlgorithm = c.algorithm;
        EXPECT_EQ(errorText(profileForJournal(j)), c.want);
    }
}

// Generating RSA keys is the slow part of these tests: one of each length.
const support::Key& rsaKey(int bits) {
    // Function-local statics generate each key once, on first use, and share it across tests. A
    // 2047-bit key is one bit short of the rsa-2048 profile.
    static const support::Key k2047 = support::Key::rsa(2047);
    static const support::Key k2048 = support::Key::rsa(2048);
    // Any bits value other than 2047 returns the 2048-bit key.
    return bits == 2047 ? k2047 : k2048;
}

// Wraps the key in a self-signed certificate and parses it with trust::Describe. A parse failure
// throws, so the test errors out instead of comparing against a bad value.
trust::Certificate describe(const support::Key& key) {
    auto c = trust::Describe(support::selfSigned({}, key).der);
    if (!c) throw std::runtime_error(c.error().text());
    return *c;
}

TEST(KeyProfile, ProfileForCertificate) {
    // Only an exact RSA-2048 or ECDSA P-256 key maps back to a media-signing profile. A 2047-bit
    // RSA key, P-384 and Ed25519 all get this one refusal, and a null certificate gets its own
    // message.
    constexpr const char* kNeither = "existing Media Signing key is neither RSA-2048 nor ECDSA P-256";
    EXPECT_EQ(errorText(profileForCertificate(nullptr)), "certificate is missing");
    struct Case {
        const char* name;
        support::Key key;
        std::string want;
    };
    const Case cases[] = {
        {"p256", support::Key::ec("P-256"), "ok: ecc-p256"}, {"rsa2048", rsaKey(2048), "ok: rsa-2048"},
        {"rsa2047 is not 2048", rsaKey(2047), kNeither},     {"p384", support::Key::ec("P-384"), kNeither},
        {"ed25519", support::Key::ed25519(), kNeither},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cert = describe(c.key);
        EXPECT_EQ(errorText(profileForCertificate(&cert)), c.want);
    }
}

// ---- Key checks --------------------------------------------------------------------------------

std::string resultText(const base::Result<void>& r) {
    // The same folding as errorText, for checks that return no value: "ok" or the error text.
    return r ? "ok" : r.error().text();
}

TEST(KeyProfile, ValidatePublicKeyProfile) {
    struct Case {
        trust::PublicKeyInfo key;
        const char* profile;
        std::string want;
    };
    // The message names the expected profile in upper case, followed by its display name in
    // brackets; rsa-3072, for example, gives "RSA-3072 (3072-bit RSA)". A 2047-bit RSA key fails
    // rsa-2048, so the size must match exactly rather than act as a minimum.
    const Case cases[] = {
        {{"RSA", 2048, ""}, "rsa-2048", "ok"},
        {{"RSA", 2047, ""}, "rsa-2048", "public key must match RSA-2048 (2048-bit RSA)"},
        {{"RSA", 2048, ""}, "rsa-3072", "public key must match RSA-3072 (3072-bit RSA)"},
        {{"ECDSA", 256, "P-256"}, "rsa-2048", "public key must match RSA-2048 (2048-bit RSA)"},
        {{"ECDSA", 256, "P-256"}, "ecc-p256", "ok"},
        {{"ECDSA", 384, "P-384"}, "ecc-p384", "ok"},
        {{"ECDSA", 384, "P-384"}, "ecc-p256", "public key must match ECC-P256 (P-256 ECC)"},
        {{"ECDSA", 521, "P-521"}, "ecc-p384", "public key must match ECC-P384 (P-384 ECC)"},
        {{"Ed25519", 0, ""}, "ecc-p256", "public key must match ECC-P256 (P-256 ECC)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.key.Algorithm, c.key.Bits, c.profile));
        EXPECT_EQ(resultText(validatePublicKeyProfile(c.key, *keyProfile(c.profile))), c.want);
    }
}

TEST(KeyProfile, ValidateCSRKeyProfile) {
    // A null CSR is reported as missing.
    EXPECT_EQ(resultText(validateCSRKeyProfile(nullptr, *keyProfile("rsa-2048"))), "CSR is missing");
    auto broken = support::makeRequest(rsaKey(2048), EVP_sha256());
    // The last byte lies in the signature, so flipping one bit there leaves the request parseable.
    // The ASSERT in the loop needs it to parse, so the failure can only come from signature
    // verification.
    broken.back() ^= 0x01;  // inside the signature
    struct Case {
        const char* name;
        base::Bytes der;
        const char* profile;
        std::string want;
    };
    // A CSR must match the profile in both key and digest. A correct key signed with SHA-384 under
    // a SHA-256 profile fails on the signature algorithm, and the message names both the signature
    // found and the one wanted. A P-521 key fails on the key even when its digest suits ecc-p384.
    const Case cases[] = {
        {"rsa2048", support::makeRequest(rsaKey(2048), EVP_sha256()), "rsa-2048", "ok"},
        {"rsa2047", support::makeRequest(rsaKey(2047), EVP_sha256()), "rsa-2048",
         "public key must match RSA-2048 (2048-bit RSA)"},
        {"rsa sha384", support::makeRequest(rsaKey(2048), EVP_sha384()), "rsa-2048",
         "CSR signature algorithm is SHA384-RSA, want SHA256-RSA"},
        {"p256", support::makeRequest(support::Key::ec("P-256"), EVP_sha256()), "ecc-p256", "ok"},
        {"p256 sha384", support::makeRequest(support::Key::ec("P-256"), EVP_sha384()), "ecc-p256",
         "CSR signature algorithm is ECDSA-SHA384, want ECDSA-SHA256"},
        {"p384", support::makeRequest(support::Key::ec("P-384"), EVP_sha384()), "ecc-p384", "ok"},
        {"p521 for p384", support::makeRequest(support::Key::ec("P-521"), EVP_sha384()), "ecc-p384",
         "public key must match ECC-P384 (P-384 ECC)"},
        {"broken signature", broken, "rsa-2048", "CSR signature is invalid: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto csr = trust::ParseCSR(c.der);
        // ASSERT_TRUE returns from the whole test, so a fixture that fails to parse also stops the
        // remaining cases.
        ASSERT_TRUE(csr) << csr.error().text();
        const auto got = resultText(validateCSRKeyProfile(&*csr, *keyProfile(c.profile)));
        // A want ending in ": " marks a message whose tail comes from signature verification and
        // is not fixed. Only the prefix is checked, together with the presence of some detail
        // after it.
        if (c.want.ends_with(": "))
            EXPECT_TRUE(got.starts_with(c.want) && got.size() > c.want.size()) << got;
        else
            EXPECT_EQ(got, c.want);
    }
}

TEST(KeyProfile, ValidateLeafKeyProfile) {
    // The same key rule applies to an issued leaf certificate, and a null leaf gets its own
    // message.
    EXPECT_EQ(resultText(validateLeafKeyProfile(nullptr, *keyProfile("ecc-p256"))),
              "issued leaf certificate is missing");
    const auto odd = describe(rsaKey(2047));
    EXPECT_EQ(resultText(validateLeafKeyProfile(&odd, *keyProfile("rsa-2048"))),
              "public key must match RSA-2048 (2048-bit RSA)");
    const auto p384 = describe(support::Key::ec("P-384"));
    EXPECT_EQ(resultText(validateLeafKeyProfile(&p384, *keyProfile("ecc-p384"))), "ok");
}

// ---- Extensions --------------------------------------------------------------------------------

std::string hex(base::ByteView b) {
    std::string s;
    // Each byte is written as two upper-case hex digits and a space. This is used only in failure
    // output.
    for (const auto byte : b) s += fmt::format("{:02X} ", byte);
    return s;
}

// What `openssl asn1parse` shows, to read a mismatch.
std::string asn1parse(base::ByteView der) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // The memory BIO collects ASN1_parse_dump's text. If the BIO cannot be made or the DER does
    // not parse, only the hex is returned, so the message still shows the bytes.
    if (!bio || ASN1_parse_dump(bio.get(), der.data(), static_cast<long>(der.size()), 0, 0) != 1)
        return "(does not parse)\n" + hex(der);
    char* data = nullptr;
    // The text is copied by the returned length, because the buffer belongs to the BIO and is
    // freed with it when the function returns.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return hex(der) + "\n" + std::string(data, static_cast<std::size_t>(n));
}

// OpenSSL's own encoding of an extension written in its configuration syntax.
onvif::Extension openssl(int nid, const std::string& value) {
    // With no configuration database or context, this parses OpenSSL's extension syntax, such as
    // "critical,digitalSignature", into a complete extension. nullptr means OpenSSL rejected the
    // text.
    std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> ext(
        X509V3_EXT_conf_nid(nullptr, nullptr, nid, value.c_str()), X509_EXTENSION_free);
    if (!ext) throw std::runtime_error("openssl cannot encode " + value);
    char oid[80] = {};
    // A last argument of 1 makes OBJ_obj2txt write the dotted numeric OID instead of a short name,
    // which is the form compared against got.OID.
    if (OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(ext.get()), 1) <= 0)
        throw std::runtime_error("extension OID");
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext.get());
    // Only the extension's inner value is copied, without its OCTET STRING wrapper, so it compares
    // directly with our DER field.
    const auto* p = ASN1_STRING_get0_data(data);
    return {oid, X509_EXTENSION_get_critical(ext.get()) == 1, base::Bytes(p, p + ASN1_STRING_length(data))};
}

// OID, critical flag and bytes are checked separately. On a byte mismatch, both encodings are
// dumped in asn1parse form so they can be read side by side.
void expectSame(const onvif::Extension& got, const onvif::Extension& want) {
    EXPECT_EQ(got.OID, want.OID);
    EXPECT_EQ(got.Critical, want.Critical) << got.OID;
    EXPECT_EQ(got.DER, want.DER) << got.OID << "\nours:\n"
                                 << asn1parse(got.DER) << "\nOpenSSL:\n"
                                 << asn1parse(want.DER);
}

TEST(KeyProfile, CertificateExtensionsMatchOpenSSL) {
    // n253 is 249 + 4 = 253 bytes, the longest DNS name accepted; a 254-byte name is refused in
    // CertificateExtensionsRefuse. n63 is 59 + 4 = 63 bytes.
    const std::string n253 = std::string(249, 'a') + ".cam";
    const std::string n63 = std::string(59, 'b') + ".cam";
    using Names = std::vector<std::string>;
    struct Case {
        const char* name;
        Names input;
        Names want;
        std::string config;  // OpenSSL's subjectAltName text for the same entries
    };
    // Names are trimmed. DNS names are deduplicated case-insensitively, keeping the first
    // spelling. An IPv4-mapped IPv6 address becomes its IPv4 form and merges with it. IPv6 is
    // written in compressed lower case, and input order is kept. Each SAN entry carries a tag and
    // a length: n63 plus "x"+n63 take 65 + 66 = 131 bytes, which needs a one-byte long-form
    // length. n253 takes 1 + 2 + 253 = 256 bytes, and with 66 more the total of 322 needs two
    // length bytes.
    const Case cases[] = {
        {"case-insensitive duplicates keep the first spelling",
         {"Cam.Local", "cam.local", "CAM.LOCAL"},
         {"Cam.Local"},
         "DNS:Cam.Local"},
        {"mapped ipv6 is the ipv4 address",
         {"::ffff:192.168.1.40", "192.168.1.40"},
         {"192.168.1.40"},
         "IP:192.168.1.40"},
        {"plain ipv6 canonical",
         {" 2001:DB8:0:0:1:0:0:1 ", "2001:db8::1:0:0:1", "::1"},
         {"2001:db8::1:0:0:1", "::1"},
         "IP:2001:db8::1:0:0:1,IP:::1"},
        {"mixed order kept",
         {"cam1", "10.0.0.7", "*.cams.local", "cam_2.local"},
         {"cam1", "10.0.0.7", "*.cams.local", "cam_2.local"},
         "DNS:cam1,IP:10.0.0.7,DNS:*.cams.local,DNS:cam_2.local"},
        {"one 253-byte name", {n253}, {n253}, "DNS:" + n253},
        {"sequence just over 127 bytes", {n63, "x" + n63}, {n63, "x" + n63}, "DNS:" + n63 + ",DNS:x" + n63},
        {"sequence over 255 bytes", {n253, "x" + n63}, {n253, "x" + n63}, "DNS:" + n253 + ",DNS:x" + n63},
    };
    // Built once, since the key-usage and serverAuth encodings do not depend on the names.
    // certificateExtensions uses the RSA-style key usage that includes keyEncipherment.
    const auto keyUsage = openssl(NID_key_usage, "critical,digitalSignature,keyEncipherment");
    const auto serverAuth = openssl(NID_ext_key_usage, "serverAuth");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = certificateExtensions(c.input);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->Names, c.want);
        // The order is fixed: key usage, extended key usage, then subject alternative names.
        ASSERT_EQ(got->Extensions.size(), 3u);
        expectSame(got->Extensions[0], keyUsage);
        expectSame(got->Extensions[1], serverAuth);
        expectSame(got->Extensions[2], openssl(NID_subject_alt_name, c.config));
    }
    // The literal values, independent of OpenSSL.
    const auto one = certificateExtensions({"192.168.1.40"});
    ASSERT_TRUE(one) << one.error().text();
    // The fixed bytes guard against our encoder and OpenSSL changing together, which the
    // comparison loop above could not detect.
    EXPECT_EQ(one->Extensions[0].DER, (base::Bytes{0x03, 0x02, 0x05, 0xA0}));
    EXPECT_EQ(one->Extensions[1].DER,
              (base::Bytes{0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01}));
    EXPECT_EQ(one->Extensions[2].DER, (base::Bytes{0x30, 0x06, 0x87, 0x04, 0xC0, 0xA8, 0x01, 0x28}));
}

// The profile chooses the key usage: RSA profiles keep keyEncipherment, while ECC profiles carry
// digitalSignature alone. The SAN extension is the same as the one certificateExtensions builds.
TEST(KeyProfile, TLSKeyUsageFollowsTheProfile) {
    const auto rsa = openssl(NID_key_usage, "critical,digitalSignature,keyEncipherment");
    const auto ecc = openssl(NID_key_usage, "critical,digitalSignature");
    for (const char* name : {"rsa-2048", "rsa-3072", "ecc-p256", "ecc-p384"}) {
        SCOPED_TRACE(name);
        const auto* p = keyProfile(name);
        const auto got = tlsCertificateExtensions({"cam.local"}, *p);
        ASSERT_TRUE(got) << got.error().text();
        expectSame(got->Extensions[0], p->isRSA() ? rsa : ecc);
        EXPECT_EQ(got->Extensions[2], certificateExtensions({"cam.local"})->Extensions[2]);
    }
    // A name that trims to empty fails here with the same message certificateExtensions gives.
    const auto bad = tlsCertificateExtensions({" "}, *keyProfile("ecc-p256"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "subject alternative names cannot be empty");
}

TEST(KeyProfile, CertificateExtensionsRefuse) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* name;
        Names input;
        std::string want;
    };
    // Refused inputs: an empty list, any entry that trims to empty even after a valid one, a DNS
    // name over 253 bytes, and an inner space, slash, backslash or tab. Non-ASCII and control
    // bytes get the A-label message instead. In messages a backslash appears doubled, a tab as \t
    // and byte 0x01 as \x01, while UTF-8 bytes appear raw.
    const Case cases[] = {
        {"nothing", {}, "at least one DNS name or IP address is required"},
        {"only white space", {" \t", "\n"}, "subject alternative names cannot be empty"},
        {"empty after a good one", {"cam", ""}, "subject alternative names cannot be empty"},
        {"254 bytes",
         {std::string(250, 'a') + ".cam"},
         "invalid DNS subject alternative name \"" + std::string(250, 'a') + ".cam\""},
        {"inner space", {"cam local"}, "invalid DNS subject alternative name \"cam local\""},
        {"slash", {"cam/1"}, "invalid DNS subject alternative name \"cam/1\""},
        {"backslash", {"cam\\1"}, "invalid DNS subject alternative name \"cam\\\\1\""},
        {"inner tab", {"cam\t1"}, "invalid DNS subject alternative name \"cam\\t1\""},
        {"accented",
         {"caf\xC3\xA9.local"},
         "DNS subject alternative name \"caf\xC3\xA9.local\" must be an ASCII A-label"},
        {"control byte", {"cam\x01"}, "DNS subject alternative name \"cam\\x01\" must be an ASCII A-label"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = certificateExtensions(c.input);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.want);
    }
}

// ---- Against the simulator ---------------------------------------------------------------------

// A manual clock that cancels the context on its n-th sleep, as Ctrl-C during the wait would.
class CancelingClock final : public base::Clock {
  public:
    CancelingClock(const base::ManualClock& inner, base::Canceler cancel, int atSleep)
        : m_inner(inner), m_cancel(std::move(cancel)), m_at(atSleep) {}
    base::Time now() const override { return m_inner.now(); }
    std::chrono::steady_clock::time_point steady() const override { return m_inner.steady(); }
    base::Result<void> sleep(const base::Context& ctx, base::Duration d) const override {
        // Every sleep is counted, and on the configured one the cancel runs before delegating. The
        // cancellation is therefore already in place when the inner sleep runs.
        if (++m_sleeps == m_at) m_cancel();
        return m_inner.sleep(ctx, d);
    }

  private:
    // A borrowed reference, so the ManualClock must outlive this clock, as the fixture's m_clock
    // does.
    const base::ManualClock& m_inner;
    base::Canceler m_cancel;
    int m_at;
    // mutable because sleep is const in base::Clock.
    mutable int m_sleeps = 0;
};

// start() must run before the other members are used, since m_camera and m_security are empty
// until then. Calling start() again replaces both, so statusReads counts only the newest camera's
// operations.
class KeyOnCamera : public ::testing::Test {
  protected:
    void start(camsim::Scenario s) {
        // The camera and the client share the fixture's manual clock, so simulated key generation
        // time and the client's waits advance on the same time line.
        m_camera = workflowtest::startCamera(std::move(s), m_clock.get());
        onvif::Options o;
        o.Username = m_camera->username();
        o.Password = m_camera->password();
        o.Timeout = 10s;
        o.Clock = m_clock.get();
        const auto url = m_camera->deviceUrl();
        // Everything after the device URL's last '/' is replaced with security_service, so both
        // services share one client.
        m_security = std::make_unique<onvif::SecurityClient>(std::make_shared<onvif::Client>(o),
                                                             url.substr(0, url.rfind('/')) + "/security_service");
    }
    int statusReads() const {
        const auto ops = workflowtest::operationNames(*m_camera);
        // Counts GetKeyStatus calls in the simulator's operation log, which is how the tests
        // observe the polling schedule.
        return static_cast<int>(std::count(ops.begin(), ops.end(), "GetKeyStatus"));
    }
    std::string createECC() {
        // Creates a P-256 key through its profile and returns the camera's key id. A failure
        // throws, so no case goes on to wait on an id that does not exist.
        auto id = keyProfile("ecc-p256")->create(kCtx, *m_security, "Orbelin Vestrel");
        if (!id) throw std::runtime_error(id.error().text());
        return *id;
    }

    // Declared first, so it is built before start() hands its pointer out and destroyed after the
    // camera and the client that hold it.
    std::unique_ptr<base::ManualClock> m_clock = workflowtest::manualClockNow();
    std::unique_ptr<camsim::Camera> m_camera;
    std::unique_ptr<onvif::SecurityClient> m_security;
};

TEST_F(KeyOnCamera, CreateSendsTheProfilesKey) {
    start(workflowtest::plainScenario());
    // Each profile's create sends the matching operation: RSA sizes use CreateRSAKeyPair and
    // curves use CreateECCKeyPair. The simulator stores the profile name as the key's algorithm,
    // together with the alias.
    for (const char* name : {"rsa-2048", "ecc-p384"}) {
        SCOPED_TRACE(name);
        const auto id = keyProfile(name)->create(kCtx, *m_security, "Orbelin Vestrel");
        ASSERT_TRUE(id) << id.error().text();
        const auto state = m_camera->state();
        const auto* key = state.key(*id);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->algorithm, name);
        EXPECT_EQ(key->alias, "Orbelin Vestrel");
    }
    EXPECT_EQ(workflowtest::operationNames(*m_camera),
              (std::vector<std::string>{"CreateRSAKeyPair", "CreateECCKeyPair"}));

    // A profile with neither RSA bits nor a curve is refused locally. The operation count stays at
    // 2, showing that no request reached the camera.
    const deviceKeyProfile bogus{"bogus", "Bogus", kSHA256RSA, 0, "", "SHA256-RSA"};
    const auto refused = bogus.create(kCtx, *m_security, "Orbelin Vestrel");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "unsupported key profile \"bogus\"");
    EXPECT_EQ(workflowtest::operationNames(*m_camera).size(), 2u);
}

TEST_F(KeyOnCamera, WaitPollsAtOnceThenEverySecond) {
    auto s = workflowtest::plainScenario();
    s.timing.keyGeneration = 5s;
    start(std::move(s));
    const auto id = createECC();
    const auto before = m_clock->steady();
    // With generation set to 5s, waitForKey asks at once and again after each one-second sleep,
    // and returns as soon as the key is ready. The manual clock therefore moves exactly 5s.
    const auto got = waitForKey(kCtx, *m_clock, *m_security, id, 180s);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(m_clock->steady() - before, 5s);
    EXPECT_EQ(statusReads(), 6);  // at 0, 1, 2, 3, 4 and 5 seconds
}

TEST_F(KeyOnCamera, WaitEnds) {
    struct Case {
        const char* name;
        base::Duration generation;
        bool corrupt;
        base::Duration timeout;
        std::string want;
        int reads;  // -1: not counted
    };
    // With a 3s timeout against 10s of generation, reads happen at 0, 1 and 2 seconds and none at
    // the deadline, for 3 reads in all. A timeout of zero or less fails before any read. A corrupt
    // 2s generation is read at 0, 1 and 2 seconds, and the third read reports the failure.
    const Case cases[] = {
        {"timeout", 10s, false, 3s, "camera key generation timed out", 3},
        {"zero timeout asks nothing", 0s, false, 0s, "camera key generation timed out", 0},
        {"negative timeout asks nothing", 0s, false, -1s, "camera key generation timed out", 0},
        {"corrupt", 2s, true, 180s, "camera reported that key generation failed", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = workflowtest::plainScenario();
        s.timing.keyGeneration = c.generation;
        s.quirks.corruptKeyGeneration = c.corrupt;
        start(std::move(s));
        const auto id = createECC();
        const auto got = waitForKey(kCtx, *m_clock, *m_security, id, c.timeout);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.want);
        EXPECT_EQ(statusReads(), c.reads);
    }
}

TEST_F(KeyOnCamera, WaitReturnsCameraAndContextErrors) {
    auto s = workflowtest::plainScenario();
    s.timing.keyGeneration = 60s;
    start(std::move(s));

    // An unknown id ends the wait on the first status read with the camera's error rather than a
    // timeout, after exactly one GetKeyStatus.
    const auto unknown = waitForKey(kCtx, *m_clock, *m_security, "no-such-key", 180s);
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().text(), "camera key generation timed out");
    EXPECT_EQ(statusReads(), 1);

    const auto id = createECC();
    auto [ctx, cancel] = kCtx.withCancel();
    // The second sleep cancels the context. The key is read at once and again after the first
    // sleep, and the canceled second sleep ends the wait with errCanceled instead of a third read
    // or a timeout.
    const CancelingClock clock(*m_clock, cancel, 2);
    const auto canceled = waitForKey(ctx, clock, *m_security, id, 180s);
    ASSERT_FALSE(canceled);
    EXPECT_TRUE(canceled.error().is(base::errCanceled())) << canceled.error().text();
    EXPECT_EQ(statusReads(), 3);  // the unknown key's, then two before the canceled sleep
}

}  // namespace
}  // namespace workflow
