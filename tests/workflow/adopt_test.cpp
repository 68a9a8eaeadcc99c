// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "workflow/adopt.h"
#include "workflow/self_signed_fixture.h"

namespace workflow {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using workflowtest::changingOperations;
using workflowtest::httpsScenario;
using workflowtest::operationNames;
using workflowtest::plainScenario;

// HTTPS presenting a leaf issued by a camera-stored CA, through the one assigned path "p1".
camsim::Scenario caIssuedScenario() {
    // Building on the plain scenario keeps the keystore empty apart from the CA and leaf added
    // here, so the served chain can only come from them.
    camsim::Scenario s = plainScenario();
    s.protocols.https = {true, 0};
    s.inventory.keys.push_back({.id = "kca", .alias = "CA key"});
    s.inventory.keys.push_back({.id = "kl", .alias = "leaf key"});
    s.inventory.certificates.push_back(
        {.id = "ca", .alias = "CA", .keyId = "kca", .commonName = "Site CA", .ca = true});
    s.inventory.certificates.push_back({.id = "leaf",
                                        .alias = "leaf",
                                        .keyId = "kl",
                                        .commonName = "127.0.0.1",
                                        .issuer = "ca",
                                        .ipAddresses = {"127.0.0.1"}});
    // The path lists the leaf before the CA, and presentedLeaf takes the front of the served
    // chain, so the expected DER is the leaf's.
    s.inventory.paths.push_back({.id = "p1", .alias = "issued", .certificateIds = {"leaf", "ca"}});
    s.inventory.tlsServerAssignments = {"p1"};
    return s;
}

// Relies on CameraTest for start, manager(), m_camera and m_options, as every test in this fixture
// uses them.
class Adopt : public workflowtest::CameraTest {};

TEST_F(Adopt, CAIssuedIdentityIsProvenAndNothingIsWritten) {
    start(caIssuedScenario());
    std::vector<std::string> asked;
    // The callback records each fingerprint it is asked about and accepts it. The test then
    // expects exactly one question, about the leaf, and none about the CA.
    const auto result =
        manager().AdoptCurrent(base::Context::background(), [&](const trust::Certificate& c, CertificateOrigin) {
            asked.push_back(c.Fingerprint);
            return true;
        });
    ASSERT_TRUE(result) << result.error().text();
    const base::Bytes leaf = workflowtest::presentedLeaf(*m_camera);
    EXPECT_EQ(result->Certificate.DER, leaf);
    EXPECT_FALSE(result->Certificate.SelfSigned);
    EXPECT_THAT(asked, ElementsAre(trust::Fingerprint(leaf)));
    EXPECT_EQ(result->HTTPSURL, m_camera->httpsDeviceUrl());
    ASSERT_TRUE(result->Inspection.HTTPS);
    // After adoption the inspection must report HTTPS with Pinned set, and an HTTPS URL matching
    // the simulator's.
    EXPECT_TRUE(result->Inspection.HTTPS->Pinned);
    // Adoption only reads: no state-changing operation may reach the camera, even though a
    // CA-issued identity was accepted.
    EXPECT_THAT(changingOperations(*m_camera), ::testing::IsEmpty());

    // toJson exposes the result under "https_url", "certificate.fingerprint" and an "inspection"
    // object.
    const auto json = toJson(*result);
    EXPECT_EQ(json["https_url"], result->HTTPSURL);
    EXPECT_EQ(json["certificate"]["fingerprint"], trust::Fingerprint(leaf));
    EXPECT_TRUE(json["inspection"].is_object());
}

TEST_F(Adopt, OverHTTPSWithItsPin) {
    // Here the manager itself talks HTTPS. With a null callback, the test expects the adopted
    // certificate to be the one already in m_options.PinDER.
    start(httpsScenario(), /*https=*/true);
    const auto result = manager().AdoptCurrent(base::Context::background(), nullptr);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->Certificate.DER, m_options.PinDER);
    EXPECT_THAT(changingOperations(*m_camera), ::testing::IsEmpty());
}

// Each case breaks the "one active served identity" condition. The callback only raises a flag, so
// the test can show the refusal happens before any fingerprint question and before any write.
TEST_F(Adopt, RefusesBeforeAskingWhenThereIsNoSingleServedIdentity) {
    struct Case {
        const char* name;
        std::function<void(camsim::Scenario&)> change;
        const char* want;
    };
    const Case cases[] = {
        {"no assignment", [](camsim::Scenario& s) { s.inventory.tlsServerAssignments.clear(); },
         "adoption requires exactly one active TLS server assignment"},
        {"two assignments",
         [](camsim::Scenario& s) {
             // The capability is raised to 2 so the scenario can hold both p1 and the new p2 as
             // assignments.
             s.capabilities.maximumNumberOfTLSCertificationPaths = 2;
             s.inventory.paths.push_back({.id = "p2", .alias = "second", .certificateIds = {"c1"}});
             s.inventory.tlsServerAssignments = {"p1", "p2"};
         },
         "adoption requires exactly one active TLS server assignment"},
        {"HTTPS off", [](camsim::Scenario& s) { s.protocols.https.enabled = false; },
         "HTTPS is not enabled, so the assigned certificate cannot be adopted safely"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a fresh copy of the HTTPS scenario, so changes from earlier cases
        // never carry over.
        auto scenario = httpsScenario();
        c.change(scenario);
        start(scenario);
        bool asked = false;
        const auto result =
            manager().AdoptCurrent(base::Context::background(), [&](const trust::Certificate&, CertificateOrigin) {
                asked = true;
                return true;
            });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), c.want);
        EXPECT_FALSE(asked);
        EXPECT_THAT(changingOperations(*m_camera), ::testing::IsEmpty());
    }
}

// The scenario starts with no assignment and a factory HTTPS name, and the quirk keeps the old
// certificate in service. Assigning p1 afterwards therefore changes the keystore but not what
// HTTPS presents.
TEST_F(Adopt, ACertificateServedFromOutsideTheKeystoreIsRefused) {
    auto scenario = httpsScenario();
    scenario.inventory.tlsServerAssignments.clear();
    scenario.inventory.factoryHttpsCommonName = "factory";
    scenario.quirks.keepPresentingOldCertificate = true;
    start(scenario);
    {
        const auto conn = manager().connect(base::Context::background());
        ASSERT_TRUE(conn) << conn.error().text();
        ASSERT_TRUE(conn->security.AddAssignment(base::Context::background(), "p1"));
    }
    const base::Bytes served = workflowtest::presentedLeaf(*m_camera);
    // Precondition: the served leaf must differ from c1, or the refusal path would not be
    // exercised.
    ASSERT_NE(served, workflowtest::storedCertificate(*m_camera, "c1"));
    const auto result = manager().AdoptCurrent(base::Context::background(), nullptr);
    ASSERT_FALSE(result);
    // The error names the timeout waiting for the assigned certificate and includes the
    // fingerprint of what was actually served.
    EXPECT_THAT(result.error().text(),
                ::testing::StartsWith("HTTPS did not present the assigned certificate before timeout: "));
    EXPECT_THAT(result.error().text(), HasSubstr(trust::Fingerprint(served)));
}

// Returning false from the callback ends adoption with a fixed error text.
TEST_F(Adopt, DeclinedFingerprintStopsBeforeHTTPSIsProven) {
    start(httpsScenario());
    const auto result = manager().AdoptCurrent(base::Context::background(),
                                               [](const trust::Certificate&, CertificateOrigin) { return false; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "certificate fingerprint was not accepted");
}

// Both helpers read the simulator's state directly, not through the manager, so they show what the
// camera really holds after apply.
class AssignmentRemoval : public workflowtest::CameraTest {
  protected:
    [[nodiscard]] std::vector<std::string> assigned() const { return m_camera->state().tlsServerAssignments; }
    [[nodiscard]] bool httpsOn() const {
        const auto state = m_camera->state();
        // A missing HTTPS entry is treated the same as HTTPS being disabled.
        const auto* https = state.protocol("HTTPS");
        return https && https->enabled;
    }
};

// Two assignments, so that order and staleness can show.
camsim::Scenario twoAssignments() {
    auto s = httpsScenario();
    // A limit of 3 lets p2 and p3 exist next to p1. Only p2 and p1 are assigned, and in that
    // order, so p3 shows that planning ignores unassigned paths.
    s.capabilities.maximumNumberOfTLSCertificationPaths = 3;
    s.inventory.paths.push_back({.id = "p2", .alias = "second", .certificateIds = {"c1"}});
    s.inventory.paths.push_back({.id = "p3", .alias = "third", .certificateIds = {"c1"}});
    s.inventory.tlsServerAssignments = {"p2", "p1"};
    return s;
}

TEST_F(AssignmentRemoval, PlanThenApplyDisablesHTTPSAndRemovesEveryAssignment) {
    start(twoAssignments());
    const auto plan = manager().PlanAssignmentRemoval(base::Context::background());
    ASSERT_TRUE(plan) << plan.error().text();
    // The plan holds the assigned paths sorted, p1 before p2, and making it sent no state-changing
    // operation.
    EXPECT_EQ(plan->PathIDs, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(plan->DeviceURL, m_camera->deviceUrl());
    EXPECT_THAT(changingOperations(*m_camera), ::testing::IsEmpty());

    // The camera's own order differs from the plan's; both are sorted before comparing.
    AssignmentRemovalPlan reordered = *plan;
    std::ranges::reverse(reordered.PathIDs);
    const auto applied = manager().ApplyAssignmentRemoval(base::Context::background(), reordered);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_THAT(assigned(), ::testing::IsEmpty());
    EXPECT_FALSE(httpsOn());
    // HTTPS is disabled first, then one removal is sent per planned path.
    EXPECT_THAT(changingOperations(*m_camera), ElementsAre("SetNetworkProtocols", "RemoveServerCertificateAssignment",
                                                           "RemoveServerCertificateAssignment"));
    EXPECT_THAT(m_log.lines(), ::testing::IsSupersetOf({
                                   "Disabling HTTPS before removing its certificate assignments...",
                                   "Removing TLS server assignment p1...",
                                   "Removing TLS server assignment p2...",
                               }));
    // The objects stay for cleanup.
    EXPECT_EQ(m_camera->state().paths.size(), 3u);
}

TEST_F(AssignmentRemoval, WithHTTPSAlreadyOffTheAssignmentsGoDirectly) {
    auto scenario = httpsScenario();
    // With HTTPS already off, only the removal of p1 is sent and SetNetworkProtocols never is.
    scenario.protocols.https.enabled = false;
    start(scenario);
    const auto plan = manager().PlanAssignmentRemoval(base::Context::background());
    ASSERT_TRUE(plan) << plan.error().text();
    const auto applied = manager().ApplyAssignmentRemoval(base::Context::background(), *plan);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_THAT(changingOperations(*m_camera), ElementsAre("RemoveServerCertificateAssignment"));
}

TEST_F(AssignmentRemoval, ApplyRefusesAPlanThatNoLongerDescribesThisCamera) {
    start(twoAssignments());
    const auto plan = manager().PlanAssignmentRemoval(base::Context::background());
    ASSERT_TRUE(plan) << plan.error().text();

    // A plan for another device URL is refused before any request at all; operationNames also
    // counts reads, and it stays empty.
    AssignmentRemovalPlan elsewhere = *plan;
    elsewhere.DeviceURL = "http://192.0.2.7/onvif/device_service";
    m_camera->clearOperations();
    auto refused = manager().ApplyAssignmentRemoval(base::Context::background(), elsewhere);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "assignment-removal plan was made for http://192.0.2.7/onvif/device_service; "
              "preview the removal again");
    EXPECT_THAT(operationNames(*m_camera), ::testing::IsEmpty());

    // The assignments now differ from the previewed p1 and p2, so the unchanged plan is refused.
    // All three assignments stay and HTTPS stays on.
    ASSERT_TRUE(m_camera->setTlsServerAssignments({"p1", "p2", "p3"}));
    refused = manager().ApplyAssignmentRemoval(base::Context::background(), *plan);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "TLS assignments changed after preview; preview the removal again");
    EXPECT_THAT(changingOperations(*m_camera), ::testing::IsEmpty());
    EXPECT_EQ(assigned().size(), 3u);
    EXPECT_TRUE(httpsOn());
}

TEST_F(AssignmentRemoval, EmptyPlanSendsNothing) {
    start(plainScenario());
    const auto plan = manager().PlanAssignmentRemoval(base::Context::background());
    ASSERT_TRUE(plan) << plan.error().text();
    // The plain scenario has no assignments, so the plan is empty and applying it sends no
    // request, not even a read.
    EXPECT_TRUE(plan->Empty());
    m_camera->clearOperations();
    const auto applied = manager().ApplyAssignmentRemoval(base::Context::background(), *plan);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_THAT(operationNames(*m_camera), ::testing::IsEmpty());
}

// In the first case the manager's device URL is HTTPS, and the refusal comes before any contact.
// In the second, the camera must first be asked where Advanced Security lives. contacted records
// which of the two is expected.
TEST_F(AssignmentRemoval, RefusesWithoutAnHTTPRecoveryRoute) {
    struct Case {
        const char* name;
        std::function<void(camsim::Scenario&)> change;
        bool httpsURL;
        const char* want;
        bool contacted;
    };
    const Case cases[] = {
        {"https device URL", [](camsim::Scenario&) {}, true,
         "assignment removal must be performed through the camera's HTTP recovery URL", false},
        // Disabling HTTPS would leave no route to Advanced Security at all.
        {"Advanced Security over https",
         [](camsim::Scenario& s) {
             // The service address template points Advanced Security at the HTTPS port, so turning
             // HTTPS off would cut it off.
             s.services.advancedSecurity.xaddr = "https://{host}:{https_port}/onvif/security_service";
         },
         false, "over HTTP, so assignment removal would leave no recovery route", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scenario = httpsScenario();
        c.change(scenario);
        start(scenario, c.httpsURL);
        m_camera->clearOperations();
        const auto plan = manager().PlanAssignmentRemoval(base::Context::background());
        ASSERT_FALSE(plan);
        EXPECT_THAT(plan.error().text(), HasSubstr(c.want));
        // Planning must have contacted the camera exactly when the case says so.
        EXPECT_EQ(operationNames(*m_camera).empty(), !c.contacted);

        m_camera->clearOperations();
        const auto applied = manager().ApplyAssignmentRemoval(
            base::Context::background(), AssignmentRemovalPlan{.DeviceURL = m_options.DeviceURL, .PathIDs = {"p1"}});
        ASSERT_FALSE(applied);
        EXPECT_THAT(changingOperations(*m_camera), ::testing::IsEmpty());
        EXPECT_EQ(assigned(), std::vector<std::string>{"p1"});
    }
}

TEST_F(AssignmentRemoval, RefusesWhenTheCameraReportsHTTPOff) {
    auto scenario = httpsScenario();
    // The quirk keeps HTTP answering after it is reported off, so the manager can still connect.
    // The refusal then has to come from the reported protocol state.
    scenario.quirks.httpAnswersWhenDisabled = true;
    start(scenario);
    {
        const auto conn = manager().connect(base::Context::background());
        ASSERT_TRUE(conn) << conn.error().text();
        ASSERT_TRUE(conn->client->SetHTTP(base::Context::background(), conn->deviceURL, false, m_camera->httpPort()));
    }
    m_camera->clearOperations();
    const auto plan = manager().PlanAssignmentRemoval(base::Context::background());
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().text(), "camera does not report an enabled HTTP recovery route");
    // Apply with a plan that matches this camera is refused for the same reason, and HTTPS is left
    // on.
    const auto applied = manager().ApplyAssignmentRemoval(
        base::Context::background(), AssignmentRemovalPlan{.DeviceURL = m_camera->deviceUrl(), .PathIDs = {"p1"}});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().text(), "camera does not report an enabled HTTP recovery route");
    EXPECT_THAT(changingOperations(*m_camera), ::testing::IsEmpty());
    EXPECT_TRUE(httpsOn());
}

// The plan must survive toJson and encodeJson unchanged. Each bad input must be rejected: empty
// text, a non-object, missing path_ids, a numeric path id, a numeric URL, or an unknown extra
// field.
TEST(AssignmentRemovalPlanFile, RoundTripsAndRefusesWhatItDidNotWrite) {
    const AssignmentRemovalPlan plan{.DeviceURL = "http://cam/onvif/device_service", .PathIDs = {"a", "b"}};
    const auto back = parseAssignmentRemovalPlan(base::encodeJson(toJson(plan)));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->DeviceURL, plan.DeviceURL);
    EXPECT_EQ(back->PathIDs, plan.PathIDs);

    for (const char* bad : {"", "[]", R"({"device_url":"x"})", R"({"device_url":"x","path_ids":[1]})",
                            R"({"device_url":1,"path_ids":[]})", R"({"device_url":"x","path_ids":[],"extra":1})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseAssignmentRemovalPlan(bad));
    }
}

}  // namespace
}  // namespace workflow
