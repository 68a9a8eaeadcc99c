// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "camsim/fixture.h"

namespace camsimtest {
namespace {

using namespace std::chrono_literals;

// Wraps children in an element of the advanced security namespace, so pathOp("X", "<A/>") yields
// "<X " + kSecurity + "><A/></X>", which Soap::call then puts in an authenticated envelope.
std::string pathOp(std::string_view name, std::string_view children) {
    return fmt::format("<{} {}>{}</{}>", name, kSecurity, children, name);
}

// httpsScenario plus a second identity (k2, c2, p2) that is not assigned.
camsim::Scenario twoIdentities() {
    auto s = httpsScenario();
    s.inventory.addIdentity("k2", "c2", "p2", "camera two");
    return s;
}

// Reads the certificate from a fresh state snapshot and dereferences the lookup directly, so
// certId must name a certificate the camera holds.
base::Bytes der(const camsim::Camera& cam, std::string_view certId) {
    const auto state = cam.state();
    return state.certificate(certId)->der;
}

// The plain scenario assigns no certification path, so an HTTPS listener that is merely enabled
// has no identity to present and every handshake fails, while the HTTP port keeps answering.
TEST(CamsimTls, WithoutAnAssignmentHandshakesAreRefused) {
    auto s = plainScenario();
    s.protocols.https.enabled = true;
    auto cam = startCamera(s);
    auto chain = presentedChain(cam->httpsPort());
    EXPECT_FALSE(chain);
    // Plain HTTP is unaffected.
    EXPECT_EQ(Soap(*cam).call("<GetNetworkProtocols " + std::string(kDevice) + "/>").status, 200);
}

// A manual clock makes the 20 second activation delay exact: the camera only sees time move when
// the test advances it.
TEST(CamsimTls, NewAssignmentIsPresentedAfterTheActivationDelay) {
    base::ManualClock clock(base::Time::fromCivil(2030, 3, 1));
    auto s = twoIdentities();
    s.timing.activationDelay = 20s;
    auto cam = startCamera(s, &clock);
    Soap soap(*cam, &clock);
    // An empty Bytes stands for a failed handshake or an empty chain, so a comparison with der()
    // fails instead of dereferencing nothing.
    auto leaf = [&] {
        auto chain = presentedChain(cam->httpsPort());
        return chain && !chain->empty() ? chain->front() : base::Bytes{};
    };
    ASSERT_EQ(leaf(), der(*cam, "c1"));

    auto r = soap.call(pathOp("ReplaceServerCertificateAssignment",
                              "<OldCertificationPathID>p1</OldCertificationPathID>"
                              "<NewCertificationPathID>p2</NewCertificationPathID>"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(texts(soap.call(pathOp("GetAssignedServerCertificates", "")).body, "CertificationPathID"),
              std::vector<std::string>{"p2"});
    // GetAssignedServerCertificates already reports p2, yet the listener still presents c1 until
    // the delay has passed.
    EXPECT_EQ(leaf(), der(*cam, "c1"));
    // 19 s is one second short of the 20 s delay, so c1 stays; the next 2 s make 21 s in total and
    // c2 takes over.
    clock.advance(19s);
    EXPECT_EQ(leaf(), der(*cam, "c1"));
    clock.advance(2s);
    EXPECT_EQ(leaf(), der(*cam, "c2"));

    // A removed assignment stops HTTPS after the same delay.
    ASSERT_EQ(
        soap.call(pathOp("RemoveServerCertificateAssignment", "<CertificationPathID>p2</CertificationPathID>")).status,
        200);
    EXPECT_EQ(leaf(), der(*cam, "c2"));
    // 21 s after the removal is past the 20 s delay, so no assignment remains and the handshake
    // fails.
    clock.advance(21s);
    EXPECT_FALSE(presentedChain(cam->httpsPort()));
}

TEST(CamsimTls, QuirkKeepsPresentingTheOldCertificate) {
    auto s = twoIdentities();
    // With this quirk the replace still succeeds and is recorded, but the listener goes on
    // presenting c1.
    s.quirks.keepPresentingOldCertificate = true;
    auto cam = startCamera(s);
    Soap soap(*cam);
    ASSERT_EQ(soap.call(pathOp("ReplaceServerCertificateAssignment",
                               "<OldCertificationPathID>p1</OldCertificationPathID>"
                               "<NewCertificationPathID>p2</NewCertificationPathID>"))
                  .status,
              200);
    auto chain = presentedChain(cam->httpsPort());
    ASSERT_TRUE(chain) << chain.error().text();
    EXPECT_EQ(chain->front(), der(*cam, "c1"));
}

TEST(CamsimTls, AssignmentNeedsAPrivateKeyAndRespectsTheMaximum) {
    auto s = twoIdentities();
    // Key k3 has no private key; certificate c3 on it and path p3 holding only c3 give the first
    // case a leaf that cannot serve TLS.
    camsim::InventoryKey pub;
    pub.id = "k3";
    pub.hasPrivateKey = false;
    s.inventory.keys.push_back(pub);
    camsim::InventoryCertificate cert;
    cert.id = "c3";
    cert.keyId = "k3";
    s.inventory.certificates.push_back(cert);
    s.inventory.paths.push_back({"p3", "", {"c3"}});
    auto cam = startCamera(s);
    Soap soap(*cam);
    struct Case {
        std::string name, request, code;
    };
    // Each case must fault with its code. The maximum case adds p2 while p1 is still assigned, and
    // the replace and remove cases name p2, which was never assigned.
    const Case cases[] = {
        {"leaf without private key",
         pathOp("AddServerCertificateAssignment", "<CertificationPathID>p3</CertificationPathID>"), "ter:NoPrivateKey"},
        {"beyond the TLS maximum",
         pathOp("AddServerCertificateAssignment", "<CertificationPathID>p2</CertificationPathID>"),
         "ter:MaximumNumberOfCertificationPathsReached"},
        {"unknown path", pathOp("AddServerCertificateAssignment", "<CertificationPathID>nopath</CertificationPathID>"),
         "ter:InvalidArgVal"},
        {"replace an unassigned path",
         pathOp(
             "ReplaceServerCertificateAssignment",
             "<OldCertificationPathID>p2</OldCertificationPathID><NewCertificationPathID>p1</NewCertificationPathID>"),
         "ter:InvalidArgVal"},
        {"remove an unassigned path",
         pathOp("RemoveServerCertificateAssignment", "<CertificationPathID>p2</CertificationPathID>"),
         "ter:InvalidArgVal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(hasCode(soap.call(c.request), c.code));
    }
    // None of the five refused requests may change the assignments, so only p1 from the scenario
    // remains.
    EXPECT_EQ(cam->state().tlsServerAssignments, std::vector<std::string>{"p1"});
}

TEST(CamsimTls, ScenarioRestrictsVersions) {
    // The camera's range comes from the scenario, and clientMin and clientMax go to
    // presentedChain; each case pins one client side to TLS1_2_VERSION or TLS1_3_VERSION and
    // passes 0 for the other.
    struct Case {
        std::string name;
        camsim::TlsVersion min, max;
        int clientMin, clientMax;
        bool works;
    };
    const Case cases[] = {
        {"1.3 only refuses a 1.2 client", camsim::TlsVersion::Tls13, camsim::TlsVersion::Tls13, 0, TLS1_2_VERSION,
         false},
        {"1.3 only serves 1.3", camsim::TlsVersion::Tls13, camsim::TlsVersion::Tls13, TLS1_3_VERSION, 0, true},
        {"1.2 only refuses a 1.3 client", camsim::TlsVersion::Tls12, camsim::TlsVersion::Tls12, TLS1_3_VERSION, 0,
         false},
        {"default serves 1.2", camsim::TlsVersion::Tls12, camsim::TlsVersion::Tls13, 0, TLS1_2_VERSION, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts its own camera because the TLS range is part of the scenario it is
        // started with.
        auto s = httpsScenario();
        s.protocols.tlsMin = c.min;
        s.protocols.tlsMax = c.max;
        auto cam = startCamera(s);
        // Only whether the handshake produced a chain is compared, not which certificate it holds.
        EXPECT_EQ(presentedChain(cam->httpsPort(), c.clientMin, c.clientMax).has_value(), c.works);
    }
}

}  // namespace
}  // namespace camsimtest
