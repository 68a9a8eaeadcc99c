// SPDX-License-Identifier: Apache-2.0
// Media Signing journal cleanup against the simulated camera: hand-made version 3 and 4 journals
// whose evidence is taken from the stored DER, each retention and refusal, and the journal apply with
// its archive step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/encoding.h"
#include "safefile/file_fixture.h"
#include "support/onvif_schema.h"
#include "workflow/cleanup.h"
#include "workflow/self_signed_fixture.h"

namespace workflow {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A change to `T` and the error it must bring.
template <class T>
struct Refusal {
    // name labels the case in SCOPED_TRACE output; change is applied either to a fresh eligible
    // journal before it is saved, or to a freshly made plan before it is applied.
    const char* name;
    std::function<void(T&)> change;
    // The exact error text expected from the call; StalePlansDeleteNothing passes nullptr for the
    // archive collision, whose message embeds the plan's archive path and is checked separately.
    const char* want;
};

// The evidence digest computed here from its definition, not by the code under test.
std::string evidenceDigest(const std::string& pathID,
                           const std::vector<std::tuple<std::string, base::Bytes, std::string>>& certificates) {
    // Each field is written as an 8-byte length followed by its bytes, so adjacent fields cannot
    // run together: "ab" then "c" hashes differently from "a" then "bc".
    base::Bytes data;
    const auto field = [&](base::ByteView f) {
        const std::uint64_t n = f.size();
        // Big-endian length, most significant byte first: a 2-byte field such as "fp" is preceded
        // by seven zero bytes and then 0x02.
        for (int shift = 56; shift >= 0; shift -= 8) data.push_back(static_cast<std::uint8_t>(n >> shift));
        data.insert(data.end(), f.begin(), f.end());
    };
    // The fixed label comes first, then the path ID, then an (ID, DER, key ID) triple per
    // certificate in the order given, so reordering certificates or binding one to another key
    // changes the digest.
    field(base::asBytes("Orbelin Vestrel media-signing path evidence v1"));
    field(base::asBytes(pathID));
    for (const auto& [id, der, key] : certificates) {
        field(base::asBytes(id));
        field(der);
        field(base::asBytes(key));
    }
    // Lowercase-hex SHA-256 of the whole concatenation, the same form the journal stores in
    // FactoryPathDigest and OldPathDigest.
    return base::sha256Hex(data);
}

// Each test starts the simulated camera with the replaced-signer scenario, whose inventory holds
// the factory path fp (fc, fk), the old path op (oc, ok) and the new path np (nc, nk) that these
// tests refer to.
class JournalCleanupTest : public workflowtest::CameraTest {
  protected:
    void SetUp() override {
        // The camera must be running before Inspect, which supplies the security URL the journal
        // has to carry to count as the same endpoint.
        start(workflowtest::replacedSignerScenario());
        const auto inspection = manager().Inspect(base::Context::background());
        ASSERT_TRUE(inspection) << inspection.error().text();
        // Taken from the inspection rather than built by hand; RefusedJournals shows that any
        // other security URL is refused.
        m_securityURL = inspection->SecurityURL;
        // The archive is created beside this file; VerifiedReplacementRetiresTheOldIdentity shows
        // the name camera.closed-<first 12 hex chars of the journal hash>.json.
        m_path = m_dir / "camera.enrollment.json";
    }

    // DER as stored on the camera, so the digests below are computed over the same bytes the code
    // under test reads back.
    [[nodiscard]] base::Bytes der(const std::string& id) const {
        return workflowtest::storedCertificate(*m_camera, id);
    }

    // A verified version 4 replacement of "op" by "np" with true evidence.
    [[nodiscard]] Journal eligible() const {
        // Every evidence digest here matches the camera, so planning this journal retires exactly
        // op, oc and ok; each table case changes one field of it.
        Journal j;
        j.Version = 4;
        j.Purpose = "media-signing";
        j.DeviceURL = m_camera->deviceUrl();
        j.SecurityURL = m_securityURL;
        j.Username = m_options.Username;
        j.KeyAlgorithm = "ecc-p256";
        j.KeyMode = "new";
        j.EnrollmentID = "E1";
        j.KeyID = "nk";
        j.FactoryPathID = "fp";
        // The factory and old paths each hold a single certificate, so each digest covers one (ID,
        // DER, key) triple.
        j.FactoryPathDigest = evidenceDigest("fp", {{"fc", der("fc"), "fk"}});
        j.OldPathID = "op";
        j.OldPathDigest = evidenceDigest("op", {{"oc", der("oc"), "ok"}});
        j.CommonName = "new signer";
        j.Stage = "verified";
        j.CertificateIDs = {"nc"};
        // Staged and retired certificate entries are {ID, DERDigest, KeyID}, where DERDigest is
        // the hex SHA-256 of the stored DER.
        j.StagedCertificates = {{"nc", base::sha256Hex(der("nc")), "nk"}};
        j.NewPathID = "np";
        j.RetireCertificates = {{"oc", base::sha256Hex(der("oc")), "ok"}};
        j.RetireKeys = {{"ok", std::string(64, '0')}};
        return j;
    }

    // Goes through SaveJournal so the file has exactly the format PlanCleanupForJournal reads;
    // each call overwrites the previous journal at m_path.
    void write(const Journal& journal) const {
        const auto saved = SaveJournal(m_path, journal);
        ASSERT_TRUE(saved) << saved.error().text();
    }

    // Re-reads the journal at m_path on every call, so rewriting the file between calls yields a
    // plan for the new content.
    [[nodiscard]] base::Result<CleanupPlan> plan() const {
        return manager().PlanCleanupForJournal(base::Context::background(), m_path);
    }

    [[nodiscard]] std::string archive() const { return cleanupArchivePath(m_path, base::sha256Hex(readAll(m_path))); }

    // Reads the whole file as bytes; used to hash the journal and to compare archive content with
    // the original.
    [[nodiscard]] static base::Bytes readAll(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    testfs::TempDir m_dir;
    std::string m_path;
    std::string m_securityURL;
};

// Exact note for journals that are only archived: version 3, not yet verified, or a replacement
// that no longer matches.
const char* const kNotEligible =
    "automatic Media Signing retirement requires a verified version 4 replacement with exact certificate evidence; "
    "this action only archives the journal and leaves listed camera objects unchanged";
// Appended after the specific notes whenever a retiring plan keeps some object back, as the table
// cases show.
const char* const kRetainedNote =
    "assigned, shared, or unprovable objects were retained; this cleanup action does not provide a manual deletion "
    "interface";

TEST_F(JournalCleanupTest, VerifiedReplacementRetiresTheOldIdentity) {
    write(eligible());
    const auto first = plan();
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->DeviceURL, m_camera->deviceUrl());
    EXPECT_THAT(first->PathIDs, ElementsAre("op"));
    EXPECT_THAT(first->CertificateIDs, ElementsAre("oc"));
    EXPECT_THAT(first->KeyIDs, ElementsAre("ok"));
    EXPECT_THAT(first->RetainedPathIDs, IsEmpty());
    EXPECT_THAT(first->RetainedCertificateIDs, IsEmpty());
    EXPECT_THAT(first->RetainedKeyIDs, IsEmpty());
    EXPECT_THAT(first->Notes, IsEmpty());
    EXPECT_EQ(first->Action, "retire-previous-media-signing-identity");
    EXPECT_EQ(first->JournalPath, m_path);
    // The plan pins the journal by the hash of its bytes on disk; StalePlansDeleteNothing relies
    // on this to refuse a journal altered after review.
    EXPECT_EQ(first->JournalSHA256, base::sha256Hex(readAll(m_path)));
    // The archive name combines the journal's directory, its name before ".enrollment.json",
    // "closed-" and the first 12 hex characters of the hash.
    EXPECT_EQ(first->ArchivePath, m_dir / ("camera.closed-" + first->JournalSHA256.substr(0, 12) + ".json"));

    // Planning the same journal twice gives an equal plan, so a reviewed plan can be compared with
    // a fresh one.
    const auto second = plan();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(*second, *first);
}

TEST_F(JournalCleanupTest, RetentionsAndRefusals) {
    struct Case {
        const char* name;
        std::function<void(Journal&)> change;
        // Lists a case leaves out start empty; all lists are expected sorted, as the "fc", "nc",
        // "oc" expectations show.
        std::vector<std::string> paths, certificates, keys, retainedPaths, retainedCertificates, retainedKeys, notes;
        const char* action = "retire-previous-media-signing-identity";
    };
    const std::string archiveOnly = "archive-media-signing-journal-with-manual-items";
    // What retainJournalObjects finds for this journal: both paths, their certificates and keys.
    const std::vector<std::string> allPaths{"np", "op"}, allCerts{"nc", "oc"}, allKeys{"nk", "ok"};
    // The journal is only archived; everything it names stays on the camera.
    const auto keepAll = [&](const char* name, std::function<void(Journal&)> change, std::vector<std::string> notes) {
        // Builds an archive-only case: nothing is retired, and every path, certificate and key the
        // journal names is reported as retained.
        return Case{.name = name,
                    .change = std::move(change),
                    .retainedPaths = allPaths,
                    .retainedCertificates = allCerts,
                    .retainedKeys = allKeys,
                    .notes = std::move(notes),
                    .action = archiveOnly.c_str()};
    };
    // Every case still yields a plan; refusals of retirement show up as retained lists and notes,
    // not as errors.
    const std::vector<Case> cases = {
        keepAll("version 3", [](Journal& j) { j.Version = 3; }, {kNotEligible}),
        keepAll("not yet verified", [](Journal& j) { j.Stage = "assigned"; }, {kNotEligible}),
        {.name = "replacement no longer the user path",
         .change = [](Journal& j) { j.NewPathID = "fp"; },
         .retainedPaths = {"fp", "np", "op"},
         .retainedCertificates = allCerts,
         .retainedKeys = allKeys,
         .notes = {kNotEligible},
         .action = archiveOnly.c_str()},
        keepAll("factory path differs", [](Journal& j) { j.FactoryPathID = "fp2"; },
                {"the factory Media Signing identity no longer matches this journal"}),
        keepAll("factory evidence tampered",
                [](Journal& j) { j.FactoryPathDigest[0] = j.FactoryPathDigest[0] == '0' ? '1' : '0'; },
                {"the factory Media Signing identity no longer matches this journal"}),
        keepAll("replacement evidence tampered",
                [](Journal& j) { j.StagedCertificates[0].DERDigest = std::string(64, 'f'); },
                {"the assigned replacement path cannot be matched to the journal's exact certificate evidence: "
                 R"(retirement certificate ID "nc" now identifies different material)"}),
        {.name = "replacement order",
         .change =
             [](Journal& j) {
                 // The recorded order becomes nc then fc, which np does not have, so the
                 // replacement is unmatched; fc and its key fk join the retained lists.
                 j.CertificateIDs = {"nc", "fc"};
             },
         .retainedPaths = allPaths,
         .retainedCertificates = {"fc", "nc", "oc"},
         .retainedKeys = {"fk", "nk", "ok"},
         .notes = {"the assigned replacement path cannot be matched to the journal's exact certificate evidence: "
                   R"(path "np" does not have the recorded certificate order)"},
         .action = archiveOnly.c_str()},
        {.name = "old path evidence tampered",
         .change = [](Journal& j) { j.OldPathDigest = std::string(64, 'e'); },
         .retainedPaths = {"op"},
         .retainedCertificates = {"oc"},
         .retainedKeys = {"ok"},
         .notes =
             {R"(path "op" was retained because its complete ordered certificate graph no longer matches the journal)",
              kRetainedNote}},
        {.name = "retired certificate evidence tampered",
         .change = [](Journal& j) { j.RetireCertificates[0].DERDigest = std::string(64, 'e'); },
         .paths = {"op"},
         .retainedCertificates = {"oc"},
         .retainedKeys = {"ok"},
         .notes = {R"(retirement certificate ID "oc" now identifies different material)", kRetainedNote}},
        {.name = "retired certificate bound to another key",
         .change = [](Journal& j) { j.RetireCertificates[0].KeyID = "nk"; },
         .paths = {"op"},
         .retainedCertificates = {"oc"},
         .retainedKeys = {"nk", "ok"},
         .notes = {R"(retirement certificate ID "oc" now identifies different material)", kRetainedNote}},
        {.name = "retired certificate absent",
         .change = [](Journal& j) { j.RetireCertificates[0].ID = "gone"; },
         .paths = {"op"},
         .retainedKeys = {"ok"},
         .notes = {R"(certificate "gone" is absent and cannot prove its recorded key for automatic retirement)",
                   kRetainedNote}},
        {.name = "incomplete evidence",
         .change = [](Journal& j) { j.RetireCertificates.clear(); },
         .retainedPaths = allPaths,
         .retainedCertificates = {"nc"},
         .retainedKeys = allKeys,
         .notes = {"the verified journal lacks complete version 4 retirement evidence; listed objects require "
                   "external camera administration",
                   kRetainedNote}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh eligible journal and overwrites the file, so changes from
        // one case never reach the next.
        Journal j = eligible();
        c.change(j);
        write(j);
        const auto got = plan();
        // A failed plan here would mean a case became a hard refusal; those belong in
        // RefusedJournals.
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->PathIDs, c.paths);
        EXPECT_EQ(got->CertificateIDs, c.certificates);
        EXPECT_EQ(got->KeyIDs, c.keys);
        EXPECT_EQ(got->RetainedPathIDs, c.retainedPaths);
        EXPECT_EQ(got->RetainedCertificateIDs, c.retainedCertificates);
        EXPECT_EQ(got->RetainedKeyIDs, c.retainedKeys);
        EXPECT_EQ(got->Notes, c.notes);
        EXPECT_EQ(got->Action, c.action);
    }
}

TEST_F(JournalCleanupTest, RefusedJournals) {
    using Case = Refusal<Journal>;
    const Case cases[] = {
        {"TLS journal",
         [](Journal& j) {
             // A TLS journal is refused by purpose; version 3 keeps the rejection from depending
             // on any version 4 rule.
             j.Version = 3;
             j.Purpose = "tls";
         },
         "cleanup journal is not for Media Signing enrollment"},
        {"invalid", [](Journal& j) { j.KeyMode = "old"; },
         R"(version 4 enrollment journal has invalid key mode "old")"},
        {"other username", [](Journal& j) { j.Username = "operator"; },
         "cleanup journal belongs to a different camera endpoint or username"},
        {"other device URL", [](Journal& j) { j.DeviceURL += "x"; },
         "cleanup journal belongs to a different camera endpoint or username"},
        {"other security URL", [](Journal& j) { j.SecurityURL = "http://127.0.0.1:1/onvif/security"; },
         "cleanup journal belongs to a different camera endpoint or username"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Journal j = eligible();
        c.change(j);
        write(j);
        const auto got = plan();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), c.want);
    }

    // A missing file fails while reading, before any decoding, and the error is prefixed
    // accordingly.
    const auto missing = manager().PlanCleanupForJournal(base::Context::background(), m_dir / "none.json");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().text(), ::testing::StartsWith("read enrollment journal: "));
    // A lone "{" is unreadable JSON and fails in the decode step instead.
    std::ofstream(m_dir / "bad.json") << "{";
    const auto bad = manager().PlanCleanupForJournal(base::Context::background(), m_dir / "bad.json");
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().text(), ::testing::StartsWith("decode enrollment journal: "));
}

TEST_F(JournalCleanupTest, CameraWithoutMediaSigning) {
    // The journal itself is eligible, so the error below can only come from the camera's
    // capabilities.
    write(eligible());
    auto caps = workflowtest::replacedSignerScenario().capabilities;
    caps.mediaSigning = false;
    // Both the flag and the optional support value are cleared, so the camera advertises Media
    // Signing in neither form.
    caps.mediaSigningSupported = std::nullopt;
    m_camera->setCapabilities(caps);
    const auto got = plan();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "camera does not advertise Media Signing");
}

// No SetUp override: the test builds and starts its own scenario.
class SameKeyCleanupTest : public workflowtest::CameraTest {};

// A renewal that kept the camera key retires the old certificate and path, never the shared key.
TEST_F(SameKeyCleanupTest, SharedKeyIsRetained) {
    camsim::Scenario s = workflowtest::replacedSignerScenario();
    s.inventory.certificates[2].keyId = "ok";  // "nc" reuses the old key
    s.inventory.keys.erase(s.inventory.keys.begin() + 2);
    start(s);
    const auto inspection = manager().Inspect(base::Context::background());
    ASSERT_TRUE(inspection) << inspection.error().text();
    testfs::TempDir dir;
    const auto der = [&](const std::string& id) { return workflowtest::storedCertificate(*m_camera, id); };
    // KeyMode "same" with KeyID "ok": the new certificate was issued for the old key, and no
    // RetireKeys are recorded.
    const Journal j{.Version = 4,
                    .Purpose = "media-signing",
                    .DeviceURL = inspection->DeviceURL,
                    .SecurityURL = inspection->SecurityURL,
                    .Username = m_options.Username,
                    .KeyAlgorithm = "ecc-p256",
                    .KeyMode = "same",
                    .EnrollmentID = "E1",
                    .KeyID = "ok",
                    .FactoryPathID = "fp",
                    .FactoryPathDigest = evidenceDigest("fp", {{"fc", der("fc"), "fk"}}),
                    .OldPathID = "op",
                    .OldPathDigest = evidenceDigest("op", {{"oc", der("oc"), "ok"}}),
                    .Stage = "verified",
                    .CertificateIDs = {"nc"},
                    .StagedCertificates = {{"nc", base::sha256Hex(der("nc")), "ok"}},
                    .NewPathID = "np",
                    .RetireCertificates = {{"oc", base::sha256Hex(der("oc")), "ok"}}};
    const std::string path = dir / "same.enrollment.json";
    ASSERT_TRUE(SaveJournal(path, j));
    const auto got = manager().PlanCleanupForJournal(base::Context::background(), path);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_THAT(got->PathIDs, ElementsAre("op"));
    EXPECT_THAT(got->CertificateIDs, ElementsAre("oc"));
    // The old key still backs nc on the assigned path np, so it is kept and only the old
    // certificate and path are retired.
    EXPECT_THAT(got->KeyIDs, IsEmpty());
    EXPECT_THAT(got->RetainedKeyIDs, ElementsAre("ok"));
    EXPECT_THAT(got->Notes, ElementsAre(kRetainedNote));
}

// ---- apply ----

TEST_F(JournalCleanupTest, ApplyDeletesThenArchivesOnce) {
    write(eligible());
    // The bytes are captured before apply, which moves the journal, so the archive can be compared
    // with them afterwards.
    const base::Bytes bytes = readAll(m_path);
    const auto reviewed = plan();
    ASSERT_TRUE(reviewed) << reviewed.error().text();
    // Cleared after planning, so only requests sent by ApplyCleanup are schema-checked below.
    m_camera->clearOperations();

    const auto applied = manager().ApplyCleanup(base::Context::background(), *reviewed);
    ASSERT_TRUE(applied) << applied.error().text();
    const auto state = m_camera->state();
    EXPECT_EQ(state.path("op"), nullptr);
    EXPECT_EQ(state.certificate("oc"), nullptr);
    EXPECT_EQ(state.key("ok"), nullptr);
    EXPECT_NE(state.key("nk"), nullptr);
    EXPECT_NE(state.path("fp"), nullptr);
    // Deleting the old identity leaves the Media Signing assignments, factory path first, exactly
    // as before.
    EXPECT_EQ(state.mediaSigningAssignments, (std::vector<std::string>{"fp", "np"}));
    EXPECT_FALSE(std::filesystem::exists(m_path));
    EXPECT_EQ(readAll(reviewed->ArchivePath), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(reviewed->ArchivePath.c_str(), &st), 0);
    // The archive is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& op : m_camera->operations()) {
        SCOPED_TRACE(op.operation);
        // Each request body sent during apply must pass the ONVIF schema check with no errors.
        EXPECT_EQ(support::validateOnvifMessage(op.body).errors, "");
    }
    EXPECT_THAT(m_log.lines(),
                ::testing::IsSupersetOf({"Deleting unused certification path op...",
                                         "Deleting unused certificate oc...", "Deleting unused key ok..."}));

    // The same plan again finds no journal.
    const auto again = manager().ApplyCleanup(base::Context::background(), *reviewed);
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().text(), ::testing::StartsWith("read enrollment journal: "));
}

TEST_F(JournalCleanupTest, ArchiveOnlyPlanMovesTheJournal) {
    Journal j = eligible();
    // Version 3 gives an archive-only plan that retains everything the journal names.
    j.Version = 3;
    write(j);
    const auto reviewed = plan();
    ASSERT_TRUE(reviewed) << reviewed.error().text();
    // The archive-only plan is not Empty(), so applying it still has the archive move to perform.
    ASSERT_FALSE(reviewed->Empty());
    const auto before = keystore();
    m_camera->clearOperations();
    const auto applied = manager().ApplyCleanup(base::Context::background(), *reviewed);
    ASSERT_TRUE(applied) << applied.error().text();
    // The keystore and the list of state-changing camera operations are both unchanged, yet the
    // journal is archived.
    EXPECT_EQ(keystore(), before);
    EXPECT_THAT(workflowtest::changingOperations(*m_camera), IsEmpty());
    EXPECT_TRUE(std::filesystem::exists(reviewed->ArchivePath));
}

TEST_F(JournalCleanupTest, StalePlansDeleteNothing) {
    using Case = Refusal<CleanupPlan>;
    const Case cases[] = {
        {"journal changed by one byte", [this](CleanupPlan&) { std::ofstream(m_path, std::ios::app) << " "; },
         "journal cleanup preview is stale; refresh it before deleting objects"},
        {"list edited", [](CleanupPlan& p) { p.KeyIDs.push_back("nk"); },
         "journal cleanup preview is stale; refresh it before deleting objects"},
        {"note edited", [](CleanupPlan& p) { p.Notes.push_back("x"); },
         "journal cleanup preview is stale; refresh it before deleting objects"},
        {"another camera", [](CleanupPlan& p) { p.DeviceURL = "http://127.0.0.2:80/onvif/device_service"; },
         "cleanup plan was made for http://127.0.0.2:80/onvif/device_service; refresh the cleanup preview"},
        {"archive name taken", [](CleanupPlan& p) { std::ofstream(p.ArchivePath) << "other"; }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Saving the same eligible journal gives the same bytes and hence the same ArchivePath
        // each time.
        write(eligible());
        auto reviewed = plan();
        ASSERT_TRUE(reviewed) << reviewed.error().text();
        // Clears an archive file that an earlier case may have written at this same path, so only
        // the "archive name taken" case finds one.
        std::filesystem::remove(reviewed->ArchivePath);
        c.change(*reviewed);
        const auto before = keystore();
        m_camera->clearOperations();
        const auto applied = manager().ApplyCleanup(base::Context::background(), *reviewed);
        ASSERT_FALSE(applied);
        if (c.want) {
            EXPECT_EQ(applied.error().text(), c.want);
        } else {
            EXPECT_EQ(applied.error().text(), "archive enrollment journal: refusing to replace existing file \"" +
                                                  reviewed->ArchivePath + "\"");
            // The existing file keeps its content; the refusal does not overwrite it.
            EXPECT_EQ(readAll(reviewed->ArchivePath), base::toBytes("other"));
        }
        EXPECT_EQ(keystore(), before);
        EXPECT_THAT(workflowtest::changingOperations(*m_camera), IsEmpty());
        // Every refusal leaves the journal in place, so a fresh plan can be made from it.
        EXPECT_TRUE(std::filesystem::exists(m_path));
    }
    // A refused URL is decided before the camera is contacted.
    write(eligible());
    auto reviewed = plan();
    ASSERT_TRUE(reviewed);
    reviewed->DeviceURL = "http://127.0.0.2:80/onvif/device_service";
    m_camera->clearOperations();
    ASSERT_FALSE(manager().ApplyCleanup(base::Context::background(), *reviewed));
    // Not even read-only requests are sent: the URL mismatch is decided before any contact with
    // the camera.
    EXPECT_THAT(m_camera->operations(), IsEmpty());
}

TEST_F(JournalCleanupTest, JournalChangedAfterTheDeletionsStays) {
    write(eligible());
    const auto reviewed = plan();
    ASSERT_TRUE(reviewed) << reviewed.error().text();
    const std::string path = m_path;
    // Captures the path by value; the hook appends a newline to the journal once the key deletion
    // is announced, after planning and after deletion has begun.
    m_options.Progress = [path](const std::string& line) {
        if (line == "Deleting unused key ok...") std::ofstream(path, std::ios::app) << "\n";
    };
    const auto applied = manager().ApplyCleanup(base::Context::background(), *reviewed);
    ASSERT_FALSE(applied);
    // The journal hash is checked again just before archiving; the deletions already made stay
    // done.
    EXPECT_EQ(applied.error().text(), "cleanup journal changed before archive");
    const auto state = m_camera->state();
    EXPECT_EQ(state.key("ok"), nullptr);
    EXPECT_TRUE(std::filesystem::exists(m_path));
    // No archive is written, so the changed journal stays where it was.
    EXPECT_FALSE(std::filesystem::exists(reviewed->ArchivePath));
}

// A fault at each deletion in turn: the error names that object, earlier deletions stay done,
// nothing else changes and the journal stays; a re-plan lists what remains and applying it finishes.
// A key whose retired certificate is already gone cannot be proven any more and is retained.
TEST_F(JournalCleanupTest, FaultAtEachDeletion) {
    struct Case {
        const char* operation;
        const char* error;
        // gone lists objects whose deletion succeeded before the fault; paths, certificates, keys
        // and retainedKeys are what the re-plan must show.
        std::vector<std::string> gone, paths, certificates, keys, retainedKeys;
        bool keyStays = false;
    };
    const Case cases[] = {
        {"DeleteCertificationPath", "delete certification path op: ", {}, {"op"}, {"oc"}, {"ok"}, {}},
        {"DeleteCertificate", "delete certificate oc: ", {"op"}, {}, {"oc"}, {"ok"}, {}},
        {"DeleteKey", "delete key ok: ", {"op", "oc"}, {}, {}, {}, {"ok"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        // Starting again from a fresh camera and a fresh journal means each case begins with op,
        // oc and ok present.
        SetUp();
        write(eligible());
        const auto reviewed = plan();
        ASSERT_TRUE(reviewed) << reviewed.error().text();
        camsim::OperationFault f = fault(camsim::FaultAction::Fault);
        // The fault applies to a single call, so the later apply of the re-plan can finish.
        f.count = 1;
        m_camera->setFault(c.operation, f);
        const auto failed = manager().ApplyCleanup(base::Context::background(), *reviewed);
        ASSERT_FALSE(failed);
        EXPECT_THAT(failed.error().text(), ::testing::StartsWith(c.error));
        // The error also carries the inventory readback text after the object's own message.
        EXPECT_THAT(failed.error().text(), HasSubstr("; inventory readback: <nil>"));
        const auto state = m_camera->state();
        for (const auto& id : c.gone) EXPECT_TRUE(!state.path(id) && !state.certificate(id)) << id;
        // The key is deleted last, so a fault at any step leaves ok on the camera.
        EXPECT_NE(state.key("ok"), nullptr);
        EXPECT_EQ(state.mediaSigningAssignments, (std::vector<std::string>{"fp", "np"}));
        EXPECT_TRUE(std::filesystem::exists(m_path));

        // The re-plan leaves out objects already deleted; once oc is gone the key ok cannot be
        // proven and moves to the retained list.
        const auto again = plan();
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_EQ(again->PathIDs, c.paths);
        EXPECT_EQ(again->CertificateIDs, c.certificates);
        EXPECT_EQ(again->KeyIDs, c.keys);
        EXPECT_EQ(again->RetainedKeyIDs, c.retainedKeys);
        if (c.keyStays) {
            EXPECT_THAT(
                again->Notes,
                ElementsAre(R"(certificate "oc" is absent and cannot prove its recorded key for automatic retirement)",
                            kRetainedNote));
        }
        const auto finished = manager().ApplyCleanup(base::Context::background(), *again);
        ASSERT_TRUE(finished) << finished.error().text();
        const auto end = m_camera->state();
        // ok is gone after finishing only when the first fault came before the key could lose its
        // proof; in the DeleteKey case it stays.
        EXPECT_EQ(end.key("ok") != nullptr, c.keyStays);
        // Whether or not objects remain, the finishing apply archives the journal.
        EXPECT_FALSE(std::filesystem::exists(m_path));
    }
}

}  // namespace
}  // namespace workflow
