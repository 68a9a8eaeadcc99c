// SPDX-License-Identifier: Apache-2.0
// Seeded, reproducible inventories (near-miss aliases, shared keys, nested references, random
// assignments, journals with true and tampered evidence): the planner never offers an assigned,
// referenced, unmanaged, unproven or factory object, and a generic apply leaves nothing to re-plan.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "support/test_ca.h"
#include "workflow/cleanup.h"
#include "workflow/media_signing.h"
#include "workflow/self_signed_fixture.h"

namespace workflow {
namespace {

const std::vector<std::string> kAliases = {
    "Orbelin Vestrel",
    "Orbelin Vestrel CA certificate",
    "Orbelin Vestrel Media Signing",
    "Orbelin Vestrel Media Signing enrollment E1 key",
    "orbelin vestrel",
    " Orbelin Vestrel",
    "Tarnwick",
    "Tarnwick ",
    "Orbelin TLS bootstrap",
    "Orbelin TLS bootstrap2",
    "",
    "vendor",
};
// Factory objects carry the maker's names.
const std::vector<std::string> kFactoryAliases = {"factory", "", "Orbelin Vestrel Media Signing"};

// Seeded random helper: one seed always yields the same sequence of draws, so a failing seed
// printed by SCOPED_TRACE can be rerun exactly.
class Gen {
  public:
    explicit Gen(unsigned seed) : m_rng(seed) {}
    // uniform_int_distribution is closed on both ends, so between(0, 6) can return 0 and 6 alike.
    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
    bool chance(double p) { return std::bernoulli_distribution(p)(m_rng); }
    template <class T>
    const T& pick(const std::vector<T>& v) {
        // Callers only pick from non-empty vectors: generic checks keyIDs and certIDs for
        // emptiness before picking, and the alias lists are constant and non-empty.
        return v[static_cast<std::size_t>(between(0, static_cast<int>(v.size()) - 1))];
    }

  private:
    // The single engine behind every draw, so the order of calls fixes what a seed produces;
    // inserting one more draw shifts every later value for all seeds.
    std::mt19937 m_rng;
};

// Real DER, so that path evidence can be computed.
const std::vector<base::Bytes>& derPool() {
    // Built once, on the first call, as a function-local static, and shared by every seed and both
    // generators; certificates draw their content from it, so two certificates may carry identical
    // DER.
    static const std::vector<base::Bytes> pool = [] {
        std::vector<base::Bytes> out;
        // Each index gets its own subject, so the three DER blobs differ and so do their SHA-256
        // digests.
        for (int i = 0; i < 3; ++i) out.push_back(support::selfSigned({.subject = fmt::format("CN=pool{}", i)}).der);
        return out;
    }();
    return pool;
}

// Two of the factory aliases also occur among the ordinary ones, so factory objects are tracked by
// ID here rather than recognised by alias.
struct Generated {
    Inspection inspection;
    std::set<std::string> factory;
};

// Random inventory with 0–6 keys, 0–7 certificates and 0–4 paths, named k0…, c0…, p0…; any count
// may be zero, so empty and partly empty inventories are covered too.
Generated generic(unsigned seed) {
    Gen g(seed);
    Generated out;
    Inspection& i = out.inspection;
    i.DeviceURL = "http://127.0.0.1:80/onvif/device_service";
    const int keys = g.between(0, 6), certs = g.between(0, 7), paths = g.between(0, 4);
    std::vector<std::string> keyIDs;
    for (int k = 0; k < keys; ++k) {
        const std::string id = fmt::format("k{}", k);
        // About one object in ten is a factory object and gets a factory alias; the rest get an
        // ordinary alias.
        const bool factory = g.chance(0.1);
        if (factory) out.factory.insert(id);
        i.Keys.push_back({.ID = id, .Alias = factory ? g.pick(kFactoryAliases) : g.pick(kAliases)});
        keyIDs.push_back(id);
    }
    std::vector<std::string> certIDs;
    for (int c = 0; c < certs; ++c) {
        const std::string id = fmt::format("c{}", c);
        const bool factory = g.chance(0.1);
        if (factory) out.factory.insert(id);
        // KeyID stays empty when there are no keys or on a 15% draw; otherwise any key may be
        // chosen, so several certificates can share one key.
        onvif::Certificate cert{.ID = id,
                                .KeyID = keyIDs.empty() || g.chance(0.15) ? "" : g.pick(keyIDs),
                                .Alias = factory ? g.pick(kFactoryAliases) : g.pick(kAliases),
                                .Content = g.pick(derPool())};
        // Some certificates cannot be described and appear only among the stored objects.
        if (!g.chance(0.2)) i.Certificates.push_back({.Object = cert});
        // Every certificate is stored here even when it was left out of Certificates, so the
        // planner must look at this list to see all key references.
        i.certificateObjects.push_back(cert);
        certIDs.push_back(id);
    }
    for (int p = 0; p < paths; ++p) {
        const std::string id = fmt::format("p{}", p);
        const bool factory = g.chance(0.1);
        if (factory) out.factory.insert(id);
        onvif::Path path{.ID = id, .Alias = factory ? g.pick(kFactoryAliases) : g.pick(kAliases)};
        // Draws 1–3 certificates with repetition, so a path can list the same certificate twice;
        // with no certificates at all the path stays empty.
        for (int n = certIDs.empty() ? 0 : g.between(1, 3); n > 0; --n) path.CertificateIDs.push_back(g.pick(certIDs));
        // Assignment and Media Signing use are drawn independently, so a path may be both, either
        // or neither.
        if (g.chance(0.25)) i.AssignedPathIDs.push_back(id);
        if (g.chance(0.15)) i.MediaSigningPathIDs.push_back(id);
        i.Paths.push_back(std::move(path));
    }
    return out;
}

// Linear search; the lists here hold a handful of IDs.
bool has(const std::vector<std::string>& v, const std::string& id) {
    return std::ranges::find(v, id) != v.end();
}

// Nothing planned is assigned, referenced by something kept, unmanaged or factory; lists are sorted.
void checkGeneric(const Generated& g, const CleanupPlan& plan) {
    const Inspection& i = g.inspection;
    // Applies the sort and factory checks to each of the three deletion lists in turn.
    for (const auto* list : {&plan.PathIDs, &plan.CertificateIDs, &plan.KeyIDs}) {
        EXPECT_TRUE(std::ranges::is_sorted(*list));
        for (const auto& id : *list) EXPECT_FALSE(g.factory.contains(id)) << id;
    }
    // A planned path must be managed and neither assigned nor in Media Signing use; a kept path
    // must keep every certificate it lists.
    for (const auto& path : i.Paths) {
        if (has(plan.PathIDs, path.ID)) {
            EXPECT_TRUE(managedAlias(path.Alias)) << path.ID;
            EXPECT_FALSE(has(i.AssignedPathIDs, path.ID) || has(i.MediaSigningPathIDs, path.ID)) << path.ID;
        } else {
            for (const auto& c : path.CertificateIDs) EXPECT_FALSE(has(plan.CertificateIDs, c)) << path.ID << c;
        }
    }
    // The same rule one level down: a kept certificate keeps its key. A certificate with an empty
    // KeyID never matches, since generated key IDs are never empty.
    for (const auto& cert : i.certificateObjects) {
        if (has(plan.CertificateIDs, cert.ID))
            EXPECT_TRUE(managedAlias(cert.Alias)) << cert.ID;
        else
            EXPECT_FALSE(has(plan.KeyIDs, cert.KeyID)) << cert.ID;
    }
    // Keys are checked only for a managed alias here; whether a planned key is still used is
    // covered by the certificate loop above.
    for (const auto& key : i.Keys) {
        if (has(plan.KeyIDs, key.ID)) {
            EXPECT_TRUE(managedAlias(key.Alias)) << key.ID;
        }
    }
}

// Acts out the plan on a copy taken by value. AssignedPathIDs and MediaSigningPathIDs are left as
// they are, because checkGeneric already requires that no planned path is in them.
Inspection withoutPlanned(Inspection i, const CleanupPlan& plan) {
    std::erase_if(i.Paths, [&](const auto& p) { return has(plan.PathIDs, p.ID); });
    // Both certificate views are pruned, so the describable list and the stored objects stay
    // consistent for the second plan.
    std::erase_if(i.Certificates, [&](const auto& c) { return has(plan.CertificateIDs, c.Object.ID); });
    std::erase_if(i.certificateObjects, [&](const auto& c) { return has(plan.CertificateIDs, c.ID); });
    std::erase_if(i.Keys, [&](const auto& k) { return has(plan.KeyIDs, k.ID); });
    return i;
}

// Checks safety, determinism and completeness of the generic planner over 400 seeded inventories.
TEST(CleanupProperty, GenericPlannerIsSafeAndComplete) {
    for (unsigned seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        const Generated g = generic(seed);
        const CleanupPlan plan = cleanupPlan(g.inspection);
        checkGeneric(g, plan);
        // Planning twice from the same inspection must give an equal plan.
        EXPECT_EQ(cleanupPlan(g.inspection), plan);
        // Whatever becomes unused once the plan is carried out was already in it.
        EXPECT_TRUE(cleanupPlan(withoutPlanned(g.inspection, plan)).Empty());
        // Stops at the first failing seed; the same fault would otherwise repeat across many
        // seeds.
        if (HasFailure()) break;
    }
}

// A Media Signing camera: factory "fp" and user "np" assigned, the replaced "op", and extra objects
// that may share keys with or reference the old identity.
struct GeneratedJournal {
    // Camera state as the planner sees it, including the random changes made after the enrollment.
    Inspection inspection;
    // The enrollment record, with a file digest, passed to journalCleanupPlan.
    cleanupJournal journal;
};

// Fixed layout, then random drift: factory fp/fc/fk, old op/oc/ok, new np/nc on nk or, in 30% of
// seeds, on ok itself.
GeneratedJournal journalCase(unsigned seed) {
    Gen g(seed);
    const auto& pool = derPool();
    GeneratedJournal out;
    Inspection& i = out.inspection;
    i.DeviceURL = "http://127.0.0.1:80/onvif/device_service";
    i.Keys = {{.ID = "fk", .Alias = "factory"},
              {.ID = "ok", .Alias = "Orbelin Vestrel Media Signing enrollment E0 key"}};
    // When sameKey holds, nc is on the old key ok, so ok still backs a kept certificate and must
    // not be deleted.
    const bool sameKey = g.chance(0.3);
    if (!sameKey) i.Keys.push_back({.ID = "nk", .Alias = "Orbelin Vestrel Media Signing enrollment E1 key"});
    i.certificateObjects = {
        {.ID = "fc", .KeyID = "fk", .Alias = "factory", .Content = pool[0]},
        {.ID = "oc",
         .KeyID = "ok",
         .Alias = "Orbelin Vestrel Media Signing enrollment E0 certificate",
         .Content = pool[1]},
        {.ID = "nc",
         .KeyID = sameKey ? "ok" : "nk",
         .Alias = "Orbelin Vestrel Media Signing enrollment E1 certificate",
         .Content = pool[2]},
    };
    i.Paths = {{.ID = "fp", .Alias = "factory", .CertificateIDs = {"fc"}},
               {.ID = "op", .Alias = "Orbelin Vestrel Media Signing enrollment E0 path", .CertificateIDs = {"oc"}},
               {.ID = "np", .Alias = "Orbelin Vestrel Media Signing enrollment E1 path", .CertificateIDs = {"nc"}}};
    // fp and np are the signing paths; op, the one to retire, is no longer in use.
    i.MediaSigningPathIDs = {"fp", "np"};

    // A verified version-4 journal for enrollment E1, whose KeyID follows nc's actual key, so it
    // is ok when sameKey holds.
    Journal j{.Version = 4,
              .Purpose = "media-signing",
              .KeyAlgorithm = "ecc-p256",
              .KeyMode = "new",
              .EnrollmentID = "E1",
              .KeyID = i.certificateObjects[2].KeyID,
              .FactoryPathID = "fp",
              .OldPathID = "op",
              .Stage = "verified",
              .CertificateIDs = {"nc"},
              .NewPathID = "np"};
    // Evidence is computed from the untouched inventory, before the random changes below, so a
    // later change to op or its certificates makes the recorded digest stale; fp and op both exist
    // at this point, so the optional is set.
    j.FactoryPathDigest = mediaSigningPathEvidence("fp", i.Paths, i.certificateObjects)->Digest;
    j.OldPathDigest = mediaSigningPathEvidence("op", i.Paths, i.certificateObjects)->Digest;
    // Each record pairs a certificate ID with the SHA-256 of its DER and its key ID; oc's record
    // is what can prove oc for retirement.
    j.StagedCertificates = {{"nc", base::sha256Hex(pool[2]), j.KeyID}};
    j.RetireCertificates = {{"oc", base::sha256Hex(pool[1]), "ok"}};
    j.RetireKeys = {{"ok", std::string(64, '0')}};

    // Changes on the camera after the enrollment.
    if (g.chance(0.15)) i.Paths.push_back({.ID = "xp", .Alias = "vendor", .CertificateIDs = {"oc"}});
    if (g.chance(0.15))
        i.certificateObjects.push_back({.ID = "xc", .KeyID = "ok", .Alias = "vendor", .Content = pool[0]});
    if (g.chance(0.1)) i.AssignedPathIDs.push_back("op");
    // Index 1 is still op and, in the next two lines, oc: xp and xc are appended at the end, and
    // the erasures come only after these indexed writes.
    if (g.chance(0.1)) i.Paths[1].CertificateIDs.push_back("fc");
    if (g.chance(0.1)) i.certificateObjects[1].Content = pool[0];
    if (g.chance(0.1)) i.certificateObjects[1].KeyID = "fk";
    if (g.chance(0.1)) std::erase_if(i.Paths, [](const auto& p) { return p.ID == "op"; });
    if (g.chance(0.1)) std::erase_if(i.certificateObjects, [](const auto& c) { return c.ID == "oc"; });
    // Tampered or incomplete evidence in the journal.
    if (g.chance(0.1)) j.OldPathDigest = g.chance(0.5) ? "" : std::string(64, 'e');
    if (g.chance(0.1)) j.FactoryPathDigest = std::string(64, 'e');
    if (g.chance(0.1)) j.StagedCertificates[0].DERDigest = std::string(64, 'e');
    if (g.chance(0.1)) j.RetireCertificates[0].DERDigest = std::string(64, 'e');
    if (g.chance(0.1)) j.RetireCertificates[0].KeyID = "fk";
    if (g.chance(0.1)) j.RetireCertificates.push_back({"fc", base::sha256Hex(pool[0]), "fk"});
    // Old version or an earlier stage; in such seeds the test below expects no retire action and
    // therefore empty deletion lists.
    if (g.chance(0.05)) j.Version = 3;
    if (g.chance(0.05)) j.Stage = "assigned";
    // Certificates is filled last, so it mirrors the final certificateObjects, with xc included
    // and a removed oc left out.
    for (const auto& c : i.certificateObjects) i.Certificates.push_back({.Object = c});
    out.journal.Journal = std::move(j);
    // The journal file digest is a fixed 64-character hex string; these checks do not depend on
    // it.
    out.journal.Digest = std::string(64, 'a');
    return out;
}

// Over 300 seeds, checks that a journal plan deletes only objects whose current state matches the
// journal's evidence.
TEST(CleanupProperty, JournalPlannerDeletesOnlyProvenObjects) {
    for (unsigned seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        const GeneratedJournal g = journalCase(seed);
        const Inspection& i = g.inspection;
        const Journal& j = g.journal.Journal;
        const auto plan = journalCleanupPlan(i, g.journal, "/j/camera.enrollment.json");
        // Tampered or stale evidence must narrow the plan, never make planning fail.
        ASSERT_TRUE(plan) << plan.error().text();
        const auto again = journalCleanupPlan(i, g.journal, "/j/camera.enrollment.json");
        EXPECT_EQ(*again, *plan);

        // Only the retire action may delete; any other action must come with all three lists
        // empty.
        if (plan->Action != kCleanupActionRetire) {
            EXPECT_TRUE(plan->PathIDs.empty() && plan->CertificateIDs.empty() && plan->KeyIDs.empty());
        }
        // Factory and new-identity objects are never planned, whatever the drift or tampering.
        for (const auto& id : {"fp", "fc", "fk", "np", "nc"}) {
            EXPECT_FALSE(has(plan->PathIDs, id) || has(plan->CertificateIDs, id) || has(plan->KeyIDs, id)) << id;
        }
        // Only the old path may be deleted, and only if it is unassigned and its current evidence
        // digest still equals the recorded one.
        for (const auto& id : plan->PathIDs) {
            EXPECT_EQ(id, j.OldPathID);
            EXPECT_FALSE(has(i.AssignedPathIDs, id));
            const auto evidence = mediaSigningPathEvidence(id, i.Paths, i.certificateObjects);
            ASSERT_TRUE(evidence);
            EXPECT_EQ(evidence->Digest, j.OldPathDigest);
        }
        std::set<std::string> provenKeys;
        // Each planned certificate must still exist and have a retirement record whose DER digest
        // and key ID match the current object, so a swapped content or key blocks deletion.
        for (const auto& id : plan->CertificateIDs) {
            const auto cert = std::ranges::find(i.certificateObjects, id, &onvif::Certificate::ID);
            ASSERT_NE(cert, i.certificateObjects.end());
            const auto record = std::ranges::find(j.RetireCertificates, id, &RetirementCertificate::ID);
            ASSERT_NE(record, j.RetireCertificates.end()) << id;
            EXPECT_EQ(record->DERDigest, base::sha256Hex(cert->Content));
            EXPECT_EQ(record->KeyID, cert->KeyID);
            // Only keys vouched for by a proven certificate's record may be planned; the key check
            // below uses this set.
            provenKeys.insert(record->KeyID);
        }
        // Whatever path stays, including xp, keeps the certificates it lists.
        for (const auto& path : i.Paths) {
            if (has(plan->PathIDs, path.ID)) continue;
            for (const auto& c : path.CertificateIDs) EXPECT_FALSE(has(plan->CertificateIDs, c)) << path.ID << c;
        }
        // A kept certificate keeps its key; this covers nc sharing ok and the extra certificate xc
        // on ok.
        for (const auto& cert : i.certificateObjects) {
            if (!has(plan->CertificateIDs, cert.ID)) {
                EXPECT_FALSE(has(plan->KeyIDs, cert.KeyID)) << cert.ID;
            }
        }
        for (const auto& id : plan->KeyIDs) EXPECT_TRUE(provenKeys.contains(id)) << id;
        // A retained ID must never also appear on the matching deletion list.
        for (const auto& id : plan->RetainedKeyIDs) EXPECT_FALSE(has(plan->KeyIDs, id)) << id;
        for (const auto& id : plan->RetainedCertificateIDs) EXPECT_FALSE(has(plan->CertificateIDs, id)) << id;
        for (const auto& id : plan->RetainedPathIDs) EXPECT_FALSE(has(plan->PathIDs, id)) << id;
        if (HasFailure()) break;
    }
}

// The simulator's form of a generated inventory: every certificate on a key of its own set, at most
// one TLS assignment, factory objects undeletable.
camsim::Scenario scenarioOf(unsigned seed, const Generated& g) {
    // Offset seed, so the key choices here do not reuse the draws that built the inventory.
    Gen pick(seed + 1000);
    camsim::Scenario s = workflowtest::plainScenario();
    // Capacities of 32 exceed the largest generated inventory (7 keys, 7 certificates, 4 paths),
    // so loading never hits a device limit.
    s.capabilities.maximumNumberOfKeys = s.capabilities.maximumNumberOfCertificates = 32;
    s.capabilities.maximumNumberOfCertificationPaths = 32;
    const Inspection& i = g.inspection;
    std::vector<std::string> keyIDs;
    for (const auto& k : i.Keys) {
        // Only factory objects are undeletable, so a plan that included one would fail on apply.
        s.inventory.keys.push_back({.id = k.ID, .alias = k.Alias, .deletable = !g.factory.contains(k.ID)});
        keyIDs.push_back(k.ID);
    }
    // When the inventory has no keys, one unmanaged key "kz" is added so that every certificate
    // can be bound to a key; its "vendor" alias keeps it out of any plan.
    if (keyIDs.empty()) {
        s.inventory.keys.push_back({.id = "kz", .alias = "vendor"});
        keyIDs.push_back("kz");
    }
    for (const auto& c : i.certificateObjects) {
        // A certificate without a key is bound to a random key here, so the camera's inventory can
        // differ from the generated one; the plan under test is read back from the camera.
        s.inventory.certificates.push_back({.id = c.ID,
                                            .alias = c.Alias,
                                            .keyId = c.KeyID.empty() ? pick.pick(keyIDs) : c.KeyID,
                                            .deletable = !g.factory.contains(c.ID)});
    }
    for (const auto& p : i.Paths) {
        std::vector<std::string> certs;
        // Repeated certificate IDs in a path are dropped, keeping the first occurrence.
        for (const auto& c : p.CertificateIDs) {
            if (!has(certs, c)) certs.push_back(c);
        }
        s.inventory.paths.push_back(
            {.id = p.ID, .alias = p.Alias, .certificateIds = certs, .deletable = !g.factory.contains(p.ID)});
    }
    // Only the first assigned path ID becomes the TLS server assignment.
    if (!i.AssignedPathIDs.empty() && !i.Paths.empty()) s.inventory.tlsServerAssignments = {i.AssignedPathIDs.front()};
    return s;
}

class CleanupPropertyApplyTest : public workflowtest::CameraTest {};

// Applies the manager's plan to a simulated camera and checks that exactly the planned objects
// disappear.
TEST_F(CleanupPropertyApplyTest, AppliedSampleDeletesExactlyThePlan) {
    int applied = 0;
    // Stops after 6 applied inventories or 100 seeds, whichever comes first.
    for (unsigned seed = 1; applied < 6 && seed <= 100; ++seed) {
        const Generated g = generic(seed);
        const auto& paths = g.inspection.Paths;
        // Only inventories with at least one path, where every path lists at least one
        // certificate, are loaded into the simulator.
        if (paths.empty() || std::ranges::any_of(paths, [](const auto& p) { return p.CertificateIDs.empty(); }))
            continue;
        SCOPED_TRACE(fmt::format("seed {}", seed));
        ++applied;
        start(scenarioOf(seed, g));
        // The plan is read from the simulated camera through the manager, not computed from the
        // generated inspection.
        const auto plan = manager().PlanCleanup(base::Context::background());
        ASSERT_TRUE(plan) << plan.error().text();
        const auto before = m_camera->state();
        const auto result = manager().ApplyCleanup(base::Context::background(), *plan);
        ASSERT_TRUE(result) << result.error().text();
        const auto after = m_camera->state();
        // Cleanup must not change the TLS server assignment.
        EXPECT_EQ(after.tlsServerAssignments, before.tlsServerAssignments);
        // Each key, certificate and path is gone after apply exactly when the plan listed it.
        for (const auto& k : before.keys) EXPECT_EQ(after.key(k.id) == nullptr, has(plan->KeyIDs, k.id)) << k.id;
        for (const auto& c : before.certificates)
            EXPECT_EQ(after.certificate(c.id) == nullptr, has(plan->CertificateIDs, c.id)) << c.id;
        for (const auto& p : before.paths) EXPECT_EQ(after.path(p.id) == nullptr, has(plan->PathIDs, p.id)) << p.id;
        // Every factory ID still exists in some form afterwards.
        for (const auto& id : g.factory) EXPECT_TRUE(after.key(id) || after.certificate(id) || after.path(id)) << id;
        // A fresh plan after applying must be empty: one pass frees nothing new.
        const auto replan = manager().PlanCleanup(base::Context::background());
        ASSERT_TRUE(replan) << replan.error().text();
        EXPECT_TRUE(replan->Empty());
    }
}

}  // namespace
}  // namespace workflow
