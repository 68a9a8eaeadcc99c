// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/text.h"
#include "support/onvif_schema.h"
#include "support/test_ca.h"
#include "workflow/self_signed_fixture.h"

namespace workflow {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using workflowtest::changingOperations;
using workflowtest::httpsScenario;
using workflowtest::Keystore;
using workflowtest::operationNames;
using workflowtest::plainScenario;

// Suffix of the error when the camera made the new assignment and the run kept it. Tests use
// EndsWith on it to tell a kept assignment from an undone one.
constexpr const char* kKeep = "; the new assignment was preserved and HTTP remains enabled";

class SelfSignedTest : public workflowtest::CameraTest {
  protected:
    // The defaults are an empty request, no fingerprint callback and the background context. Each
    // call builds a new Manager from the current m_options, so it follows the most recent start.
    base::Result<SetupResult> run(const SelfSignedRequest& request = {}, const ConfirmFingerprint& confirm = nullptr,
                                  const base::Context& ctx = base::Context::background()) {
        return manager().SelfSigned(ctx, request, confirm);
    }
    // Reads the simulator's state rather than the run's result. A missing HTTPS entry counts as
    // off.
    [[nodiscard]] bool httpsOn() const {
        const auto state = m_camera->state();
        const auto* https = state.protocol("HTTPS");
        return https && https->enabled;
    }
};

// A camera with no identity gets key, certificate and path, then an added assignment. HTTPS is
// enabled last, and HTTP stays on.
TEST_F(SelfSignedTest, FreshCameraGetsANewIdentityNextToHTTP) {
    start(plainScenario());
    // Taken before the run so NotBefore can be bounded from both sides.
    const base::Time began = m_clock->now();
    int asked = 0;
    // Counts prompts. A run that creates an identity asks exactly once, for its own certificate.
    const auto result = run({}, [&](const trust::Certificate& c, CertificateOrigin origin) {
        ++asked;
        EXPECT_TRUE(c.SelfSigned);
        EXPECT_EQ(origin, CertificateOrigin::CreatedByThisRun);
        return true;
    });
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(result->Action, "created");
    EXPECT_TRUE(result->CreatedNewIdentity);
    EXPECT_EQ(result->Certificate.DER, workflowtest::presentedLeaf(*m_camera));
    EXPECT_EQ(result->Certificate.CommonName, "127.0.0.1");
    EXPECT_EQ(result->HTTPSURL, m_camera->httpsDeviceUrl());
    EXPECT_EQ(result->Inspection.AssignedPathIDs, std::vector<std::string>{result->PathID});
    // Add rather than Replace, since nothing was assigned. SetNetworkProtocols comes only after
    // the assignment exists.
    EXPECT_THAT(changingOperations(*m_camera),
                ElementsAre("CreateECCKeyPair", "CreateSelfSignedCertificate", "CreateCertificationPath",
                            "AddServerCertificateAssignment", "SetNetworkProtocols"));
    EXPECT_TRUE(httpsOn());
    const auto state = m_camera->state();
    ASSERT_TRUE(state.protocol("HTTP"));
    EXPECT_TRUE(state.protocol("HTTP")->enabled);
    // The key, certificate and path all carry the same alias.
    for (const auto& alias : {state.key(result->KeyID)->alias, state.certificate(result->CertificateID)->alias,
                              state.path(result->PathID)->alias})
        EXPECT_EQ(alias, "Orbelin Vestrel");
    EXPECT_THAT(m_log.lines(), ::testing::IsSupersetOf({
                                   "Creating a device-held P-256 ECC key...",
                                   "Creating the self-signed camera certificate...",
                                   "Certificate assigned. Enabling HTTPS while retaining HTTP...",
                               }));
    // Valid from five minutes back for the default 365 days, in the whole seconds that were sent.
    EXPECT_GE(result->Certificate.NotBefore, began.truncateToSecond() - std::chrono::seconds(300));
    // The fixture clock starts 900 ms into a second. If the run starts at T+0.9 s, it sends T.
    // NotBefore is then T-300 s, which lies between the truncated start minus 300 s and the
    // current time minus 300 s.
    EXPECT_LE(result->Certificate.NotBefore, m_clock->now() - std::chrono::seconds(300));
    // The lifetime is the 365 requested days plus the 300 s of backdating.
    EXPECT_EQ(result->Certificate.NotAfter - result->Certificate.NotBefore,
              std::chrono::days(365) + std::chrono::seconds(300));

    // The JSON form uses snake_case keys and leaves out "warnings" when there are none.
    const auto json = toJson(*result);
    EXPECT_EQ(json["action"], "created");
    EXPECT_EQ(json["created_new_identity"], true);
    EXPECT_EQ(json["path_id"], result->PathID);
    EXPECT_EQ(json["certificate"]["fingerprint"], result->Certificate.Fingerprint);
    EXPECT_FALSE(json.contains("warnings"));
}

// Every request of a whole run is what the schemas allow, apart from the extension whose `critical`
// is left out when false, which cameras expect.
TEST_F(SelfSignedTest, RequestsOfAWholeRunMatchTheSchemas) {
    start(plainScenario());
    const auto result = run({.SANs = {"cam.local"}});
    ASSERT_TRUE(result) << result.error().text();
    for (const auto& op : m_camera->operations()) {
        SCOPED_TRACE(op.operation);
        // Every recorded request body is checked, reads included.
        const auto verdict = support::validateOnvifMessage(op.body);
        for (const auto& line : base::split(verdict.errors, "\n")) {
            // Splitting on "\n" can yield empty pieces, such as after a trailing newline; only
            // non-empty lines must be the tolerated extnValue complaint.
            if (line.empty()) continue;
            EXPECT_THAT(line, HasSubstr("extnValue': This element is not expected. Expected is ( "));
        }
    }
}

// The stock HTTPS scenario serves k1/c1/p1. A healthy identity is confirmed once, with origin
// Existing and the stored c1 fingerprint, and nothing on the camera changes.
TEST_F(SelfSignedTest, HealthyIdentityIsOnlyVerified) {
    start(httpsScenario());
    std::vector<std::string> asked;
    const auto result = run({}, [&](const trust::Certificate& c, CertificateOrigin origin) {
        asked.push_back(c.Fingerprint);
        EXPECT_EQ(origin, CertificateOrigin::Existing);
        return true;
    });
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->Action, "verified");
    EXPECT_FALSE(result->CreatedNewIdentity);
    EXPECT_EQ(result->KeyID, "k1");
    EXPECT_EQ(result->CertificateID, "c1");
    EXPECT_EQ(result->PathID, "p1");
    EXPECT_THAT(asked, ElementsAre(trust::Fingerprint(workflowtest::storedCertificate(*m_camera, "c1"))));
    EXPECT_THAT(changingOperations(*m_camera), IsEmpty());
}

// The identity is kept, and the only change is switching HTTPS on.
TEST_F(SelfSignedTest, VerifyEnablesHTTPSWhenTheIdentityIsNotServedYet) {
    auto scenario = httpsScenario();
    scenario.protocols.https.enabled = false;
    start(scenario);
    const auto result = run();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->Action, "verified");
    EXPECT_THAT(changingOperations(*m_camera), ElementsAre("SetNetworkProtocols"));
    EXPECT_THAT(m_log.lines(), Contains("Enabling HTTPS while retaining HTTP..."));
}

// In both branches, declining fails with the same text and the keystore matches its starting
// state. In the create branch, no path is ever requested, so the prompt comes before
// CreateCertificationPath.
TEST_F(SelfSignedTest, DeclinedFingerprintChangesNothing) {
    struct Case {
        const char* name;
        camsim::Scenario scenario;
    };
    for (const auto& c : {Case{"verify", httpsScenario()}, Case{"create", plainScenario()}}) {
        SCOPED_TRACE(c.name);
        start(c.scenario);
        const Keystore before = keystore();
        const auto result = run({}, [](const trust::Certificate&, CertificateOrigin) { return false; });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "certificate fingerprint was not accepted");
        EXPECT_EQ(keystore(), before);
        EXPECT_THAT(operationNames(*m_camera), Not(Contains("CreateCertificationPath")));
    }
}

// Each case spoils one property of the stock certificate or key. The run must rotate and log that
// exact reason. The expiring case relies on a default renew-before of 30 days, as its reason text
// shows.
TEST_F(SelfSignedTest, UnhealthyIdentityIsRotatedWithItsReason) {
    struct Case {
        const char* name;
        std::function<void(camsim::InventoryCertificate&, camsim::InventoryKey&)> change;
        SelfSignedRequest request;
        const char* reason;
    };
    const Case cases[] = {
        {"forced", [](auto&, auto&) {}, {.ForceRenewal = true}, "renewal was explicitly requested"},
        {"expiring",
         [](auto& c, auto&) { c.notAfter = std::chrono::days(20); },
         {},
         "the active certificate expires within 30 day(s)"},
        {"weak key",
         [](auto&, auto& k) {
             k.algorithm = "rsa-2048";
             k.privateKeyPem = support::Key::rsa(1024).pem();
         },
         {},
         "the active certificate does not use a supported RSA or NIST ECC key"},
        {"SHA-1",
         [](auto& c, auto&) { c.signatureAlgorithm = "1.2.840.10045.4.1"; },
         {},
         "the active certificate does not use a supported SHA-2 signature"},
        {"wrong name",
         [](auto& c, auto&) {
             c.commonName = "other.example";
             c.ipAddresses.clear();
             c.dnsNames = {"other.example"};
         },
         {},
         "the certificate is missing requested subject alternative name \"127.0.0.1\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scenario = httpsScenario();
        // The change is applied to the first inventory certificate and key before the camera
        // starts.
        c.change(scenario.inventory.certificates.front(), scenario.inventory.keys.front());
        start(scenario);
        const base::Bytes old = workflowtest::storedCertificate(*m_camera, "c1");
        const auto result = run(c.request);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(result->Action, "rotated");
        EXPECT_TRUE(result->CreatedNewIdentity);
        EXPECT_THAT(m_log.lines(), Contains(std::string("Self-signed certificate renewal required: ") + c.reason));
        EXPECT_NE(result->Certificate.DER, old);
        EXPECT_EQ(result->Certificate.DER, workflowtest::presentedLeaf(*m_camera));
        // HTTPS already served on the port, so the web server is not switched again.
        EXPECT_THAT(changingOperations(*m_camera),
                    ElementsAre("CreateECCKeyPair", "CreateSelfSignedCertificate", "CreateCertificationPath",
                                "ReplaceServerCertificateAssignment"));
        // The old identity stays for cleanup.
        const auto state = m_camera->state();
        // Rotation reassigns but deletes none of k1, c1 or p1.
        EXPECT_TRUE(state.key("k1") && state.certificate("c1") && state.path("p1"));
        EXPECT_EQ(state.tlsServerAssignments, std::vector<std::string>{result->PathID});
    }
}

// Over an https device URL the connection trusts only the old certificate; switching HTTPS again
// would meet the new one through it.
TEST_F(SelfSignedTest, RotationOverPinnedHTTPS) {
    // https=true selects the HTTPS device URL and sets PinDER to the starting leaf.
    start(httpsScenario(), /*https=*/true);
    const auto result = run({.ForceRenewal = true});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->Action, "rotated");
    EXPECT_EQ(result->Certificate.DER, workflowtest::presentedLeaf(*m_camera));
    // HTTPS is already on, and the pinned connection would reject the new leaf, so the run must
    // not touch the protocols.
    EXPECT_THAT(changingOperations(*m_camera), Not(Contains("SetNetworkProtocols")));
}

// By default, a certificate without the requested SANs is accepted with a warning and empty name
// lists.
TEST_F(SelfSignedTest, OmittedSANsWarnUnlessRequired) {
    auto scenario = plainScenario();
    scenario.quirks.omitSelfSignedSANs = true;
    start(scenario);
    auto result = run();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_THAT(result->Warnings,
                ElementsAre(HasSubstr("The camera omitted the requested subject alternative names.")));
    EXPECT_FALSE(result->Certificate.DNSNames);
    EXPECT_THAT(result->Certificate.IPAddresses, IsEmpty());

    // A fresh camera with RequireSANs refuses the same certificate, and the undo leaves an empty
    // keystore.
    start(scenario);
    result = run({.RequireSANs = true});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "camera returned an unacceptable certificate: the certificate is missing required subject alternative "
              "names");
    EXPECT_EQ(keystore(), Keystore{});
}

TEST_F(SelfSignedTest, ValidityMayDifferByFiveMinutesAtMost) {
    struct Case {
        std::int64_t shift;
        bool accepted;
    };
    // The camera shifts its certificate's validity by the given seconds. A shift of 300 s in
    // either direction is accepted; 301 s is refused.
    for (const auto& c : {Case{300, true}, Case{-300, true}, Case{301, false}, Case{-301, false}}) {
        SCOPED_TRACE(c.shift);
        auto scenario = plainScenario();
        scenario.quirks.selfSignedValidityShiftSeconds = c.shift;
        start(scenario);
        const auto result = run();
        EXPECT_EQ(result.has_value(), c.accepted) << (result ? "" : result.error().text());
        if (c.accepted) continue;
        // A later start is also not yet valid; both are refusals of what the camera made.
        EXPECT_THAT(result.error().text(), ::testing::StartsWith("camera returned a certificate "));
        // Only an earlier shift is guaranteed the exact mismatch text. A later start may instead
        // be refused as not yet valid, so the general check is just the prefix.
        if (c.shift < 0) {
            EXPECT_EQ(result.error().text(),
                      "camera returned a certificate with a different validity period from the request");
        }
        EXPECT_EQ(keystore(), Keystore{});
    }
}

// Every refusal here happens before any changing request. ValidDays must lie in 1..3650 and
// RenewBeforeDays in 0..3650. There must be room for one more key, one more certificate and one
// more path.
TEST_F(SelfSignedTest, RefusesWhatItShouldNotManageBeforeAnyChange) {
    struct Case {
        const char* name;
        std::function<void(camsim::Scenario&)> change;
        SelfSignedRequest request;
        const char* want;
    };
    const Case cases[] = {
        {"CA-issued",
         [](camsim::Scenario& s) {
             // The CA certificate needs a key of its own.
             s.inventory.keys.push_back({.id = "kca"});
             s.inventory.certificates.front().issuer = "ca";
             // An issuer must be listed before what it signs.
             s.inventory.certificates.insert(s.inventory.certificates.begin(),
                                             {.id = "ca", .keyId = "kca", .commonName = "CA", .ca = true});
         },
         {},
         "the active certificate is not self-signed; use CA enrollment and rotation instead"},
        {"two assignments",
         [](camsim::Scenario& s) {
             // Raising the path capacity lets the second path exist, so the refusal comes from the
             // two assignments.
             s.capabilities.maximumNumberOfTLSCertificationPaths = 2;
             s.inventory.paths.push_back({.id = "p2", .certificateIds = {"c1"}});
             s.inventory.tlsServerAssignments = {"p1", "p2"};
         },
         {},
         "camera has multiple TLS assignments; remove or consolidate them before managing one self-signed "
         "identity"},
        {"valid days too many",
         [](camsim::Scenario&) {},
         {.ValidDays = 3651, .ForceRenewal = true},
         "valid days must be between 1 and 3650"},
        {"valid days negative",
         [](camsim::Scenario&) {},
         {.ValidDays = -1, .ForceRenewal = true},
         "valid days must be between 1 and 3650"},
        {"renew-before negative",
         [](camsim::Scenario&) {},
         {.RenewBeforeDays = -1, .ForceRenewal = true},
         "renew-before days must be between 0 and 3650"},
        {"keys full",
         [](camsim::Scenario& s) { s.capabilities.maximumNumberOfKeys = 1; },
         {.ForceRenewal = true},
         "camera lacks temporary key, certificate, or path capacity for safe self-signed rotation"},
        {"a certificate that does not decode still takes a place",
         [](camsim::Scenario& s) {
             // With c1 and the undecodable certificate, both certificate places are used, so there
             // is no room for a new one.
             s.capabilities.maximumNumberOfCertificates = 2;
             s.inventory.certificates.push_back({.id = "junk", .keyId = "k1", .content = base::Bytes{1}});
         },
         {.ForceRenewal = true},
         "camera lacks temporary key, certificate, or path capacity for safe self-signed rotation"},
        {"paths full",
         [](camsim::Scenario& s) { s.capabilities.maximumNumberOfCertificationPaths = 1; },
         {.ForceRenewal = true},
         "camera lacks temporary key, certificate, or path capacity for safe self-signed rotation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scenario = httpsScenario();
        c.change(scenario);
        start(scenario);
        const auto result = run(c.request);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), c.want);
        EXPECT_THAT(changingOperations(*m_camera), IsEmpty());
    }
}

// A key reported without a private key takes no slot unless it is generating or corrupt. (The
// simulator itself counts every key, so a run that passes the check meets its refusal.)
TEST_F(SelfSignedTest, KeysWithoutPrivateKeyCountOnlyWhenUnfinished) {
    // With status "ok", the uploaded key is ignored by the capacity check. The run then starts
    // changing the camera, but the simulator refuses the new key, and nothing remains. With
    // "corrupt", the key takes the second slot, and the check refuses before any change.
    struct Case {
        const char* status;
        bool passesCheck;
    };
    for (const auto& c : {Case{"ok", true}, Case{"corrupt", false}}) {
        SCOPED_TRACE(c.status);
        auto scenario = httpsScenario();
        scenario.capabilities.maximumNumberOfKeys = 2;
        scenario.inventory.keys.push_back(
            {.id = "pub", .alias = "uploaded", .status = c.status, .hasPrivateKey = false});
        start(scenario);
        const Keystore before = keystore();
        const auto result = run({.ForceRenewal = true});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text() ==
                      "camera lacks temporary key, certificate, or path capacity for safe self-signed rotation",
                  !c.passesCheck);
        EXPECT_EQ(!changingOperations(*m_camera).empty(), c.passesCheck);
        EXPECT_EQ(keystore(), before);
    }
}

// A fault at each exchange that changes the camera: before the assignment nothing of the run
// remains (also an object whose answer was lost); an assignment the camera made is kept.
TEST_F(SelfSignedTest, FaultAtEachChangeUndoesOrKeeps) {
    using camsim::FaultAction;
    // Each action is paired with a name used only in the trace.
    const std::pair<FaultAction, const char*> actions[] = {{FaultAction::Fault, "fault"},
                                                           {FaultAction::CommitThenFail, "commit_then_fail"},
                                                           {FaultAction::CommitThenDrop, "commit_then_drop"},
                                                           {FaultAction::Ignore, "ignore"}};
    // The creations that come before any assignment. A fault at any of them must leave the empty
    // keystore of plainScenario.
    const char* beforeAssignment[] = {"CreateECCKeyPair", "CreateSelfSignedCertificate", "CreateCertificationPath"};
    for (const auto& [action, actionName] : actions) {
        for (const char* op : beforeAssignment) {
            SCOPED_TRACE(fmt::format("{} {}", actionName, op));
            auto scenario = plainScenario();
            scenario.faults[op] = fault(action);
            start(scenario);
            const auto result = run();
            ASSERT_FALSE(result);
            EXPECT_EQ(keystore(), Keystore{});
            EXPECT_THAT(result.error().text(), Not(HasSubstr(kKeep)));
        }
        // This trace lasts to the end of the outer iteration and covers the assignment case only.
        SCOPED_TRACE(fmt::format("{} AddServerCertificateAssignment", actionName));
        auto scenario = plainScenario();
        scenario.faults["AddServerCertificateAssignment"] = fault(action);
        start(scenario);
        const auto result = run();
        ASSERT_FALSE(result);
        const Keystore after = keystore();
        // The outcome depends on whether the camera really made the assignment. A plain fault
        // leaves nothing. A claimed success that was not acted on is detected and undone. A made
        // assignment with a failed or lost answer is kept.
        if (action == FaultAction::Fault) {
            EXPECT_EQ(after, Keystore{});
        } else if (action == FaultAction::Ignore) {
            // The camera claimed success; HTTPS then never presents the certificate, and the list
            // read back shows nothing was assigned, so nothing is kept.
            EXPECT_EQ(after, Keystore{});
            EXPECT_THAT(result.error().text(), HasSubstr("; the camera did not make the new assignment"));
            EXPECT_THAT(result.error().text(), Not(HasSubstr(kKeep)));
        } else {
            // Only the new path remains, and it is the assigned one. Its certificate and key are
            // kept with it.
            EXPECT_EQ(after.assigned.size(), 1u);
            EXPECT_EQ(after.paths, after.assigned);
            EXPECT_THAT(result.error().text(), EndsWith(kKeep));
        }
    }
    // SetNetworkProtocols comes after the assignment, so any fault there keeps the assignment and
    // ends with the same suffix.
    for (const auto& [action, actionName] : actions) {
        SCOPED_TRACE(fmt::format("{} SetNetworkProtocols", actionName));
        auto scenario = plainScenario();
        scenario.faults["SetNetworkProtocols"] = fault(action);
        start(scenario);
        const auto result = run();
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error().text(), EndsWith(kKeep));
        EXPECT_EQ(keystore().assigned.size(), 1u);
    }
}

// CommitThenDrop means the camera acted but the answer was lost. The run must still find and
// delete the object, and the old leaf must keep serving.
TEST_F(SelfSignedTest, LostAnswersOfRotationLeaveTheOldIdentityServing) {
    for (const char* op : {"CreateECCKeyPair", "CreateSelfSignedCertificate", "CreateCertificationPath"}) {
        SCOPED_TRACE(op);
        auto scenario = httpsScenario();
        scenario.faults[op] = fault(camsim::FaultAction::CommitThenDrop);
        start(scenario);
        const Keystore before = keystore();
        const base::Bytes old = workflowtest::presentedLeaf(*m_camera);
        const auto result = run({.ForceRenewal = true});
        ASSERT_FALSE(result);
        EXPECT_EQ(keystore(), before);
        EXPECT_EQ(workflowtest::presentedLeaf(*m_camera), old);
    }
}

// The assignment answer is dropped. Because skip is 1, the first GetAssignedServerCertificates
// read succeeds and the second fails. With the assignment state unknown, nothing is deleted, and
// one key, one certificate and one path remain.
TEST_F(SelfSignedTest, UnreadableAssignmentsAfterALostAnswerDeleteNothing) {
    auto scenario = plainScenario();
    scenario.faults["AddServerCertificateAssignment"] = fault(camsim::FaultAction::Drop);
    // The inspection reads the assignments once; the read-back after the lost answer fails.
    auto unreadable = fault(camsim::FaultAction::Fault);
    unreadable.skip = 1;
    scenario.faults["GetAssignedServerCertificates"] = unreadable;
    start(scenario);
    const auto result = run();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().text(), HasSubstr("the TLS assignment state is unknown"));
    const Keystore after = keystore();
    EXPECT_EQ(after.keys.size(), 1u);
    EXPECT_EQ(after.certificates.size(), 1u);
    EXPECT_EQ(after.paths.size(), 1u);
}

// The key is made but its answer is lost, and the second key listing fails. The run cannot find
// the key's ID, so the error names it by alias.
TEST_F(SelfSignedTest, AKeyThatMayRemainIsNamed) {
    auto scenario = plainScenario();
    scenario.faults["CreateECCKeyPair"] = fault(camsim::FaultAction::CommitThenDrop);
    // The inspection reads the keys once; the list after the lost answer cannot be read.
    auto unreadable = fault(camsim::FaultAction::Fault);
    unreadable.skip = 1;
    scenario.faults["GetAllKeys"] = unreadable;
    start(scenario);
    const auto result = run();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().text(), HasSubstr("; a new key \"Orbelin Vestrel\" may remain"));
}

// Cancelling inside the fingerprint prompt fails the run, yet the key and certificate already made
// are still deleted.
TEST_F(SelfSignedTest, UndoRunsAfterCancellation) {
    start(plainScenario());
    auto [ctx, cancel] = base::Context::background().withCancel();
    const auto result = run(
        {},
        [&](const trust::Certificate&, CertificateOrigin) {
            cancel();
            return true;
        },
        ctx);
    ASSERT_FALSE(result);
    EXPECT_EQ(keystore(), Keystore{});
}

TEST(SelfSignedDeadline, LeavesRoomForTheKeyWaitAndActivation) {
    // For a 3600 s key wait, the deadline is 300 + 3600 + 600 + 15 = 4515 s.
    EXPECT_EQ(selfSignedDeadline(std::chrono::seconds(3600)), std::chrono::seconds(300 + 3600 + 600 + 15));
    // adoptDeadline must be at least 900 s, which is 300 + 600 with no key wait.
    EXPECT_GT(adoptDeadline(), std::chrono::seconds(300 + 600 - 1));
}

}  // namespace
}  // namespace workflow
