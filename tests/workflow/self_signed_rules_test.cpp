// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_ca.h"
#include "workflow/self_signed.h"

namespace workflow {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Throws instead of asserting so it can initialise const locals; the throw fails the test with the
// parser's message.
trust::Certificate describe(const support::Cert& c) {
    auto d = trust::Describe(c.der);
    if (!d) throw std::runtime_error(d.error().text());
    return *d;
}

TEST(CertificateHasIdentity, MatchesAddressesByValueAndNamesLoosely) {
    const auto c = describe(support::selfSigned(
        {.subject = "CN=cam", .dnsNames = {"Cam.Local."}, .ipAddresses = {"192.0.2.5", "2001:db8::1"}}));
    struct Case {
        const char* name;
        bool want;
    };
    const Case cases[] = {
        {"cam.local", true},        {"CAM.LOCAL.", true},   {"cam", false},
        {"::ffff:192.0.2.5", true}, {"192.0.2.5", true},    {"2001:DB8:0::1", true},
        {"192.0.2.6", false},       {"other.local", false}, {"cam.local..", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(certificateHasIdentity(k.name, c), k.want);
    }
}

// With the fourth argument false, a bare CN that matches the requested name passes with one note.
// With it true, the missing SANs become an issue. A CN matching neither the target nor the name
// yields an issue quoting both.
TEST(CertificateIdentityIssues, WithoutSANsTheCommonNameDecides) {
    const auto bare = describe(support::selfSigned({.subject = "CN=cam.local"}));
    auto r = certificateIdentityIssues("cam.local", {"10.0.0.2", "cam.local"}, "10.0.0.2", false, bare);
    EXPECT_THAT(r.Issues, IsEmpty());
    EXPECT_EQ(r.Notes.size(), 1u);
    r = certificateIdentityIssues("cam.local", {"10.0.0.2", "cam.local"}, "10.0.0.2", true, bare);
    EXPECT_THAT(r.Issues, ElementsAre("the certificate is missing required subject alternative names"));
    r = certificateIdentityIssues("other", {"10.0.0.2"}, "10.0.0.2", false, bare);
    EXPECT_THAT(r.Issues, ElementsAre("the certificate has no subject alternative names and its common name matches "
                                      "neither target \"10.0.0.2\" nor requested name \"other\""));
}

// The certificate ends 20 days from now. A 30-day threshold gives the expiry reason, and a
// threshold of 0 gives none. Judged 21 days ahead, the end has passed, so only the validity reason
// remains.
TEST(SelfSignedRenewalReasons, ExpiryUsesTheThresholdAndZeroNeverRenews) {
    const auto c = describe(support::selfSigned(
        {.subject = "CN=10.0.0.2", .ipAddresses = {"10.0.0.2"}, .notAfter = support::fromNow(std::chrono::days(20))}));
    const std::vector<std::string> names{"10.0.0.2"};
    EXPECT_THAT(selfSignedRenewalReasons("10.0.0.2", names, "10.0.0.2", false, 30, c, support::now()).Reasons,
                ElementsAre("the active certificate expires within 30 day(s)"));
    EXPECT_THAT(selfSignedRenewalReasons("10.0.0.2", names, "10.0.0.2", false, 0, c, support::now()).Reasons,
                IsEmpty());
    EXPECT_THAT(
        selfSignedRenewalReasons("10.0.0.2", names, "10.0.0.2", false, 0, c, support::fromNow(std::chrono::days(21)))
            .Reasons,
        ElementsAre("the active certificate is not currently valid"));
}

// The requested window is nb..na, and the cases show a 300 s tolerance. An end 301 s late is
// refused, while a start 300 s early is accepted.
TEST(ValidateCreatedSelfSigned, RefusesWhatTheCameraShouldNotHaveMade) {
    const base::Time nb = support::fromNow(-std::chrono::hours(1));
    const base::Time na = support::fromNow(std::chrono::days(30));
    const support::CertSpec good{
        .subject = "CN=10.0.0.2", .ipAddresses = {"10.0.0.2"}, .notBefore = nb, .notAfter = na};
    const auto ca = support::selfSigned({.subject = "CN=ca", .ca = true});
    struct Case {
        const char* name;
        base::Bytes der;
        const char* want;  // empty: accepted
    };
    // Copies the good spec and applies one change, so each failing case differs from the accepted
    // one in a single field.
    auto with = [&](auto change) {
        support::CertSpec s = good;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"good", support::selfSigned(good).der, ""},
        {"RSA 3072 with PSS", support::selfSigned(with([](auto& s) { s.rsaPss = true; }), support::Key::rsa(3072)).der,
         ""},
        {"issued", support::issue(ca, good).der, "camera returned a certificate that is not self-signed"},
        {"RSA 1024", support::selfSigned(good, support::Key::rsa(1024)).der,
         "camera returned a certificate without a supported RSA or NIST ECC key"},
        {"P-521", support::selfSigned(good, support::Key::ec("P-521")).der,
         "camera returned a certificate without a supported RSA or NIST ECC key"},
        {"SHA-1", support::selfSigned(with([](auto& s) { s.digest = "SHA1"; })).der,
         "camera returned a certificate without a supported SHA-2 signature"},
        {"expired",
         support::selfSigned(with([&](auto& s) { s.notAfter = support::fromNow(-std::chrono::hours(1)); })).der,
         "camera returned a certificate that is not currently valid"},
        {"validity 301 s longer",
         support::selfSigned(with([&](auto& s) { s.notAfter = na + std::chrono::seconds(301); })).der,
         "camera returned a certificate with a different validity period from the request"},
        {"validity 300 s earlier",
         support::selfSigned(with([&](auto& s) { s.notBefore = nb - std::chrono::seconds(300); })).der, ""},
        {"other common name", support::selfSigned(with([](auto& s) { s.subject = "CN=cam"; })).der,
         "camera returned common name \"cam\" instead of \"10.0.0.2\""},
        {"missing SAN", support::selfSigned(with([](auto& s) { s.ipAddresses = {"10.0.0.3"}; })).der,
         "camera returned an unacceptable certificate: the certificate is missing requested subject alternative "
         "name \"10.0.0.2\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r =
            validateCreatedSelfSigned(c.der, "10.0.0.2", {"10.0.0.2"}, false, "10.0.0.2", nb, na, support::now());
        if (std::string_view(c.want).empty()) {
            EXPECT_TRUE(r) << r.error().text();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.want);
        }
    }
}

// An entry without ports counts as port 443 only. The name compares case-insensitively ("https"
// and "HTTPS"). A disabled entry matches no port.
TEST(HTTPSEnabledOnPort, AnEmptyPortListMeans443) {
    const std::vector<onvif::NetworkProtocol> listed{{.Name = "https", .Enabled = true, .Ports = {8443}}};
    const std::vector<onvif::NetworkProtocol> unlisted{{.Name = "HTTPS", .Enabled = true}};
    const std::vector<onvif::NetworkProtocol> off{{.Name = "HTTPS", .Enabled = false, .Ports = {443}}};
    EXPECT_TRUE(httpsEnabledOnPort(listed, 8443));
    EXPECT_FALSE(httpsEnabledOnPort(listed, 443));
    EXPECT_TRUE(httpsEnabledOnPort(unlisted, 443));
    EXPECT_FALSE(httpsEnabledOnPort(unlisted, 8443));
    EXPECT_FALSE(httpsEnabledOnPort(off, 443));
}

}  // namespace
}  // namespace workflow
