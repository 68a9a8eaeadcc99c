// SPDX-License-Identifier: Apache-2.0
#include "trust/verification.h"

#include <gtest/gtest.h>

#include "support/test_ca.h"

namespace trust {
namespace {

using std::chrono::seconds;

// One root, intermediate and leaf are built once for the whole suite in SetUpTestSuite and shared
// by every test as raw pointers.
class VerifyTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A private root, an intermediate under it and a server leaf under that: the normal
        // shape of a CA-issued camera identity.
        root = new support::Cert(support::selfSigned({.subject = "CN=Test Root", .ca = true}));
        intermediate = new support::Cert(support::issue(*root, {.subject = "CN=Test Intermediate", .ca = true}));
        // The leaf carries an exact and a wildcard DNS name, one IPv4 and one IPv6 address, and
        // serverAuth as its only extended key usage.
        leaf = new support::Cert(support::issue(*intermediate, {.subject = "CN=cam1",
                                                                .dnsNames = {"cam1.example", "*.cams.example"},
                                                                .ipAddresses = {"192.0.2.10", "2001:db8::10"},
                                                                .extKeyUsage = "serverAuth"}));
    }
    static void TearDownTestSuite() {
        // Deleted in reverse order of creation.
        delete leaf;
        delete intermediate;
        delete root;
    }
    // Only the private root serves as trust anchor, in place of the system store.
    static std::vector<base::Bytes> roots() { return {root->der}; }

    static inline support::Cert* root = nullptr;
    static inline support::Cert* intermediate = nullptr;
    static inline support::Cert* leaf = nullptr;
};

TEST_F(VerifyTest, HostNamesAndAddresses) {
    struct Case {
        const char* host;
        bool matches;
    };
    // "cam1" fails although the common name is "cam1"; "2001:0db8:0::10" matches because addresses
    // are compared as values; "a.b.cams.example" fails because the wildcard covers a single label.
    const Case cases[] = {
        {"cam1.example", true},      {"CAM1.Example", true},   {"x.cams.example", true},
        {"a.b.cams.example", false}, {"cams.example", false},  {"cam1", false},  // the CN is not a host name
        {"192.0.2.10", true},        {"2001:db8::10", true},   {"2001:0db8:0::10", true},
        {"192.0.2.11", false},       {"other.example", false},
    };
    const auto now = support::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // The chain is passed leaf first with its intermediate, the order a TLS peer presents.
        const auto v = Verify(c.host, {leaf->der, intermediate->der}, roots(), now);
        ASSERT_TRUE(v) << v.error().text();
        EXPECT_EQ(v->NameMatches, c.matches);
        EXPECT_TRUE(v->TimeValid);
        // The chain itself is fine, so trust follows the name.
        EXPECT_EQ(v->SystemTrusted, c.matches) << v->TrustError;
        // TrustError is empty exactly when the verdict is trusted.
        EXPECT_EQ(v->TrustError.empty(), c.matches) << v->TrustError;
        EXPECT_FALSE(v->Pinned);
        // Certificate describes the first element of the chain.
        EXPECT_EQ(v->Certificate.DER, leaf->der);
    }
}

// Verify at instants around the leaf's bounds: both bounds themselves count as valid, and even
// half a second outside either bound is invalid, so the comparison does not round to whole
// seconds.
TEST_F(VerifyTest, ValidityIsInclusiveAtBothEnds) {
    // A leaf with exact validity bounds inside the CA's own validity.
    const auto notBefore = support::fromNow(-std::chrono::minutes(30));
    // One day ahead, so only the chosen instants decide validity.
    const auto notAfter = support::fromNow(std::chrono::days(1));
    const auto bounded = support::issue(
        *intermediate,
        {.subject = "CN=bounded", .dnsNames = {"cam1.example"}, .notBefore = notBefore, .notAfter = notAfter});
    struct Case {
        const char* name;
        base::Time at;
        bool valid;
    };
    const Case cases[] = {
        {"one second early", notBefore - seconds(1), false},
        {"half a second early", notBefore - std::chrono::milliseconds(500), false},
        {"at NotBefore", notBefore, true},
        {"at NotAfter", notAfter, true},
        {"half a second late", notAfter + std::chrono::milliseconds(500), false},
        {"one second late", notAfter + seconds(1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = Verify("cam1.example", {bounded.der, intermediate->der}, roots(), c.at);
        ASSERT_TRUE(v) << v.error().text();
        EXPECT_EQ(v->TimeValid, c.valid);
        // The chain verdict agrees with the validity window, boundaries included.
        EXPECT_EQ(v->SystemTrusted, c.valid) << v->TrustError;
    }
}

// Chain problems give a successful verdict with SystemTrusted false and a TrustError containing
// the given fragment, never an error result.
TEST_F(VerifyTest, ChainProblemsAreReportedInTheVerdict) {
    const auto now = support::now();
    // A leaf whose only extended key usage is client authentication.
    const auto clientOnly = support::issue(
        *intermediate, {.subject = "CN=client", .dnsNames = {"cam1.example"}, .extKeyUsage = "clientAuth"});
    // An expired leaf that is otherwise correct.
    const auto expired = support::issue(*intermediate, {.subject = "CN=old",
                                                        .dnsNames = {"cam1.example"},
                                                        .notBefore = support::fromNow(-std::chrono::days(60)),
                                                        .notAfter = support::fromNow(-std::chrono::days(1))});
    struct Case {
        const char* name;
        std::vector<base::Bytes> chain;
        // std::nullopt means the system store; an empty vector means no trust anchors at all.
        std::optional<std::vector<base::Bytes>> roots;
        bool trusted;
        const char* errorPart;
    };
    // Unparsable intermediates and roots are reported in the verdict under a parse prefix rather
    // than failing the call, and a name still matches in every case.
    const Case cases[] = {
        {"full chain", {leaf->der, intermediate->der}, roots(), true, ""},
        {"missing intermediate", {leaf->der}, roots(), false, "issuer certificate"},
        {"unknown root", {leaf->der, intermediate->der}, std::vector<base::Bytes>{}, false, "issuer certificate"},
        {"client-only usage", {clientOnly.der, intermediate->der}, roots(), false, "purpose"},
        {"expired", {expired.der, intermediate->der}, roots(), false, "expired"},
        {"garbage intermediate",
         {leaf->der, base::toBytes("junk")},
         roots(),
         false,
         "parse intermediate certificate: "},
        {"garbage root",
         {leaf->der},
         std::vector<base::Bytes>{base::toBytes("junk")},
         false,
         "parse root certificate: "},
        // The workstation's store knows nothing of the test root.
        {"system store", {leaf->der, intermediate->der}, std::nullopt, false, "issuer certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = Verify("cam1.example", c.chain, c.roots, now);
        ASSERT_TRUE(v) << v.error().text();
        EXPECT_TRUE(v->NameMatches);
        EXPECT_EQ(v->SystemTrusted, c.trusted);
        // For trusted cases the fragment is "", which find always locates at 0, so the check that
        // follows requires the text to be empty.
        EXPECT_NE(v->TrustError.find(c.errorPart), std::string::npos) << v->TrustError;
        if (c.trusted) {
            EXPECT_EQ(v->TrustError, "");
        }
    }
}

// A self-signed leaf with a matching IP entry passes the name and time checks, is flagged
// SelfSigned, and still fails system trust with a reason naming it self-signed.
TEST_F(VerifyTest, SelfSignedCameraIsNotSystemTrusted) {
    // The usual self-signed camera identity.
    const auto self = support::selfSigned({.subject = "CN=cam", .ipAddresses = {"192.0.2.20"}});
    const auto v = Verify("192.0.2.20", {self.der}, std::nullopt, support::now());
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_TRUE(v->NameMatches);
    EXPECT_TRUE(v->TimeValid);
    EXPECT_TRUE(v->Certificate.SelfSigned);
    EXPECT_FALSE(v->SystemTrusted);
    EXPECT_NE(v->TrustError.find("self-signed"), std::string::npos) << v->TrustError;
}

// Verify fails as a whole only when there is no certificate or the first one cannot be parsed; a
// bad intermediate after a good leaf still yields a verdict.
TEST_F(VerifyTest, FailsOnlyWithoutAUsableLeaf) {
    const auto empty = Verify("cam1.example", {}, roots(), support::now());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "TLS peer returned no certificate");

    const auto junk = Verify("cam1.example", {base::toBytes("junk"), intermediate->der}, roots(), support::now());
    ASSERT_FALSE(junk);
    EXPECT_TRUE(junk.error().text().starts_with("parse TLS leaf certificate: ")) << junk.error().text();
}

}  // namespace
}  // namespace trust
