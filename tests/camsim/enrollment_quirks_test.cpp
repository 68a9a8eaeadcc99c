// SPDX-License-Identifier: Apache-2.0
// Firmware faults that a CA enrollment must notice: an assignment change that is acknowledged but not
// made, and an uploaded certificate recorded against the wrong key.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "camsim/fixture.h"
#include "support/test_ca.h"

namespace camsimtest {
namespace {

// Same shape as the device helper, but for the security service: kSecurity goes into the opening
// tag of `name`.
std::string sec(std::string_view name, std::string_view children = {}) {
    return fmt::format("<{} {}>{}</{}>", name, kSecurity, children, name);
}

// A single CertificationPathID child for the assignment operations.
std::string pathArg(std::string_view id) {
    return fmt::format("<CertificationPathID>{}</CertificationPathID>", id);
}

// k1/c1/p1 assigned to TLS, k2/c2/p2 spare.
camsim::Scenario twoIdentities(bool ignoreAssignments, bool misbind) {
    auto s = httpsScenario();
    s.inventory.addIdentity("k2", "c2", "p2", "camera two");
    // Two TLS paths are allowed, so that in the faithful run a second assignment can actually be
    // added.
    s.capabilities.maximumNumberOfTLSCertificationPaths = 2;
    s.quirks.ignoreServerAssignmentChanges = ignoreAssignments;
    s.quirks.misbindUploadedCertificates = misbind;
    return s;
}

TEST(CamsimEnrollmentQuirks, AssignmentChangesAcknowledgedButNotMade) {
    // Runs both quirk settings, each against a fresh camera, so no state carries over between
    // runs.
    for (const bool quirk : {false, true}) {
        SCOPED_TRACE(quirk);
        auto cam = startCamera(twoIdentities(quirk, false));
        Soap soap(*cam);

        auto replaced = soap.call(sec("ReplaceServerCertificateAssignment",
                                      "<OldCertificationPathID>p1</OldCertificationPathID>"
                                      "<NewCertificationPathID>p2</NewCertificationPathID>"));
        ASSERT_EQ(replaced.status, 200) << replaced.body;
        // With the quirk, the replace still answers 200, but p1 remains the only assigned path.
        EXPECT_EQ(cam->state().tlsServerAssignments, std::vector<std::string>{quirk ? "p1" : "p2"});

        // Picks whichever path is not assigned in this run, so the Add is a real change.
        // Faithfully p2 is assigned and p1 is added, giving two; under the quirk p2 is added and
        // the count stays at one.
        const std::string other = quirk ? "p2" : "p1";
        auto added = soap.call(sec("AddServerCertificateAssignment", pathArg(other)));
        ASSERT_EQ(added.status, 200) << added.body;
        EXPECT_EQ(cam->state().tlsServerAssignments.size(), quirk ? 1u : 2u);
        // The read-back over SOAP must agree with the camera's internal state.
        EXPECT_EQ(texts(soap.call(sec("GetAssignedServerCertificates")).body, "CertificationPathID").size(),
                  quirk ? 1u : 2u);

        // The request is still checked before the quirk swallows it.
        auto unknown = soap.call(sec("AddServerCertificateAssignment", pathArg("p9")));
        // An unknown path is refused with 400 in both runs.
        EXPECT_EQ(unknown.status, 400) << unknown.body;
        EXPECT_TRUE(hasCode(unknown, "ter:InvalidCertificationPathID")) << unknown.body;
    }
}

TEST(CamsimEnrollmentQuirks, UploadedCertificateBoundToAnotherKey) {
    for (const bool quirk : {false, true}) {
        SCOPED_TRACE(quirk);
        auto cam = startCamera(twoIdentities(false, quirk));
        Soap soap(*cam);
        const auto before = cam->state();
        // Uploads DER as base64 and returns the CertificateID and KeyID from the answer. The
        // status check uses EXPECT so that one bad upload still lets the rest run.
        auto upload = [&](const base::Bytes& der) {
            auto r = soap.call(sec("UploadCertificate", "<Certificate>" + base::base64Encode(der) + "</Certificate>"));
            EXPECT_EQ(r.status, 200) << r.body;
            return std::pair{text(r.body, "CertificateID"), text(r.body, "KeyID")};
        };

        // c1's public key is k1's.
        const auto [certId, keyId] = upload(before.certificate("c1")->der);
        // c1's public key belongs to k1, yet under the quirk the answer and the record name k2.
        EXPECT_EQ(keyId, quirk ? "k2" : "k1");
        const auto after = cam->state();
        ASSERT_NE(after.certificate(certId), nullptr);
        // The stored certificate must carry the same KeyID the answer reported.
        EXPECT_EQ(after.certificate(certId)->keyId, keyId);

        // A certificate no key matches still gets its own public-key entry.
        const auto foreign = support::selfSigned({.subject = "CN=issuer"});
        // A freshly generated key matches neither camera key, so the upload creates one new
        // public-key entry. The c1 upload matched an existing key and added none, so the total
        // grows by exactly one.
        const auto [issuerId, issuerKey] = upload(foreign.der);
        const auto last = cam->state();
        ASSERT_NE(last.key(issuerKey), nullptr);
        EXPECT_EQ(last.key(issuerKey)->publicKeyDer, foreign.key.publicDer());
        EXPECT_EQ(last.keys.size(), before.keys.size() + 1);
    }
}

TEST(CamsimEnrollmentQuirks, OffByDefaultAndNamedInScenarios) {
    // Both quirks default to false.
    EXPECT_FALSE(camsim::Quirks{}.ignoreServerAssignmentChanges || camsim::Quirks{}.misbindUploadedCertificates);
    // The snake_case JSON names in a scenario map onto the two quirk fields.
    auto s = camsim::parseScenario(
        R"({"quirks": {"ignore_server_assignment_changes": true, "misbind_uploaded_certificates": true}})");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_TRUE(s->quirks.ignoreServerAssignmentChanges && s->quirks.misbindUploadedCertificates);
}

}  // namespace
}  // namespace camsimtest
