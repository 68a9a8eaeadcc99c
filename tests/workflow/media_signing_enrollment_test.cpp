// SPDX-License-Identifier: Apache-2.0
// Media Signing enrollment against the simulated camera: preparation in both key modes, refusals,
// faults around key creation, resume and export, completion with a chain the `openssl ca` program
// issued, and the journal that cleanup then retires.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "support/onvif_schema.h"
#include "trust/issuance.h"
#include "workflow/cleanup.h"
#include "workflow/enrollment.h"
#include "workflow/enrollment_fixture.h"

namespace workflow {
namespace {

using camsim::FaultAction;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using workflowtest::fileText;

// Factory "fp" (fk/fc, undeletable) and, when asked, the assigned user identity "up" (uk/uc).
camsim::Scenario signingScenario(bool withUser = true) {
    // The factory identity cannot be deleted, so cleanup and enrollment must leave it alone.
    // Private key sharing is allowed so same-key renewal is possible unless a case turns it off.
    camsim::Scenario s = workflowtest::plainScenario();
    workflowtest::enableMediaSigning(s);
    s.capabilities.noPrivateKeySharing = false;
    auto& inv = s.inventory;
    inv.addIdentity("fk", "fc", "fp", "factory signer");
    // Index 0 is the factory identity added just above.
    inv.keys[0].deletable = inv.certificates[0].deletable = inv.paths[0].deletable = false;
    // The assignment list lists the factory path first, then the user path when there is one.
    inv.mediaSigningAssignments = {"fp"};
    if (withUser) {
        inv.addIdentity("uk", "uc", "up", "user signer");
        inv.mediaSigningAssignments.push_back("up");
    }
    return s;
}

// unique_ptr deleter so a parsed request is freed on every return path.
struct ReqFree {
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
// Frees each extension and then the stack, since the stack from X509_REQ_get_extensions belongs to
// the caller.
struct ExtsFree {
    void operator()(STACK_OF(X509_EXTENSION) * s) const { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
};

// The request's extensions as (OID name, critical, value bytes), read with OpenSSL, not the code under test.
struct Ext {
    int nid;
    bool critical;
    base::Bytes value;
    // Defaulted equality lets ElementsAre compare whole extensions, including the critical flag
    // and the exact value bytes.
    friend bool operator==(const Ext&, const Ext&) = default;
};
std::vector<Ext> requestExtensions(const base::Bytes& der) {
    const unsigned char* p = der.data();
    // d2i_X509_REQ advances `p`, which is why a copy of the data pointer is passed. EXPECT, not
    // ASSERT, because ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<X509_REQ, ReqFree> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_TRUE(req);
    if (!req) return {};
    // May be null for a request without extensions; the loop condition covers that and yields an
    // empty list.
    std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsFree> exts(X509_REQ_get_extensions(req.get()));
    std::vector<Ext> out;
    for (int i = 0; exts && i < sk_X509_EXTENSION_num(exts.get()); ++i) {
        X509_EXTENSION* e = sk_X509_EXTENSION_value(exts.get(), i);
        const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(e);
        out.push_back({OBJ_obj2nid(X509_EXTENSION_get_object(e)), X509_EXTENSION_get_critical(e) == 1,
                       base::Bytes(v->data, v->data + v->length)});
    }
    return out;
}

// Drives the enrollment entry points against the simulated camera. Helpers read back the journal,
// the camera's objects and its operation log, and an OpenSSL CA issues chains on demand.
class MediaSigningEnrollmentTest : public workflowtest::EnrollmentTest {
  protected:
    [[nodiscard]] Manager signer() const {
        Options o = m_options;
        // The manual clock jumps a second per key poll while the camera makes a real key.
        o.KeyTimeout = std::chrono::hours(1);
        return New(o);
    }
    [[nodiscard]] base::Result<EnrollmentPreparation> begin(std::string_view mode = "new",
                                                            std::string_view algorithm = {},
                                                            const std::string& path = {}) const {
        // An empty path means the fixture's journal path. "signer" is the common name, which the
        // journal then records.
        return signer().BeginMediaSigningEnrollment(base::Context::background(), path.empty() ? journalPath() : path,
                                                    "signer", algorithm, mode);
    }
    [[nodiscard]] base::Result<EnrollmentPreparation> resume() const {
        return signer().ResumeMediaSigningEnrollment(base::Context::background(), journalPath());
    }
    [[nodiscard]] base::Result<MediaSigningInspection> complete(std::string_view bundle) const {
        return signer().CompleteMediaSigningEnrollment(base::Context::background(), journalPath(),
                                                       base::asBytes(bundle));
    }
    [[nodiscard]] Journal journal() const {
        auto j = LoadJournal(journalPath());
        EXPECT_TRUE(j) << j.error().text();
        // On a failed load an empty Journal is returned after recording the failure, so later
        // comparisons fail instead of reading an error as a value.
        return j ? *j : Journal{};
    }
    [[nodiscard]] std::optional<camsim::Key> key(std::string_view id) const {
        const auto state = m_camera->state();
        const auto* k = state.key(id);
        // Copies out because `state` is a local snapshot; a pointer into it would dangle after
        // return.
        return k ? std::optional(*k) : std::nullopt;
    }
    [[nodiscard]] std::optional<camsim::CertificationPath> path(std::string_view id) const {
        const auto state = m_camera->state();
        const auto* p = state.path(id);
        return p ? std::optional(*p) : std::nullopt;
    }
    [[nodiscard]] bool hasCertificate(std::string_view id) const {
        const auto state = m_camera->state();
        return state.certificate(id) != nullptr;
    }
    [[nodiscard]] std::vector<std::string> assignments() const { return m_camera->state().mediaSigningAssignments; }
    // The camera stores nothing for a request, so proving a key with a fresh one changes nothing.
    [[nodiscard]] std::vector<std::string> changes() const {
        // Operations that change camera state, minus request creation, so "nothing changed" still
        // holds when a flow proves its key with a new request.
        auto ops = workflowtest::changingOperations(*m_camera);
        std::erase(ops, "CreatePKCS10CSR");
        return ops;
    }
    [[nodiscard]] int count(std::string_view operation) const {
        const auto ops = m_camera->operations();
        // Counts by name over the camera's operation log as it stands, which starts afresh after
        // clearOperations.
        return static_cast<int>(std::ranges::count_if(ops, [&](const auto& op) { return op.operation == operation; }));
    }
    // The test's CA; its folder is made on first use.
    [[nodiscard]] const workflowtest::OpensslCA& ca() {
        // Made lazily, so tests that never issue create no CA. Resetting `m_ca` forces a new CA
        // and root on next use.
        if (!m_ca) {
            const std::string dir = m_dir / "ca";
            std::filesystem::create_directory(dir);
            m_ca = std::make_unique<workflowtest::OpensslCA>(dir);
        }
        return *m_ca;
    }
    // Issues the chain and moves the clock past the root's creation (its notBefore is the real now).
    [[nodiscard]] std::string issue(std::string_view csrPEM, int days = 365) {
        // The clock only moves forward. If the manual clock is already past `later`, it is left
        // where it is.
        std::string chain = ca().sign(csrPEM, days);
        const base::Time later = workflowtest::manualClockNow()->now() + std::chrono::minutes(1);
        if (m_clock->now() < later) m_clock->set(later);
        return chain;
    }
    // Every request validates, apart from the two known deviations of the request extensions.
    void expectSchemaValid() const { workflowtest::expectSchemaValidApartFromCSRExtensions(*m_camera); }

    // Owned by the test; empty until ca() first runs.
    std::unique_ptr<workflowtest::OpensslCA> m_ca;
};

const base::Bytes kDigitalSignatureOnly = {0x03, 0x02, 0x07, 0x80};

// Each key mode starts a fresh camera and journal. Preparation must write a version 4 Media
// Signing journal that records the factory and old user identities and what to retire, plus a
// request carrying only critical digitalSignature key usage. The camera's assignments must stay
// unchanged.
TEST_F(MediaSigningEnrollmentTest, BothKeyModesWriteAVersion4JournalAndASigningOnlyRequest) {
    struct Case {
        const char* mode;
        bool newKey;
    };
    // " Same " with spaces and a capital is accepted and recorded as "same", so the key mode is
    // trimmed and matched without regard to case.
    for (const Case c : {Case{"new", true}, Case{" Same ", false}}) {
        SCOPED_TRACE(c.mode);
        start(signingScenario());
        // Each iteration begins with no journal file at the fixture path.
        std::filesystem::remove(journalPath());
        const auto prep = begin(c.mode);
        ASSERT_TRUE(prep) << prep.error().text();
        const Journal j = journal();
        EXPECT_EQ(j, prep->Journal);
        EXPECT_EQ(j.Version, 4);
        EXPECT_EQ(j.Purpose, "media-signing");
        EXPECT_EQ(j.Stage, "csr-created");
        EXPECT_EQ(j.KeyMode, c.newKey ? "new" : "same");
        EXPECT_EQ(j.KeyAlgorithm, "ecc-p256");
        // EnrollmentID is 24 lowercase hex characters and the path digests are 64. The alias below
        // embeds the ID, which is what lets a lost key-creation reply be recovered.
        EXPECT_THAT(j.EnrollmentID, MatchesRegex("[0-9a-f]{24}"));
        EXPECT_EQ(j.FactoryPathID, "fp");
        EXPECT_THAT(j.FactoryPathDigest, MatchesRegex("[0-9a-f]{64}"));
        EXPECT_EQ(j.OldPathID, "up");
        EXPECT_THAT(j.OldPathDigest, MatchesRegex("[0-9a-f]{64}"));
        ASSERT_EQ(j.RetireCertificates.size(), 1U);
        EXPECT_EQ(j.RetireCertificates[0].ID, "uc");
        EXPECT_EQ(j.RetireCertificates[0].KeyID, "uk");
        ASSERT_EQ(j.RetireKeys.size(), 1U);
        EXPECT_EQ(j.RetireKeys[0].ID, "uk");
        EXPECT_TRUE(j.SANs.empty());
        EXPECT_EQ(j.HTTPSPort, 0);
        EXPECT_EQ(j.CommonName, "signer");
        EXPECT_TRUE(prep->CSRPEM.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
        EXPECT_THAT(requestExtensions(j.CSRDER), ElementsAre(Ext{NID_key_usage, true, kDigitalSignatureOnly}));
        if (c.newKey) {
            const auto key = this->key(j.KeyID);
            ASSERT_TRUE(key);
            // New-key mode creates exactly one key with the enrollment's alias; same-key mode
            // reuses "uk" and creates none.
            EXPECT_EQ(key->alias, "Orbelin Vestrel Media Signing enrollment " + j.EnrollmentID + " key");
            EXPECT_EQ(count("CreateECCKeyPair"), 1);
        } else {
            EXPECT_EQ(j.KeyID, "uk");
            EXPECT_EQ(count("CreateECCKeyPair"), 0);
        }
        EXPECT_THAT(assignments(), ElementsAre("fp", "up"));
        expectSchemaValid();
    }

    // A second enrollment on the same camera gets its own ID and so its own aliases.
    const auto other = begin("new", {}, m_dir / "second.json");
    ASSERT_TRUE(other) << other.error().text();
    EXPECT_NE(other->Journal.EnrollmentID, journal().EnrollmentID);
}

// Each refusal returns this exact text, leaves no journal file, and makes no change on the camera.
// The retained flag is false, so a caller knows there is nothing to clean up.
TEST_F(MediaSigningEnrollmentTest, RefusalsBeforeTheKeepFlagLeaveNoJournalAndNoChange) {
    struct Case {
        const char* name;
        std::function<void(camsim::Scenario&)> edit;
        const char* mode;
        const char* want;
        // False only for a mode refused before any camera call, in which case the operation log
        // must be empty.
        bool contacted = true;
    };
    // The two full-store cases set maxima of 2 while fk, uk and fp, up already fill them. New-key
    // mode has no room for its key; same-key mode needs no key but still has no room for a
    // certificate or path.
    const std::vector<Case> cases = {
        {"unknown key mode", [](camsim::Scenario&) {}, "reuse", "renewal key mode must be new or same", false},
        {"no private key sharing", [](camsim::Scenario& s) { s.capabilities.noPrivateKeySharing = true; }, "same",
         "camera advertises NoPrivateKeySharing and cannot reuse the assigned Media Signing key"},
        {"same without a user identity", [](camsim::Scenario& s) { s = signingScenario(false); }, "same",
         "same-key renewal requires a currently assigned user Media Signing identity"},
        {"key store full", [](camsim::Scenario& s) { s.capabilities.maximumNumberOfKeys = 2; }, "new",
         "camera lacks temporary key capacity for Media Signing enrollment"},
        {"path store full", [](camsim::Scenario& s) { s.capabilities.maximumNumberOfCertificationPaths = 2; }, "same",
         "camera lacks temporary certificate or path capacity for Media Signing enrollment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scenario = signingScenario();
        c.edit(scenario);
        start(scenario);
        const auto prep = begin(c.mode);
        ASSERT_FALSE(prep);
        EXPECT_EQ(prep.error().text(), c.want);
        EXPECT_FALSE(enrollmentJournalRetained(prep.error()));
        EXPECT_FALSE(std::filesystem::exists(journalPath()));
        EXPECT_THAT(changes(), IsEmpty());
        if (!c.contacted) {
            EXPECT_THAT(m_camera->operations(), IsEmpty());
        }
    }
}

// The camera makes the key and loses its answer: the unique alias finds it, and no second key is made.
TEST_F(MediaSigningEnrollmentTest, KeyCreationThatCommitsThenFaultsContinuesByAlias) {
    start(signingScenario());
    // The camera creates the key and then reports failure, so the client cannot tell from the
    // reply that the key exists.
    m_camera->setFault("CreateECCKeyPair", fault(FaultAction::CommitThenFail));
    const auto prep = begin();
    ASSERT_TRUE(prep) << prep.error().text();
    // Still one creation: recovery finds the key by its unique alias instead of retrying the
    // creation.
    EXPECT_EQ(count("CreateECCKeyPair"), 1);
    const auto key = this->key(prep->Journal.KeyID);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->alias, "Orbelin Vestrel Media Signing enrollment " + prep->Journal.EnrollmentID + " key");
}

TEST_F(MediaSigningEnrollmentTest, UnsuitableCameraRequestKeepsAndRecordsTheKey) {
    auto scenario = signingScenario();
    // The camera's request gets an extra key usage bit, so the request check fails only after the
    // key already exists.
    scenario.quirks.csrKeyUsage = "extra_bit";
    start(scenario);
    const auto prep = begin();
    ASSERT_FALSE(prep);
    EXPECT_EQ(prep.error().text(),
              "camera returned an unsuitable Media Signing CSR: CSR key usage must contain only digitalSignature");
    // The journal is kept at the preparing-key stage with the key recorded, so the key made on the
    // camera can be found for cleanup.
    EXPECT_TRUE(enrollmentJournalRetained(prep.error()));
    const Journal j = journal();
    EXPECT_EQ(j.Stage, "media-signing-preparing-key");
    ASSERT_FALSE(j.KeyID.empty());
    EXPECT_TRUE(key(j.KeyID));
    // The key creation is the only change; the refusal removes nothing.
    EXPECT_THAT(changes(), ElementsAre("CreateECCKeyPair"));
}

TEST_F(MediaSigningEnrollmentTest, ResumingAPreparingJournalNeverCreatesAKey) {
    start(signingScenario());
    // The request fails once the key is checkpointed; resuming finds that key.
    m_camera->setFault("CreatePKCS10CSR", fault(FaultAction::Fault));
    const auto failed = begin();
    ASSERT_FALSE(failed);
    // The error names the kept preparation journal.
    EXPECT_THAT(failed.error().text(), HasSubstr("; Media Signing preparation journal "));
    const std::string keyID = journal().KeyID;
    ASSERT_FALSE(keyID.empty());
    m_camera->clearFaults();
    // Cleared so changes() and the operation log below reflect only what the resume does.
    m_camera->clearOperations();
    const auto resumed = resume();
    ASSERT_TRUE(resumed) << resumed.error().text();
    EXPECT_EQ(resumed->Journal.KeyID, keyID);
    EXPECT_EQ(journal().Stage, "csr-created");
    // Resume only requests a new CSR for the recorded key, which changes() ignores, so no key is
    // created.
    EXPECT_THAT(changes(), IsEmpty());

    // A key creation that never reached the camera: nothing to resume, nothing made.
    start(signingScenario());
    std::filesystem::remove(journalPath());
    m_camera->setFault("CreateECCKeyPair", fault(FaultAction::Fault));
    ASSERT_FALSE(begin());
    m_camera->clearFaults();
    m_camera->clearOperations();
    const auto absent = resume();
    ASSERT_FALSE(absent);
    EXPECT_THAT(
        absent.error().text(),
        testing::StartsWith(
            "media signing preparation key alias is absent; the journal is stale after reset and must be reviewed "
            "for cleanup before starting a new enrollment journal; "));
    EXPECT_THAT(changes(), IsEmpty());
    // The refusal leaves the journal at its preparing stage for review.
    EXPECT_EQ(journal().Stage, "media-signing-preparing-key");
}

TEST_F(MediaSigningEnrollmentTest, ResumeAndExportOfARequestSendNothing) {
    start(signingScenario());
    const auto prep = begin();
    ASSERT_TRUE(prep) << prep.error().text();
    m_camera->clearOperations();
    const auto again = resume();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->CSRPEM, prep->CSRPEM);
    const std::string csrPath = m_dir / "signer.csr";
    const auto exported = ExportMediaSigningCSR(journalPath(), csrPath);
    ASSERT_TRUE(exported) << exported.error().text();
    EXPECT_EQ(fileText(csrPath), prep->CSRPEM);
    // Neither resume nor export talks to the camera; both work from the journal's stored request.
    EXPECT_THAT(m_camera->operations(), IsEmpty());

    // Exporting over the journal's own file is refused, and the check that follows shows the
    // journal was not overwritten.
    const auto same = ExportMediaSigningCSR(journalPath(), journalPath());
    EXPECT_FALSE(same);
    EXPECT_EQ(journal(), prep->Journal);
}

// A chain from `openssl ca` becomes the user identity, the old one stays, and cleanup then retires
// what the key mode allows.
TEST_F(MediaSigningEnrollmentTest, CompletionAssignsTheNewPathAndFeedsCleanup) {
    // The retire lists show what cleanup takes. New-key mode retires the old path, certificate and
    // key. Same-key mode keeps "uk" because the new certificate uses it. A first enrollment
    // retires nothing.
    struct Case {
        const char* name;
        const char* mode;
        bool withUser;
        std::vector<std::string> retirePaths, retireCertificates, retireKeys;
    };
    const std::vector<Case> cases = {
        {"new key renewal", "new", true, {"up"}, {"uc"}, {"uk"}},
        {"same key renewal", "same", true, {"up"}, {"uc"}, {}},
        {"first enrollment", "new", false, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(signingScenario(c.withUser));
        std::filesystem::remove(journalPath());
        const auto prep = begin(c.mode);
        ASSERT_TRUE(prep) << prep.error().text();
        const auto before = keystore();
        const auto done = complete(issue(prep->CSRPEM));
        ASSERT_TRUE(done) << done.error().text();

        const Journal j = journal();
        EXPECT_EQ(j.Stage, "verified");
        // Two certificates: the openssl ca chain is the leaf and its root.
        ASSERT_EQ(j.CertificateIDs.size(), 2U);
        ASSERT_EQ(j.StagedCertificates.size(), 2U);
        EXPECT_EQ(done->FactoryPathID, "fp");
        EXPECT_EQ(done->UserPathID, j.NewPathID);
        // The new path replaces the old user path in the assignment; the factory stays first.
        EXPECT_EQ(assignments(), (std::vector<std::string>{"fp", j.NewPathID}));
        const auto path = this->path(j.NewPathID);
        ASSERT_TRUE(path);
        EXPECT_EQ(path->alias, "Orbelin Vestrel Media Signing enrollment " + j.EnrollmentID + " path");
        EXPECT_EQ(path->certificateIds, j.CertificateIDs);
        // Nothing that was there before went away.
        const auto after = keystore();
        for (const auto& id : before.keys) EXPECT_THAT(after.keys, testing::Contains(id));
        for (const auto& id : before.certificates) EXPECT_THAT(after.certificates, testing::Contains(id));
        for (const auto& id : before.paths) EXPECT_THAT(after.paths, testing::Contains(id));
        expectSchemaValid();

        // A second completion with a newly issued chain is refused because the journal is
        // verified. Exporting its request still works afterwards.
        const auto twice = complete(issue(prep->CSRPEM));
        ASSERT_FALSE(twice);
        EXPECT_EQ(twice.error().text(), "Media Signing enrollment journal is already complete");
        const std::string csrPath = m_dir / "again.csr";
        ASSERT_TRUE(ExportMediaSigningCSR(journalPath(), csrPath));
        EXPECT_EQ(fileText(csrPath), prep->CSRPEM);

        // Cleanup uses the fixture's default manager, not the signer with its longer key timeout.
        const auto plan = manager().PlanCleanupForJournal(base::Context::background(), journalPath());
        ASSERT_TRUE(plan) << plan.error().text();
        EXPECT_EQ(plan->PathIDs, c.retirePaths);
        EXPECT_EQ(plan->CertificateIDs, c.retireCertificates);
        EXPECT_EQ(plan->KeyIDs, c.retireKeys);
        const auto applied = manager().ApplyCleanup(base::Context::background(), *plan);
        ASSERT_TRUE(applied) << applied.error().text();
        // Applying cleanup moves the journal into an archive, and the assignments are untouched by
        // it.
        EXPECT_FALSE(std::filesystem::exists(journalPath()));
        EXPECT_TRUE(std::filesystem::exists(plan->ArchivePath));
        EXPECT_EQ(assignments(), (std::vector<std::string>{"fp", j.NewPathID}));
        // Converted to std::string because comparing two char pointers would compare addresses,
        // not text.
        if (c.mode == std::string("same")) {
            EXPECT_TRUE(key("uk"));
        }
        for (const auto& id : c.retireKeys) EXPECT_FALSE(key(id));
        // Removes the archive so the next iteration starts without it.
        std::filesystem::remove(plan->ArchivePath);
    }
}

// Before any change completion proves the camera is what the journal recorded; otherwise it stops.
TEST_F(MediaSigningEnrollmentTest, SnapshotLiveKeyAndTimeFailuresChangeNothing) {
    struct Case {
        const char* name;
        std::function<void(const Journal&)> edit;
        int days;
        const char* want;  // substring
    };
    // "user assignment changed" drops "up", so the old identity is missing. "chain expired" issues
    // for one day and then advances the clock three days.
    const std::vector<Case> cases = {
        {"user assignment changed",
         [this](const Journal&) { ASSERT_TRUE(m_camera->setMediaSigningAssignments({"fp"})); }, 365,
         "customer Media Signing identity is missing while the factory identity still matches; the journal is stale "
         "after reset or external cleanup"},
        {"journal key gone", [this](const Journal& j) { ASSERT_TRUE(m_camera->removeObject(j.KeyID)); }, 365,
         "journal key is not available: camera key "},
        {"journal key has other material",
         [this](const Journal& j) { ASSERT_TRUE(m_camera->replaceKeyMaterial(j.KeyID)); }, 365,
         "no longer contains the public key saved in the journal CSR"},
        {"chain expired", [this](const Journal&) { m_clock->advance(std::chrono::days(3)); }, 1,
         "certificate 1 is not currently valid; newly assigned Media Signing identities must be valid at enrollment "
         "time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(signingScenario());
        std::filesystem::remove(journalPath());
        const auto prep = begin();
        ASSERT_TRUE(prep) << prep.error().text();
        const std::string chain = issue(prep->CSRPEM, c.days);
        c.edit(prep->Journal);
        // Saved text, not a parsed journal, so even a rewrite with equal content would show.
        const auto saved = fileText(journalPath());
        const auto before = keystore();
        m_camera->clearOperations();
        const auto done = complete(chain);
        ASSERT_FALSE(done);
        EXPECT_THAT(done.error().text(), HasSubstr(c.want));
        EXPECT_THAT(changes(), IsEmpty());
        EXPECT_EQ(keystore(), before);
        EXPECT_EQ(fileText(journalPath()), saved);
    }
}

// An issuer the camera already holds is recorded, not uploaded; one the camera binds to a private
// key is deleted again and reported.
TEST_F(MediaSigningEnrollmentTest, StoredIssuersAreReusedUnlessBoundToAPrivateKey) {
    // The camera already holds this iteration's CA root as "cac", either on a key with the CA's
    // private key or on a key with only its public key. The outcome differs between the two.
    for (const bool withKey : {false, true}) {
        SCOPED_TRACE(withKey ? "issuer with private key" : "stored issuer");
        start(signingScenario());
        std::filesystem::remove(journalPath());
        // A new CA folder and root per iteration, so the stored root is the one that signs this
        // iteration's chain.
        m_ca.reset();
        std::filesystem::remove_all(m_dir / "ca");
        // The root's public key in DER, which the public-only variant stores on "cak".
        const auto spki = trust::CertificatePublicKeyDER(ca().rootDER());
        ASSERT_TRUE(spki);
        // The camera holds the root on its private key, or on the public key an upload leaves.
        camsim::InventoryKey caKey{.id = "cak", .hasPrivateKey = withKey};
        if (withKey)
            caKey.privateKeyPem = ca().keyPEM();
        else
            caKey.publicKeyDer = *spki;
        ASSERT_TRUE(m_camera->addKey(caKey));
        ASSERT_TRUE(m_camera->addCertificate({.id = "cac", .keyId = "cak", .content = ca().rootDER()}));
        const auto prep = begin();
        ASSERT_TRUE(prep) << prep.error().text();
        const auto done = complete(issue(prep->CSRPEM));
        const Journal j = journal();
        if (!withKey) {
            ASSERT_TRUE(done) << done.error().text();
            // The journal's last certificate ID is the stored "cac", and only the leaf was
            // uploaded.
            EXPECT_EQ(j.CertificateIDs.back(), "cac");
            EXPECT_EQ(count("UploadCertificate"), 1);
            continue;
        }
        ASSERT_FALSE(done);
        // Certificate 2 is the root, which the camera ties to "cak" with its private key. Exactly
        // one deletion happens, the stored "cac" survives, the journal keeps only the leaf, and
        // the assignments stay as they were.
        EXPECT_EQ(done.error().text(), "camera associated Media Signing issuer certificate 2 with a private key");
        EXPECT_EQ(j.Stage, "certificates-uploaded");
        EXPECT_EQ(j.CertificateIDs.size(), 1U);
        EXPECT_EQ(count("DeleteCertificate"), 1);
        EXPECT_TRUE(hasCertificate("cac"));
        EXPECT_THAT(assignments(), ElementsAre("fp", "up"));
    }
}

// CommitThenFail makes the assignment and then fails the reply; the read-back shows the new path,
// so completion succeeds. A plain Fault changes nothing, so completion fails, the journal stays at
// path-created and the assignment is unchanged.
TEST_F(MediaSigningEnrollmentTest, AssignmentIsDecidedByItsReadBack) {
    struct Case {
        const char* name;
        FaultAction action;
        bool succeeds;
    };
    for (const Case c : {Case{"fault after the change", FaultAction::CommitThenFail, true},
                         Case{"refused without change", FaultAction::Fault, false}}) {
        SCOPED_TRACE(c.name);
        start(signingScenario());
        std::filesystem::remove(journalPath());
        const auto prep = begin();
        ASSERT_TRUE(prep) << prep.error().text();
        m_camera->setFault("AddMediaSigningCertificateAssignment", fault(c.action));
        // Issued for one day so the later three-day advance expires it.
        const std::string chain = issue(prep->CSRPEM, 1);
        const auto done = complete(chain);
        const Journal j = journal();
        if (c.succeeds) {
            ASSERT_TRUE(done) << done.error().text();
            EXPECT_EQ(j.Stage, "verified");
            continue;
        }
        ASSERT_FALSE(done);
        EXPECT_THAT(done.error().text(), HasSubstr("; staged objects remain in journal " + base::quote(journalPath()) +
                                                   " for safe retry or cleanup"));
        EXPECT_EQ(j.Stage, "path-created");
        EXPECT_THAT(assignments(), ElementsAre("fp", "up"));

        // Nothing is left to upload, so only the check right before assigning sees the expired chain.
        m_camera->clearFaults();
        m_clock->advance(std::chrono::days(3));
        const int adds = count("AddMediaSigningCertificateAssignment");
        const auto expired = complete(chain);
        ASSERT_FALSE(expired);
        EXPECT_THAT(expired.error().text(), testing::StartsWith("certificate 1 is not currently valid"));
        // The expired chain is refused before any new assignment call, and the stage stays at
        // path-created.
        EXPECT_EQ(count("AddMediaSigningCertificateAssignment"), adds);
        EXPECT_EQ(journal().Stage, "path-created");
    }
}

// The preflight does not count the key objects a camera makes for uploaded issuers, so a full key
// store fails the issuer's upload; once room is made, the same journal finishes.
TEST_F(MediaSigningEnrollmentTest, FullKeyStoreMidUploadResumesOnceRoomIsMade) {
    // Four keys fill the store once the enrollment key exists, so the camera has no room for a key
    // object for the uploaded root.
    auto scenario = signingScenario();
    scenario.inventory.keys.push_back({.id = "spare"});
    scenario.capabilities.maximumNumberOfKeys = 4;  // fk, uk, spare and the enrollment key
    start(scenario);
    const auto prep = begin();
    ASSERT_TRUE(prep) << prep.error().text();
    const std::string chain = issue(prep->CSRPEM);
    const auto full = complete(chain);
    ASSERT_FALSE(full);
    // Certificate 2 is the root; the leaf went up first and is recorded, so the stage is
    // certificates-uploaded with one ID.
    EXPECT_THAT(full.error().text(), HasSubstr("upload Media Signing certificate 2: "));
    EXPECT_EQ(journal().Stage, "certificates-uploaded");
    EXPECT_EQ(journal().CertificateIDs.size(), 1U);

    ASSERT_TRUE(m_camera->removeObject("spare"));
    const auto done = complete(chain);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(journal().Stage, "verified");
    // Three uploads: the leaf and the failed root upload in the first attempt, then the root again
    // on resume. The leaf is not sent twice.
    EXPECT_EQ(count("UploadCertificate"), 3);
}

TEST_F(MediaSigningEnrollmentTest, JournalsOfOtherPurposesOrStagesAreRefused) {
    start(signingScenario());
    const auto prep = begin();
    ASSERT_TRUE(prep) << prep.error().text();
    // A TLS journal made by clearing every Media Signing field and setting version 3, so only its
    // purpose makes it wrong here.
    Journal tls = prep->Journal;
    tls.Purpose = "tls";
    tls.Version = 3;
    tls.EnrollmentID.clear();
    tls.KeyMode.clear();
    tls.FactoryPathID.clear();
    tls.FactoryPathDigest.clear();
    tls.OldPathID.clear();
    tls.OldPathDigest.clear();
    tls.RetireCertificates.clear();
    tls.RetireKeys.clear();
    const std::string tlsPath = m_dir / "tls.json";
    ASSERT_TRUE(SaveJournal(tlsPath, tls));
    // A version 3 Media Signing journal at the preparing-key stage has no unique alias, so resume
    // must not go looking for a key.
    Journal legacy = prep->Journal;
    legacy.Version = 3;
    legacy.Stage = "media-signing-preparing-key";
    ASSERT_TRUE(SaveJournal(journalPath(), legacy));
    // From here no refusal may reach the camera; all are decided from the journal files.
    m_camera->clearOperations();

    const auto m = signer();
    const auto& ctx = base::Context::background();
    auto r = m.ResumeMediaSigningEnrollment(ctx, tlsPath);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "journal is not for Media Signing enrollment");
    auto e = ExportMediaSigningCSR(tlsPath, m_dir / "x.csr");
    ASSERT_FALSE(e);
    // Each entry point words the wrong-purpose refusal differently, and the tests pin all three
    // texts.
    EXPECT_EQ(e.error().text(), "select a Media Signing enrollment journal");
    auto c = m.CompleteMediaSigningEnrollment(ctx, tlsPath, {});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "journal is for TLS, not Media Signing enrollment");
    r = m.ResumeMediaSigningEnrollment(ctx, journalPath());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "legacy interrupted key preparation has no unique alias and cannot be resumed safely");
    EXPECT_THAT(m_camera->operations(), IsEmpty());
}

}  // namespace
}  // namespace workflow
