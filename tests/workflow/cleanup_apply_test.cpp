// SPDX-License-Identifier: Apache-2.0
// Generic cleanup against the simulated camera: inventories left by the real workflows, revalidation,
// the read-back that decides each deletion, and a fault at each deletion in turn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.h"
#include "support/onvif_schema.h"
#include "workflow/cleanup.h"
#include "workflow/enrollment_fixture.h"

namespace workflow {
namespace {

using camsim::FaultAction;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The assigned self-signed "p1" (k1/c1) plus leftovers: an older rotation "p2" (k2/c2), a sibling
// tool's certificate "c3" on key "k3" in no path, a vendor identity and an undeletable factory one.
camsim::Scenario leftoverScenario() {
    // Only p1 is assigned. p2 (k2/c2) and c3 on k3 are candidates for deletion; the vendor path
    // and the undeletable factory objects must survive.
    camsim::Scenario s = workflowtest::httpsScenario();
    auto& inv = s.inventory;
    inv.keys.push_back({.id = "k2", .alias = "Orbelin Vestrel"});
    inv.certificates.push_back({.id = "c2", .alias = "Orbelin Vestrel", .keyId = "k2"});
    inv.paths.push_back({.id = "p2", .alias = "Orbelin Vestrel", .certificateIds = {"c2"}});
    inv.keys.push_back({.id = "k3", .alias = "Tarnwick"});
    inv.certificates.push_back({.id = "c3", .alias = "Tarnwick", .keyId = "k3"});
    inv.keys.push_back({.id = "kv", .alias = "vendor"});
    inv.certificates.push_back({.id = "cv", .alias = "vendor", .keyId = "kv"});
    inv.paths.push_back({.id = "pv", .alias = "vendor", .certificateIds = {"cv"}});
    inv.keys.push_back({.id = "kf", .alias = "factory", .deletable = false});
    inv.certificates.push_back({.id = "cf", .alias = "factory", .keyId = "kf", .deletable = false});
    inv.paths.push_back({.id = "pf", .alias = "factory", .certificateIds = {"cf"}, .deletable = false});
    return s;
}

// Removes every listed id from the keys, certificates and paths of a copy, giving the expected
// keystore after those deletions. Ids that are absent are simply ignored.
workflowtest::Keystore without(workflowtest::Keystore k, const std::vector<std::string>& gone) {
    for (auto* list : {&k.keys, &k.certificates, &k.paths})
        std::erase_if(*list, [&](const std::string& id) { return std::ranges::find(gone, id) != gone.end(); });
    return k;
}

class CleanupApplyTest : public workflowtest::EnrollmentTest {
  protected:
    // keep holds enrollment journal paths whose keys planning should retain, as the last test
    // shows.
    [[nodiscard]] base::Result<CleanupPlan> plan(const std::vector<std::string>& keep = {}) const {
        return manager().PlanCleanup(base::Context::background(), keep);
    }
    [[nodiscard]] base::Result<void> apply(const CleanupPlan& p) const {
        return manager().ApplyCleanup(base::Context::background(), p);
    }
    // Counts keystore deletion requests. Every operation starting with "Delete" counts except
    // DeleteUsers.
    [[nodiscard]] int deletions() const {
        const auto ops = m_camera->operations();
        return static_cast<int>(std::ranges::count_if(
            ops, [](const auto& op) { return op.operation.starts_with("Delete") && op.operation != "DeleteUsers"; }));
    }
    // A keystore change made by someone else between preview and apply.
    [[nodiscard]] connection other() const {
        auto conn = manager().connect(base::Context::background());
        if (!conn) throw std::runtime_error(conn.error().text());
        return std::move(*conn);
    }
};

TEST_F(CleanupApplyTest, DeletesExactlyTheReviewedLeftovers) {
    start(leftoverScenario());
    const auto reviewed = plan();
    ASSERT_TRUE(reviewed) << reviewed.error().text();
    // Only p2 is planned: p1 is assigned, and the vendor and factory paths are spared. c3 is
    // planned even though no path holds it.
    EXPECT_THAT(reviewed->PathIDs, ElementsAre("p2"));
    EXPECT_THAT(reviewed->CertificateIDs, ElementsAre("c2", "c3"));
    EXPECT_THAT(reviewed->KeyIDs, ElementsAre("k2", "k3"));
    const auto before = keystore();
    m_camera->clearOperations();

    const auto applied = apply(*reviewed);
    ASSERT_TRUE(applied) << applied.error().text();
    // Exactly the five reviewed objects are gone; everything else is untouched.
    EXPECT_EQ(keystore(), without(before, {"p2", "c2", "c3", "k2", "k3"}));
    for (const auto& op : m_camera->operations()) {
        SCOPED_TRACE(op.operation);
        // Every request sent during apply must validate against the ONVIF schema with no errors.
        EXPECT_EQ(support::validateOnvifMessage(op.body).errors, "");
    }
    const auto after = plan();
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_TRUE(after->Empty());
}

TEST_F(CleanupApplyTest, EmptyPlanSendsNoRequest) {
    start(leftoverScenario());
    m_camera->clearOperations();
    // A plan carrying only the device URL sends nothing, not even an inventory read.
    const CleanupPlan empty{.DeviceURL = m_camera->deviceUrl()};
    ASSERT_TRUE(apply(empty));
    EXPECT_THAT(m_camera->operations(), IsEmpty());
}

TEST_F(CleanupApplyTest, StalePlansDeleteNothing) {
    start(leftoverScenario());
    const auto reviewed = plan();
    ASSERT_TRUE(reviewed) << reviewed.error().text();
    struct Case {
        const char* name;
        std::function<void(CleanupPlan&)> change;
        const char* want;
    };
    // The first three cases edit the plan. The last two change the camera through a second
    // connection after the preview.
    const Case cases[] = {
        {"another camera", [](CleanupPlan& p) { p.DeviceURL = "http://127.0.0.1:1/onvif/device_service"; },
         "cleanup plan was made for http://127.0.0.1:1/onvif/device_service; refresh the cleanup preview"},
        {"hand-edited factory key", [](CleanupPlan& p) { p.KeyIDs.push_back("kf"); },
         "key kf is no longer safe to delete; refresh the cleanup preview"},
        {"hand-edited vendor certificate",
         [](CleanupPlan& p) { p.CertificateIDs.insert(p.CertificateIDs.begin(), "cv"); },
         "certificate cv is no longer safe to delete; refresh the cleanup preview"},
        {"deleted by someone else",
         [this](CleanupPlan&) { ASSERT_TRUE(other().security.DeleteCertificate(base::Context::background(), "c3")); },
         "certificate c3 is no longer safe to delete; refresh the cleanup preview"},
        {"path assigned since",
         [this](CleanupPlan&) {
             // Replacing p1 with p2 makes p2 the assigned path, so it is in use when apply
             // revalidates.
             ASSERT_TRUE(other().security.ReplaceAssignment(base::Context::background(), "p1", "p2"));
         },
         "path p2 is no longer safe to delete; refresh the cleanup preview"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The camera is not restarted between cases, so c3 is already gone in the last case. The
        // error still names p2, which shows paths are revalidated before certificates.
        CleanupPlan p = *reviewed;
        c.change(p);
        const auto before = keystore();
        m_camera->clearOperations();
        const auto applied = apply(p);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error().text(), c.want);
        // No deletion and an unchanged keystore even when the bad entry is last in its list: every
        // planned object is checked before the first deletion.
        EXPECT_EQ(deletions(), 0);
        EXPECT_EQ(keystore(), before);
    }
}

// A fault at each deletion in turn: the error names that object, the ones before it are gone,
// nothing else changed, and a re-plan lists exactly what remains, which then applies cleanly.
TEST_F(CleanupApplyTest, FaultAtEachDeletion) {
    struct Case {
        const char* operation;
        int skip;
        const char* error;
    };
    // Deletion order is paths, then certificates, then keys, each in plan order.
    const std::vector<std::string> order{"p2", "c2", "c3", "k2", "k3"};
    const Case cases[] = {
        {"DeleteCertificationPath", 0, "delete certification path p2: "},
        {"DeleteCertificate", 0, "delete certificate c2: "},
        {"DeleteCertificate", 1, "delete certificate c3: "},
        {"DeleteKey", 0, "delete key k2: "},
        {"DeleteKey", 1, "delete key k3: "},
    };
    // Case i faults the i-th deletion. skip lets that many earlier calls of the same operation
    // through, and count=1 faults only once; for example, c3 is the second DeleteCertificate, so
    // skip is 1.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.error);
        start(leftoverScenario());
        const auto reviewed = plan();
        ASSERT_TRUE(reviewed) << reviewed.error().text();
        const auto before = keystore();
        camsim::OperationFault f = fault(FaultAction::Fault);
        f.skip = c.skip;
        f.count = 1;
        m_camera->setFault(c.operation, f);

        const auto failed = apply(*reviewed);
        ASSERT_FALSE(failed);
        EXPECT_THAT(failed.error().text(), StartsWith(c.error));
        // The error joins the failed request's text with the inventory read-back that followed it.
        EXPECT_THAT(failed.error().text(), HasSubstr("; inventory readback: <nil>"));
        // The objects before the faulted one, in deletion order, are gone; e.g. i=3 leaves k2 and
        // k3, with p2, c2 and c3 deleted.
        const std::vector<std::string> gone(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(i));
        EXPECT_EQ(keystore(), without(before, gone));

        const auto again = plan();
        ASSERT_TRUE(again) << again.error().text();
        std::vector<std::string> remaining = again->PathIDs;
        remaining.insert(remaining.end(), again->CertificateIDs.begin(), again->CertificateIDs.end());
        remaining.insert(remaining.end(), again->KeyIDs.begin(), again->KeyIDs.end());
        // A new plan lists exactly the remaining objects in the same order, and applying it
        // finishes the cleanup.
        EXPECT_EQ(remaining, std::vector<std::string>(order.begin() + static_cast<std::ptrdiff_t>(i), order.end()));
        const auto finished = apply(*again);
        ASSERT_TRUE(finished) << finished.error().text();
        EXPECT_EQ(keystore(), without(before, order));
    }
}

// Whether each deletion worked is decided by reading the inventory back, not by the reply.
// CommitThenFail deletes yet reports a fault, and apply still succeeds. Ignore reports success
// without deleting, so the read-back stops apply after p2. A failed read-back leaves c2 deleted
// but unconfirmed. A failed key read stops before k2.
TEST_F(CleanupApplyTest, ReadBackDecides) {
    struct Case {
        const char* name;
        const char* operation;
        FaultAction action;
        int skip;
        // Empty: the apply succeeds.
        const char* error;
        std::vector<std::string> gone;
    };
    const Case cases[] = {
        {"fault after the work",
         "DeleteCertificate",
         FaultAction::CommitThenFail,
         0,
         "",
         {"p2", "c2", "c3", "k2", "k3"}},
        {"success without the work",
         "DeleteCertificate",
         FaultAction::Ignore,
         0,
         "delete certificate c2: <nil>; inventory readback: <nil>",
         {"p2"}},
        // Inspect reads the certificates once; the second read is the first read-back.
        {"failed read-back",
         "GetAllCertificates",
         FaultAction::Fault,
         1,
         "delete certificate c2: <nil>; inventory readback: ",
         {"p2", "c2"}},
        // Inspect reads the keys once; the second read is the one before the first key deletion.
        {"failed key read",
         "GetAllKeys",
         FaultAction::Fault,
         1,
         "read key inventory before deleting k2: ",
         {"p2", "c2", "c3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(leftoverScenario());
        const auto reviewed = plan();
        ASSERT_TRUE(reviewed) << reviewed.error().text();
        const auto before = keystore();
        camsim::OperationFault f = fault(c.action);
        f.skip = c.skip;
        f.count = 1;
        m_camera->setFault(c.operation, f);
        const auto applied = apply(*reviewed);
        // An empty expected error marks a case where apply must succeed.
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(applied) << applied.error().text();
        } else {
            ASSERT_FALSE(applied);
            EXPECT_THAT(applied.error().text(), StartsWith(c.error));
        }
        EXPECT_EQ(keystore(), without(before, c.gone));
    }
}

TEST_F(CleanupApplyTest, KeyGoneWithItsCertificateIsSkipped) {
    camsim::Scenario s = leftoverScenario();
    // The quirk deletes a certificate's key along with it. The key inventory read before each key
    // deletion then finds k2 and k3 gone, so no DeleteKey is sent, and kv, which was never
    // planned, remains.
    s.quirks.deleteKeyWithCertificate = true;
    start(s);
    const auto reviewed = plan();
    ASSERT_TRUE(reviewed) << reviewed.error().text();
    m_camera->clearOperations();
    const auto applied = apply(*reviewed);
    ASSERT_TRUE(applied) << applied.error().text();
    const auto names = workflowtest::operationNames(*m_camera);
    EXPECT_EQ(std::ranges::count(names, "DeleteKey"), 0);
    const auto state = m_camera->state();
    EXPECT_EQ(state.key("k2"), nullptr);
    EXPECT_EQ(state.key("k3"), nullptr);
    EXPECT_NE(state.key("kv"), nullptr);
}

// Media Signing identities next to the TLS ones: a factory one (assigned) and an unassigned user one.
camsim::Scenario workflowScenario() {
    camsim::Scenario s = leftoverScenario();
    workflowtest::enableMediaSigning(s);
    auto& inv = s.inventory;
    // mk is undeletable and mp is the Media Signing assignment. uk/uc/up form an unassigned user
    // identity that the test later expects to survive.
    inv.keys.push_back({.id = "mk", .alias = "Orbelin Vestrel Media Signing key", .deletable = false});
    inv.certificates.push_back({.id = "mc", .alias = "Orbelin Vestrel Media Signing certificate", .keyId = "mk"});
    inv.paths.push_back({.id = "mp", .alias = "Orbelin Vestrel Media Signing path", .certificateIds = {"mc"}});
    inv.keys.push_back({.id = "uk", .alias = "Orbelin Vestrel Media Signing enrollment E1 key"});
    inv.certificates.push_back(
        {.id = "uc", .alias = "Orbelin Vestrel Media Signing enrollment E1 certificate", .keyId = "uk"});
    inv.paths.push_back(
        {.id = "up", .alias = "Orbelin Vestrel Media Signing enrollment E1 path", .certificateIds = {"uc"}});
    inv.mediaSigningAssignments = {"mp"};
    s.capabilities.maximumNumberOfKeys = s.capabilities.maximumNumberOfCertificates = 32;
    s.capabilities.maximumNumberOfCertificationPaths = 32;
    return s;
}

// Two self-signed rotations and a completed CA enrollment leave exactly the three earlier identities
// unused; cleanup removes them and HTTPS keeps presenting the enrolled certificate.
TEST_F(CleanupApplyTest, InventoryFromTheRealWorkflows) {
    start(workflowScenario());
    const auto ctx = base::Context::background();
    // These are the starting leftovers, including the assigned p1/c1/k1. The rotations and the
    // enrollment below replace the assignment, so all of them are expected in the plan.
    std::vector<std::string> old{"p1", "p2", "c1", "c2", "c3", "k1", "k2", "k3"};
    for (int i = 0; i < 2; ++i) {
        // ForceRenewal makes each rotation create a new key, certificate and path. Each later
        // becomes unused and is added to the expected list.
        const auto rotated = manager().SelfSigned(ctx, {.ForceRenewal = true}, nullptr);
        ASSERT_TRUE(rotated) << rotated.error().text();
        old.insert(old.end(), {rotated->PathID, rotated->CertificateID, rotated->KeyID});
    }
    auto prep = prepare({.Algorithm = "ecc-p256"});
    ASSERT_TRUE(prep) << prep.error().text();
    const auto chain = workflowtest::issueChain(prep->Journal.CSRDER, prep->Journal.SANs, true);
    const auto enrolled = manager().CompleteEnrollment(ctx, journalPath(), base::asBytes(chain.pem), {});
    ASSERT_TRUE(enrolled) << enrolled.error().text();
    // The pin becomes the enrolled leaf, which the test later expects HTTPS to present after
    // cleanup.
    m_options.PinDER = chain.certs.front().der;

    // The completed journal is passed as kept; the existing comment below notes that it retains
    // nothing.
    const auto reviewed = plan({journalPath()});
    ASSERT_TRUE(reviewed) << reviewed.error().text();
    std::vector<std::string> planned = reviewed->PathIDs;
    planned.insert(planned.end(), reviewed->CertificateIDs.begin(), reviewed->CertificateIDs.end());
    planned.insert(planned.end(), reviewed->KeyIDs.begin(), reviewed->KeyIDs.end());
    // Compared as sets, because the plan groups by kind while old is in creation order.
    EXPECT_EQ(std::set<std::string>(planned.begin(), planned.end()), std::set<std::string>(old.begin(), old.end()));
    EXPECT_THAT(reviewed->Notes, IsEmpty());  // a verified journal protects nothing

    const auto before = keystore();
    const auto applied = apply(*reviewed);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(keystore(), without(before, old));
    const auto state = m_camera->state();
    // Vendor, factory and Media Signing objects survive, including the unassigned user identity
    // up.
    for (const char* id : {"kv", "kf", "mk", "uk"}) EXPECT_NE(state.key(id), nullptr) << id;
    for (const char* id : {"pv", "pf", "mp", "up"}) EXPECT_NE(state.path(id), nullptr) << id;
    EXPECT_EQ(state.mediaSigningAssignments, std::vector<std::string>{"mp"});
    EXPECT_EQ(state.tlsServerAssignments, std::vector<std::string>{enrolled->PathID});
    EXPECT_EQ(workflowtest::presentedLeaf(*m_camera), m_options.PinDER);
    const auto after = plan();
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_TRUE(after->Empty());
}

// An enrollment waiting for its CA keeps its key through cleanup and then completes.
TEST_F(CleanupApplyTest, UnfinishedEnrollmentSurvivesAndCompletes) {
    start(leftoverScenario());
    auto prep = prepare({.Algorithm = "ecc-p256"});
    ASSERT_TRUE(prep) << prep.error().text();
    const std::string key = prep->Journal.KeyID;

    // Without the journal in keep, the pending enrollment key would be planned for deletion.
    const auto unprotected = plan();
    ASSERT_TRUE(unprotected) << unprotected.error().text();
    EXPECT_THAT(unprotected->KeyIDs, ::testing::Contains(key));

    // A malformed journal and a missing file do not make planning fail. Only the readable,
    // unfinished journal retains its key and produces a note quoting its path.
    std::ofstream(m_dir / "junk.json") << "{";
    const auto reviewed = plan({m_dir / "junk.json", m_dir / "missing.json", journalPath()});
    ASSERT_TRUE(reviewed) << reviewed.error().text();
    EXPECT_THAT(reviewed->KeyIDs, ElementsAre("k2", "k3"));
    EXPECT_THAT(reviewed->RetainedKeyIDs, ElementsAre(key));
    EXPECT_THAT(reviewed->Notes, ElementsAre("kept for unfinished enrollment journal " + base::quote(journalPath())));
    const auto applied = apply(*reviewed);
    ASSERT_TRUE(applied) << applied.error().text();
    const auto state = m_camera->state();
    EXPECT_NE(state.key(key), nullptr);

    // The enrollment completes after cleanup and uses the retained key.
    const auto chain = workflowtest::issueChain(prep->Journal.CSRDER, prep->Journal.SANs, false);
    const auto enrolled =
        manager().CompleteEnrollment(base::Context::background(), journalPath(), base::asBytes(chain.pem), {});
    ASSERT_TRUE(enrolled) << enrolled.error().text();
    EXPECT_EQ(enrolled->KeyID, key);
}

}  // namespace
}  // namespace workflow
