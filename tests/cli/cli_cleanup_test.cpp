// SPDX-License-Identifier: Apache-2.0
// orbelin-vestrel-cli cleanup plan and apply as child processes against a simulated camera with
// leftovers, with no vault reachable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "camsim/camera.h"
#include "cli/process.h"
#include "workflow/camera_fixture.h"
#include "workflow/cleanup.h"
#include "workflow/journal.h"
#include "workflow/manager.h"
#include "workflow/media_signing.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Path of the command-line program under test, from a macro the build must define.
const std::string kProgram = OV_CLI_PROGRAM;

// The assigned self-signed identity p1/c1/k1, plus:
// - p0/c0/k0: the identity an earlier rotation replaced (deletable);
// - ct/kt: another tool's certificate in no path (deletable);
// - pv/cv/kv: the vendor's unassigned identity (unmanaged, kept);
// - pf/cf/kf: factory objects the camera refuses to delete (unmanaged, kept).
camsim::Scenario leftoversScenario() {
    // Every object is given only an id, an alias and links, so the others take their defaults.
    // Only the three factory objects set deletable to false.
    camsim::Scenario s = workflowtest::httpsScenario();
    auto& inv = s.inventory;
    inv.keys.push_back({.id = "k0", .alias = "Orbelin Vestrel"});
    inv.certificates.push_back({.id = "c0", .alias = "Orbelin Vestrel", .keyId = "k0"});
    inv.paths.push_back({.id = "p0", .alias = "Orbelin Vestrel", .certificateIds = {"c0"}});
    inv.keys.push_back({.id = "kt", .alias = "Tarnwick"});
    inv.certificates.push_back({.id = "ct", .alias = "Tarnwick", .keyId = "kt"});
    inv.keys.push_back({.id = "kv", .alias = "Vendor HTTPS key"});
    inv.certificates.push_back({.id = "cv", .alias = "Vendor HTTPS", .keyId = "kv"});
    inv.paths.push_back({.id = "pv", .alias = "Vendor HTTPS", .certificateIds = {"cv"}});
    inv.keys.push_back({.id = "kf", .alias = "Factory", .deletable = false});
    inv.certificates.push_back({.id = "cf", .alias = "Factory", .keyId = "kf", .deletable = false});
    inv.paths.push_back({.id = "pf", .alias = "Factory", .certificateIds = {"cf"}, .deletable = false});
    return s;
}

// Ids of each kind in the order the camera state lists them. The defaulted operator== compares all
// four vectors element by element, so the same ids in another order count as a different
// inventory.
struct Inventory {
    std::vector<std::string> keys, certificates, paths, assigned;
    friend bool operator==(const Inventory&, const Inventory&) = default;
};

class CliCleanup : public ::testing::Test {
  protected:
    // mkdtemp replaces the XXXXXX suffix of the writable buffer in place with a unique name and
    // creates the directory; on failure it returns null and the ASSERT ends SetUp.
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "ov-cli-cleanup.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    // Removes every plan and journal file a test wrote or archived under the temporary directory.
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Must run before run, inventory, deletions or genericPlan, which all dereference m_camera.
    void start(camsim::Scenario scenario = leftoversScenario()) {
        m_camera = workflowtest::startCamera(std::move(scenario));
    }
    [[nodiscard]] std::string file(const std::string& name) const { return m_dir + "/" + name; }
    // Truncates any earlier file of that name, so cases that reuse "plan.json" each apply only
    // their own plan; it returns the full path for use as a command argument.
    [[nodiscard]] std::string write(const std::string& name, const std::string& content) const {
        std::ofstream(file(name), std::ios::binary) << content;
        return file(name);
    }

    // `words` with the camera's connection flags; the password comes from the environment.
    clitest::Finished run(std::vector<std::string> words) {
        // The connection flags are appended after the subcommand's own words, e.g. {"cleanup",
        // "plan"} becomes cleanup plan --device-url <url> --username <name>.
        words.insert(words.end(), {"--device-url", m_camera->deviceUrl(), "--username", m_camera->username()});
        return clitest::runProgram(kProgram, words,
                                   clitest::isolatedEnvironment({{"ORBELIN_VESTREL_PASSWORD", m_camera->password()}}));
    }

    // Takes one state snapshot, so all four lists reflect the same moment.
    [[nodiscard]] Inventory inventory() const {
        const auto state = m_camera->state();
        Inventory out;
        for (const auto& k : state.keys) out.keys.push_back(k.id);
        for (const auto& c : state.certificates) out.certificates.push_back(c.id);
        for (const auto& p : state.paths) out.paths.push_back(p.id);
        out.assigned = state.tlsServerAssignments;
        return out;
    }
    // Keeps the camera's recorded operations whose name starts with "Delete", in the order
    // received. The record grows over every run until clearOperations empties it.
    [[nodiscard]] std::vector<std::string> deletions() const {
        std::vector<std::string> out;
        for (const auto& op : m_camera->operations())
            if (op.operation.starts_with("Delete")) out.push_back(op.operation);
        return out;
    }
    // The plan the camera allows, as `cleanup plan --json` writes it.
    [[nodiscard]] workflow::CleanupPlan genericPlan() const {
        // For leftoversScenario this is the replaced identity p0/c0/k0 plus the pathless ct and
        // kt; the vendor, factory and assigned objects are absent.
        return {.DeviceURL = m_camera->deviceUrl(),
                .PathIDs = {"p0"},
                .CertificateIDs = {"c0", "ct"},
                .KeyIDs = {"k0", "kt"}};
    }

    std::string m_dir;
    std::unique_ptr<camsim::Camera> m_camera;
};

TEST_F(CliCleanup, PlanThenApplyDeletesExactlyTheUnusedManagedObjects) {
    start();
    const Inventory before = inventory();

    auto text = run({"cleanup", "plan"});
    ASSERT_EQ(text.status, 0) << text.err;
    // The counts match genericPlan: one path (p0), two certificates (c0, ct) and two keys (k0,
    // kt).
    EXPECT_EQ(text.out, "Automatic deletion candidates: 1 path(s), 2 certificate(s), and 2 key(s).\n");

    auto json = run({"cleanup", "plan", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, workflow::encodeCleanupPlans({genericPlan()}));
    // Neither form of plan may send a delete to the camera.
    EXPECT_THAT(deletions(), IsEmpty());

    const auto applied = run({"cleanup", "apply", "--plan", write("plan.json", json.out)});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(applied.out,
              "Applied cleanup plan 1 of 1: 1 path(s), 2 certificate(s), and 2 key(s) deleted.\n"
              "Reviewed cleanup complete.\n");
    EXPECT_THAT(applied.err, HasSubstr("Deleting unused certification path p0..."));
    // The five deletes arrive with the path first, then both certificates, then both keys.
    EXPECT_THAT(deletions(), ElementsAre("DeleteCertificationPath", "DeleteCertificate", "DeleteCertificate",
                                         "DeleteKey", "DeleteKey"));

    const Inventory after = inventory();
    EXPECT_THAT(after.paths, UnorderedElementsAreArray({"p1", "pv", "pf"}));
    EXPECT_THAT(after.certificates, UnorderedElementsAreArray({"c1", "cv", "cf"}));
    EXPECT_THAT(after.keys, UnorderedElementsAreArray({"k1", "kv", "kf"}));
    // Cleanup leaves the TLS assignment of p1 as it was.
    EXPECT_EQ(after.assigned, before.assigned);

    // Nothing is left to do, and the same plan applied again refuses rather than guesses.
    text = run({"cleanup", "plan"});
    EXPECT_EQ(text.out, "Automatic deletion candidates: 0 path(s), 0 certificate(s), and 0 key(s).\n");
    // The plan file from the first apply is read again; p0 no longer exists, so the apply exits 1
    // and names p0 rather than skipping it.
    const auto again = run({"cleanup", "apply", "--plan", file("plan.json")});
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.err, HasSubstr("apply cleanup plan 1 of 1: path p0 is no longer safe to delete"));
}

TEST_F(CliCleanup, HandEditedPlanDeletesNothing) {
    start();
    const Inventory before = inventory();
    struct Case {
        std::string name;
        std::function<void(workflow::CleanupPlan&)> edit;
        std::string message;
    };
    // Each edit adds one object the camera must keep, or points the plan at another device URL.
    // The whole plan must then be refused before any delete, even for the vendor certificate
    // inserted ahead of the valid ones.
    const Case cases[] = {
        {"factory path", [](auto& p) { p.PathIDs.push_back("pf"); }, "path pf is no longer safe to delete"},
        {"vendor certificate", [](auto& p) { p.CertificateIDs.insert(p.CertificateIDs.begin(), "cv"); },
         "certificate cv is no longer safe to delete"},
        {"factory key", [](auto& p) { p.KeyIDs.push_back("kf"); }, "key kf is no longer safe to delete"},
        {"assigned key", [](auto& p) { p.KeyIDs.push_back("k1"); }, "key k1 is no longer safe to delete"},
        {"other camera", [](auto& p) { p.DeviceURL = "http://127.0.0.2/onvif/device_service"; },
         "cleanup plan was made for http://127.0.0.2/onvif/device_service; refresh the cleanup preview"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = genericPlan();
        c.edit(plan);
        // Clears the record so that each case's check sees only the deletes of its own run.
        m_camera->clearOperations();
        const auto finished =
            run({"cleanup", "apply", "--plan", write("plan.json", workflow::encodeCleanupPlans({plan}))});
        EXPECT_EQ(finished.status, 1) << finished.err;
        EXPECT_THAT(finished.err, HasSubstr("apply cleanup plan 1 of 1: " + c.message));
        EXPECT_EQ(finished.out, "");
        EXPECT_THAT(deletions(), IsEmpty());
    }
    // Across all five refused plans nothing was deleted, so the inventory equals the snapshot
    // taken before them.
    EXPECT_EQ(inventory(), before);
}

TEST_F(CliCleanup, ApplyStopsAtTheFirstFailingPlanAndNamesThoseApplied) {
    start();
    auto bad = genericPlan();
    // genericPlan with the undeletable factory path pf added, so the whole plan is refused.
    bad.PathIDs.push_back("pf");
    const workflow::CleanupPlan oldIdentity{
        .DeviceURL = m_camera->deviceUrl(), .PathIDs = {"p0"}, .CertificateIDs = {"c0"}, .KeyIDs = {"k0"}};

    // A failing first plan stops the good one behind it.
    auto finished =
        run({"cleanup", "apply", "--plan", write("first.json", workflow::encodeCleanupPlans({bad, oldIdentity}))});
    // Plans are applied in file order, so the refused first plan keeps oldIdentity from running
    // and nothing is deleted.
    EXPECT_EQ(finished.status, 1);
    EXPECT_THAT(finished.err, HasSubstr("apply cleanup plan 1 of 2: path pf is no longer safe to delete"));
    EXPECT_THAT(deletions(), IsEmpty());

    // After a good plan, the failure says what was already done.
    const workflow::CleanupPlan other{.DeviceURL = m_camera->deviceUrl(), .CertificateIDs = {"ct"}, .KeyIDs = {"kt"}};
    // oldIdentity applies first and deletes p0, c0 and k0. bad then fails on p0, which is now
    // gone, before it reaches pf, and other is never tried.
    finished = run(
        {"cleanup", "apply", "--plan", write("second.json", workflow::encodeCleanupPlans({oldIdentity, bad, other}))});
    EXPECT_EQ(finished.status, 1);
    // Standard output reports only plan 1, because plan 2 failed and plan 3 never ran.
    EXPECT_EQ(finished.out, "Applied cleanup plan 1 of 3: 1 path(s), 1 certificate(s), and 1 key(s) deleted.\n");
    EXPECT_THAT(finished.err, HasSubstr("apply cleanup plan 2 of 3: path p0 is no longer safe to delete; refresh the "
                                        "cleanup preview; plan 1 was applied"));
    const Inventory after = inventory();
    EXPECT_THAT(after.paths, UnorderedElementsAreArray({"p1", "pv", "pf"}));
    // ct survives because it belongs only to the third plan.
    EXPECT_THAT(after.certificates, UnorderedElementsAreArray({"c1", "ct", "cv", "cf"}));
}

// Status 2 marks input the program rejects before contacting the camera. The closing check on
// operations() proves that none of the eleven cases sent any request.
TEST_F(CliCleanup, BadInputExitsTwoWithoutContactingTheCamera) {
    start();
    const std::string plan = workflow::encodeCleanupPlans({genericPlan()});
    const std::string url = m_camera->deviceUrl();
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    const Case cases[] = {
        {{"cleanup", "apply", "--plan", file("missing.json")}, "read plan file: "},
        {{"cleanup", "apply", "--plan", write("truncated.json", plan.substr(0, plan.size() / 2))},
         "read plan file: cleanup plan file is not valid JSON"},
        {{"cleanup", "apply", "--plan", write("object.json", base::encodeJson(workflow::toJson(genericPlan())))},
         "read plan file: cleanup plan file is not a JSON array of plans"},
        {{"cleanup", "apply", "--plan",
          write("unknown.json", R"([{"device_url": ")" + url +
                                    R"(", "path_ids": [], "certificate_ids": [], "key_ids": [], "comment": "x"}])")},
         "read plan file: cleanup plan: unknown key \"comment\""},
        {{"cleanup", "apply", "--plan",
          write("type.json",
                R"([{"device_url": ")" + url + R"(", "path_ids": "p0", "certificate_ids": [], "key_ids": []}])")},
         "read plan file: cleanup plan: \"path_ids\" has the wrong type"},
        {{"cleanup", "apply", "--plan",
          write("missing-key.json",
                R"([{"device_url": ")" + url + R"(", "path_ids": ["p0"], "certificate_ids": []}])")},
         "read plan file: cleanup plan: \"key_ids\" is missing"},
        {{"cleanup", "apply"}, "--plan is required"},
        {{"cleanup", "plan", "--keep-journal", file("missing.enrollment.json")},
         "--keep-journal " + file("missing.enrollment.json") + ": read enrollment journal: "},
        {{"cleanup", "plan", "--keep-journal", write("not-a-journal.json", "{")}, "decode enrollment journal: "},
        {{"cleanup", "plan", "--journal", file("a.json"), "--keep-journal", file("b.json")}, "excludes"},
        {{"cleanup", "plan", "--journal", write("bad.json", "[]")}, "--journal " + file("bad.json") + ": decode "},
    };
    // Traced by the joined command words, so a failure shows which invocation broke.
    for (const auto& c : cases) {
        SCOPED_TRACE(base::join(c.words, " "));
        const auto finished = run(c.words);
        EXPECT_EQ(finished.status, 2) << finished.err;
        EXPECT_THAT(finished.err, HasSubstr(c.message));
        EXPECT_EQ(finished.out, "");
    }
    EXPECT_THAT(m_camera->operations(), IsEmpty());
}

TEST_F(CliCleanup, KeepJournalRetainsAnUnfinishedEnrollmentKey) {
    start();
    const std::string journal = file("camera.enrollment.json");
    const auto prepared =
        run({"enroll", "prepare", "--journal", journal, "--csr-out", file("csr.pem"), "--key-algorithm", "ecc-p256"});
    ASSERT_EQ(prepared.status, 0) << prepared.err;
    const Inventory before = inventory();
    std::string enrollmentKey;
    // enroll prepare adds exactly one key; it is found as the only id outside the five the
    // scenario starts with.
    for (const auto& k : before.keys)
        if (k != "k0" && k != "k1" && k != "kt" && k != "kv" && k != "kf") enrollmentKey = k;
    ASSERT_FALSE(enrollmentKey.empty());

    // Without the journal the waiting key looks like a leftover.
    auto unguarded = base::Json::parse(run({"cleanup", "plan", "--json"}).out);
    // Without a journal to consult, the prepared key is listed in key_ids of the first plan like
    // any other unused object.
    EXPECT_THAT(unguarded[0]["key_ids"], ::testing::Contains(enrollmentKey));

    const auto kept = run({"cleanup", "plan", "--keep-journal", journal});
    ASSERT_EQ(kept.status, 0) << kept.err;
    // The counts stay at 1/2/2 because the enrollment key moves to the retained list, and the run
    // names the journal that keeps it.
    EXPECT_EQ(kept.out,
              "Automatic deletion candidates: 1 path(s), 2 certificate(s), and 2 key(s).\n"
              "Retained key IDs: " +
                  enrollmentKey +
                  ".\n"
                  "kept for unfinished enrollment journal \"" +
                  journal + "\"\n");

    // A TLS journal is not one cleanup can retire.
    const auto refused = run({"cleanup", "plan", "--journal", journal});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("journal " + journal + ": cleanup journal is not for Media Signing enrollment"));

    // Applying the plan made with --keep-journal deletes the leftovers but must leave the
    // enrollment key in place.
    const auto json = run({"cleanup", "plan", "--json", "--keep-journal", journal});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto applied = run({"cleanup", "apply", "--plan", write("plan.json", json.out)});
    ASSERT_EQ(applied.status, 0) << applied.err;
    const Inventory after = inventory();
    // c_str() gives all four elements the same const char* type, which the initializer list for
    // UnorderedElementsAreArray needs.
    EXPECT_THAT(after.keys, UnorderedElementsAreArray({"k1", "kv", "kf", enrollmentKey.c_str()}));
}

TEST_F(CliCleanup, JournalPlanRetiresTheReplacedSigningIdentityAndArchivesTheJournal) {
    // Factory "fp" (undeletable), the replaced user identity "op" and its assigned replacement "np".
    start(workflowtest::replacedSignerScenario());
    // Inspect supplies the security URL and the path evidence whose digests the hand-built journal
    // has to carry to be accepted.
    const auto inspection =
        workflow::New(workflowtest::optionsFor(*m_camera, m_camera->deviceUrl())).Inspect(base::Context::background());
    ASSERT_TRUE(inspection) << inspection.error().text();
    // Throws on missing evidence; the exception fails the test, since gtest catches it and reports
    // it as a failure.
    const auto evidence = [&](const std::string& path) {
        auto e = workflow::mediaSigningPathEvidence(path, inspection->Paths, inspection->certificateObjects);
        if (!e) throw std::runtime_error(e.error().text());
        return e->Digest;
    };
    const auto derDigest = [&](const std::string& id) {
        return base::sha256Hex(workflowtest::storedCertificate(*m_camera, id));
    };
    // A journal at stage "verified" records np replacing op, together with the staged nc/nk and
    // the retirement of oc on ok. Each certificate carries the SHA-256 of its stored DER.
    workflow::Journal j;
    j.Version = 4;
    j.Purpose = "media-signing";
    j.DeviceURL = m_camera->deviceUrl();
    j.SecurityURL = inspection->SecurityURL;
    j.Username = m_camera->username();
    j.KeyAlgorithm = "ecc-p256";
    j.KeyMode = "new";
    j.EnrollmentID = "E1";
    j.KeyID = "nk";
    j.FactoryPathID = "fp";
    j.FactoryPathDigest = evidence("fp");
    j.OldPathID = "op";
    j.OldPathDigest = evidence("op");
    j.CommonName = "new signer";
    j.Stage = "verified";
    j.CertificateIDs = {"nc"};
    j.StagedCertificates = {{"nc", derDigest("nc"), "nk"}};
    j.NewPathID = "np";
    j.RetireCertificates = {{"oc", derDigest("oc"), "ok"}};
    const std::string journal = file("camera.enrollment.json");
    ASSERT_TRUE(workflow::SaveJournal(journal, j));
    // The archive name takes the first 12 hex digits of the SHA-256 of the saved file's bytes, so
    // it must be computed after SaveJournal has written it.
    std::ifstream in(journal, std::ios::binary);
    const base::Bytes bytes{std::istreambuf_iterator<char>(in), {}};
    const std::string archive = file("camera.closed-" + base::sha256Hex(bytes).substr(0, 12) + ".json");

    const auto text = run({"cleanup", "plan", "--journal", journal});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "Journal " + journal +
                            ":\n"
                            "Automatic deletion candidates: 1 path(s), 1 certificate(s), and 1 key(s).\n"
                            "Journal action: retire-previous-media-signing-identity\n"
                            "After successful cleanup, recovery evidence moves to " +
                            archive + ".\n");

    const auto json = run({"cleanup", "plan", "--json", "--journal", journal});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto plans = workflow::decodeCleanupPlans(json.out);
    ASSERT_TRUE(plans) << plans.error().text();
    ASSERT_EQ(plans->size(), 1u);
    // The journal plan lists only op; the factory path fp and the new path np stay out of it.
    EXPECT_EQ((*plans)[0].PathIDs, std::vector<std::string>{"op"});
    EXPECT_EQ((*plans)[0].JournalPath, journal);

    const auto applied = run({"cleanup", "apply", "--plan", write("plan.json", json.out)});
    ASSERT_EQ(applied.status, 0) << applied.err;
    // Applying deletes op, oc and ok and moves the journal to the archive name computed above.
    EXPECT_EQ(applied.out, "Applied cleanup plan 1 of 1: 1 path(s), 1 certificate(s), and 1 key(s) deleted; journal " +
                               journal + " archived as " + archive + ".\nReviewed cleanup complete.\n");
    const Inventory after = inventory();
    EXPECT_THAT(after.paths, UnorderedElementsAreArray({"fp", "np"}));
    EXPECT_THAT(after.keys, UnorderedElementsAreArray({"fk", "nk"}));
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_TRUE(std::filesystem::exists(archive));

    // The archived journal cannot be applied twice.
    const auto again = run({"cleanup", "apply", "--plan", file("plan.json")});
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.err, HasSubstr("apply cleanup plan 1 of 1: read enrollment journal: "));
}

}  // namespace
