// SPDX-License-Identifier: Apache-2.0
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "safefile/platform_linux.h"
#include "support/onvif_schema.h"
#include "workflow/enrollment_fixture.h"
#include "workflow/https_wait.h"

namespace workflow {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using workflowtest::changingOperations;
using workflowtest::enrollmentScenario;

// The real file system, recording the journal after every replacing save; the save numbered
// `failAt` (1 = the first after the reservation) fails without touching the file.
class SaveLog final : public safefile::LinuxPlatform {
  public:
    // Tests for TLS enrollment preparation: each case starts the simulated camera, runs
    // EnrollmentTest::prepare and checks the returned request, the journal checkpoints, the
    // camera's changing operations and whether the error says the journal was retained. SaveLog
    // wraps the Linux platform so each successful journal save is recorded and one chosen save can
    // fail, which lets the tests observe the journal after the profile, key ID and request
    // checkpoints and see what is kept when a checkpoint fails. The last test calls the key
    // lookup, counting and capacity helpers directly on a fixed key list.
    explicit SaveLog(int failAt = 0) : m_failAt(failAt) {}

    base::Result<void> replaceFile(const std::string& from, const std::string& to) override {
        // The counter starts at 1 on the first call, so the default failAt of 0 never matches and
        // no save fails; on the failing save the temporary file is removed and the target stays as
        // it was.
        if (++m_saves == m_failAt) {
            (void)removeFile(from);
            return base::fail("injected save failure");
        }
        auto r = LinuxPlatform::replaceFile(from, to);
        // An unreadable result is recorded as a default Journal so the number of entries still
        // equals the number of successful saves.
        if (r) saved.push_back(LoadJournal(to).value_or(Journal{}));
        return r;
    }

    std::vector<Journal> saved;

  private:
    int m_failAt;
    int m_saves = 0;
};

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Output of a command that reads only files the test wrote.
std::string run(const std::string& command) {
    std::string out;
    // Standard error is merged into the captured text so openssl diagnostics show up in failure
    // messages.
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return "popen failed";
    char buf[4096];
    // Reads until fread returns 0; the command's exit status is not checked, so only the output
    // text decides the expectations.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string retainedJournal(const std::string& path) {
    // Expected tail of an error whose journal stays on disk; tests compare it with EndsWith or as
    // part of an exact string.
    return "; TLS preparation journal " + base::quote(path) + " was retained for camera key inventory cleanup";
}

std::string retainedKey(const std::string& keyID, const std::string& path) {
    // Expected text added when a key already exists on the camera and a checkpoint naming it may
    // be on disk.
    return "; camera key " + base::quote(keyID) +
           " was retained because the journal checkpoint may have been published; inspect journal " +
           base::quote(path) + " and camera inventory before retrying";
}

class EnrollmentPrepareTest : public workflowtest::EnrollmentTest {
  protected:
    // The keys this run added to the camera.
    [[nodiscard]] std::vector<std::string> newKeys() const {
        std::vector<std::string> out;
        // "k1" is the key the scenario starts with, so any other ID was created by this run.
        for (const auto& id : keystore().keys)
            if (id != "k1") out.push_back(id);
        return out;
    }
};

TEST_F(EnrollmentPrepareTest, PreparationCheckpointsEveryStepAndReturnsTheRequest) {
    start(enrollmentScenario());
    // Taken before preparation so it can be compared with the journal's CreatedAt exactly; the
    // manual clock does not move on its own.
    const base::Time began = m_clock->now();
    SaveLog log;
    // The camera's host is put first, as the common name and first SAN, and the requested names
    // follow in order, as want shows below.
    const auto prepared = prepare({.SANs = {"cam.example", "192.0.2.7"}, .HTTPSPort = 8443}, &log);
    ASSERT_TRUE(prepared) << prepared.error().text();

    const auto keys = newKeys();
    ASSERT_EQ(keys.size(), 1U);
    const std::string keyID = keys.front();
    const auto state = m_camera->state();
    EXPECT_EQ(state.key(keyID)->alias, "Orbelin Vestrel CA enrollment");
    EXPECT_THAT(changingOperations(*m_camera), ElementsAre("CreateRSAKeyPair", "CreatePKCS10CSR"));

    // Profile, key ID, request: each on disk before the next camera change.
    ASSERT_EQ(log.saved.size(), 3U);
    Journal want;
    want.Version = 3;
    want.Purpose = "tls";
    want.DeviceURL = m_camera->deviceUrl();
    // The security URL carries a port chosen when the camera starts, so it is copied from the
    // first save and only its prefix is checked.
    want.SecurityURL = log.saved[0].SecurityURL;
    want.Username = m_camera->username();
    want.KeyAlgorithm = "rsa-2048";
    want.OldPathID = "p1";
    want.CommonName = "127.0.0.1";
    want.SANs = {"127.0.0.1", "cam.example", "192.0.2.7"};
    want.HTTPSPort = 8443;
    want.CreatedAt = began;
    want.Stage = "tls-preparing-key";
    EXPECT_THAT(want.SecurityURL, StartsWith("http://127.0.0.1:"));
    EXPECT_EQ(log.saved[0], want);
    // The second checkpoint differs from the first only by the key ID; the third adds the CSR and
    // moves the stage to csr-created.
    want.KeyID = keyID;
    EXPECT_EQ(log.saved[1], want);
    want.CSRDER = prepared->CSR.DER;
    want.Stage = "csr-created";
    EXPECT_EQ(log.saved[2], want);
    EXPECT_EQ(prepared->Journal, want);
    // The file left on disk is the last checkpoint, identical to the journal that prepare returns.
    EXPECT_EQ(LoadJournal(journalPath()).value_or(Journal{}), want);

    EXPECT_THAT(prepared->CSRPEM, StartsWith("-----BEGIN CERTIFICATE REQUEST-----\n"));
    EXPECT_EQ(prepared->CSR.PublicKey.Algorithm, "RSA");
    EXPECT_EQ(prepared->CSR.PublicKey.Bits, 2048);
    const auto lines = m_log.lines();
    ASSERT_GE(lines.size(), 3U);
    // Only the last three progress lines are compared, because earlier lines come from inspection
    // steps this test does not pin down.
    EXPECT_THAT(
        std::vector(lines.end() - 3, lines.end()),
        ElementsAre("Creating a device-held 2048-bit RSA TLS key...",
                    "Creating the certificate signing request on the camera...", "Saving the TLS recovery journal..."));

    // The operator's tools accept the request and see what was asked for.
    const std::string csrFile = journalPath("camera.csr");
    // Written into the test folder so the command reads only a file the test wrote.
    std::ofstream(csrFile) << prepared->CSRPEM;
    const std::string text = run("openssl req -in '" + csrFile + "' -noout -verify -text");
    EXPECT_THAT(text, HasSubstr("verify OK"));
    EXPECT_THAT(text, HasSubstr("CN = 127.0.0.1"));
    // The SAN list keeps the journal's order and types each entry as an IP address or a DNS name.
    EXPECT_THAT(text, HasSubstr("IP Address:127.0.0.1, DNS:cam.example, IP Address:192.0.2.7"));
    EXPECT_THAT(text, HasSubstr("TLS Web Server Authentication"));
}

TEST_F(EnrollmentPrepareTest, TakenJournalNameStopsBeforeAnyContact) {
    start(enrollmentScenario());
    // An existing file at the journal path must make prepare refuse before reserving, before
    // contacting the camera, and without changing the file.
    std::ofstream(journalPath()) << "someone else's journal";
    const auto prepared = prepare();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().text(),
              "reserve enrollment journal: refusing to replace existing file " + base::quote(journalPath()));
    EXPECT_FALSE(enrollmentJournalRetained(prepared.error()));
    EXPECT_EQ(readText(journalPath()), "someone else's journal");
    // operationNames lists every request, read-only ones included, so an empty list proves the
    // camera was never contacted.
    EXPECT_THAT(workflowtest::operationNames(*m_camera), IsEmpty());
}

TEST_F(EnrollmentPrepareTest, RefusedPreparationTakesItsReservationBack) {
    struct Case {
        const char* name;
        std::function<void(camsim::Scenario&)> change;
        EnrollmentRequest request;
        std::string want;
    };
    // Two keys with private keys and one without: only the first two take room.
    const auto keysAtMaximum = [](int maximum) {
        return [maximum](camsim::Scenario& s) {
            // With a maximum of 2 the client counts k1 and k2 as keys with private keys, 2 of 2,
            // so the keys-full case refuses before creating anything.
            s.capabilities.maximumNumberOfKeys = maximum;
            s.inventory.keys.push_back({.id = "k2", .alias = "other"});
            s.inventory.keys.push_back({.id = "k3", .alias = "uploaded", .hasPrivateKey = false});
        };
    };
    // Every case fails before any camera change, so the reservation must be removed and the error
    // must not report a retained journal.
    const Case cases[] = {
        {"keys full",
         keysAtMaximum(2),
         {},
         "camera lacks temporary key, certificate, or path capacity for TLS enrollment"},
        {"certificates full",
         [](camsim::Scenario& s) { s.capabilities.maximumNumberOfCertificates = 1; },
         {},
         "camera lacks temporary key, certificate, or path capacity for TLS enrollment"},
        {"two assignments",
         [](camsim::Scenario& s) {
             s.capabilities.maximumNumberOfTLSCertificationPaths = 2;
             s.inventory.addIdentity("k2", "c2", "p2", "127.0.0.1");
             s.inventory.tlsServerAssignments = {"p1", "p2"};
         },
         {},
         "camera has multiple TLS assignments; choose and consolidate them before rotating"},
        {"unknown algorithm",
         [](camsim::Scenario&) {},
         {.Algorithm = "rsa-1024"},
         "unknown key algorithm \"rsa-1024\""},
        {"bad name", [](camsim::Scenario&) {}, {.SANs = {"bad name"}}, "bad name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one journal path, so the previous case's file is removed before each
        // run.
        std::filesystem::remove(journalPath());
        auto scenario = enrollmentScenario();
        c.change(scenario);
        start(scenario);
        const auto prepared = prepare(c.request);
        ASSERT_FALSE(prepared);
        EXPECT_THAT(prepared.error().text(), HasSubstr(c.want));
        EXPECT_FALSE(enrollmentJournalRetained(prepared.error()));
        EXPECT_FALSE(std::filesystem::exists(journalPath()));
        EXPECT_THAT(changingOperations(*m_camera), IsEmpty());
    }
    {
        // The simulated camera itself counts every key, so it refuses the key the client asked for.
        SCOPED_TRACE("a key without private key takes no room");
        std::filesystem::remove(journalPath());
        auto scenario = enrollmentScenario();
        // With a maximum of 3 the client counts only k1 and k2, 2 of 3, and goes ahead, but the
        // camera counts all three keys and refuses CreateECCKeyPair; since that is a camera
        // change, the journal is kept.
        keysAtMaximum(3)(scenario);
        start(scenario);
        const auto prepared = prepare({.Algorithm = "ecc-p256"});
        ASSERT_FALSE(prepared);
        EXPECT_THAT(prepared.error().text(), Not(HasSubstr("capacity")));
        EXPECT_THAT(changingOperations(*m_camera), ElementsAre("CreateECCKeyPair"));
        EXPECT_TRUE(enrollmentJournalRetained(prepared.error()));
    }
}

// A reservation someone else changed meanwhile is not ours to delete, and the error says it stayed.
TEST_F(EnrollmentPrepareTest, ChangedReservationIsPreserved) {
    auto scenario = enrollmentScenario();
    scenario.capabilities.maximumNumberOfCertificates = 1;
    start(scenario);
    // The overwrite happens after the reservation is written but before the capacity check fails,
    // so cleanup finds content it did not write.
    m_options.Progress = [&](const std::string& line) {
        if (line == "Reading camera-held keys...") std::ofstream(journalPath()) << "edited meanwhile";
    };
    const auto prepared = prepare();
    ASSERT_FALSE(prepared);
    // The cleanup outcome is appended to the capacity error instead of replacing it.
    EXPECT_EQ(prepared.error().text(),
              "camera lacks temporary key, certificate, or path capacity for TLS enrollment; remove unused journal "
              "reservation " +
                  base::quote(journalPath()) + ": journal reservation changed and was preserved");
    EXPECT_FALSE(enrollmentJournalRetained(prepared.error()));
    EXPECT_EQ(readText(journalPath()), "edited meanwhile");
}

// Whether the key creation fails on the camera or the operation is cancelled while the camera signs,
// the key is deleted again and the kept journal names it.
TEST_F(EnrollmentPrepareTest, FailedRequestDeletesTheKeyAndKeepsItsID) {
    struct Case {
        const char* name;
        bool cancel;
        std::string want;
    };
    const Case cases[] = {
        {"camera fault", false, "Simulated failure"},
        {"cancelled while signing", true, "context canceled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(journalPath());
        auto scenario = enrollmentScenario();
        // Only the fault case injects a camera failure; the cancel case lets the camera succeed
        // and cancels the context instead.
        if (!c.cancel) scenario.faults["CreatePKCS10CSR"] = fault(camsim::FaultAction::Fault);
        start(scenario);
        auto [ctx, cancel] = base::Context::background().withCancel();
        const auto log = m_log.callback();
        // Forwards each line to m_log so the log stays complete, and cancels just as the CSR step
        // is announced, after the key exists.
        m_options.Progress = [&, cancel](const std::string& line) {
            log(line);
            if (c.cancel && line == "Creating the certificate signing request on the camera...") cancel();
        };
        // ECC keys are used here so the camera creates the key without the long RSA wait.
        const auto prepared = prepare({.Algorithm = "ecc-p256"}, nullptr, ctx);
        ASSERT_FALSE(prepared);
        EXPECT_THAT(prepared.error().text(), HasSubstr(c.want));
        EXPECT_THAT(prepared.error().text(), EndsWith(retainedJournal(journalPath())));
        EXPECT_TRUE(enrollmentJournalRetained(prepared.error()));
        EXPECT_THAT(newKeys(), IsEmpty());
        // DeleteKey in the changing operations, together with no new keys left, shows the created
        // key was removed again.
        EXPECT_THAT(changingOperations(*m_camera), testing::Contains("DeleteKey"));
        const auto journal = LoadJournal(journalPath());
        ASSERT_TRUE(journal) << journal.error().text();
        // The journal stays at the key stage with the key's ID and no CSR, which is what cleanup
        // needs to find the key.
        EXPECT_EQ(journal->Stage, "tls-preparing-key");
        EXPECT_FALSE(journal->KeyID.empty());
        EXPECT_NE(journal->KeyID, "k1");
        EXPECT_TRUE(journal->CSRDER.empty());
    }
}

TEST_F(EnrollmentPrepareTest, FailedCheckpointNamesWhatWasKept) {
    struct Case {
        const char* name;
        int failAt;
        std::vector<std::string> wantChanges;
    };
    // failAt counts saves: 1 is the profile, before any camera change; 2 follows key creation; 3
    // follows the CSR.
    const Case cases[] = {
        {"profile", 1, {}},
        {"key ID", 2, {"CreateECCKeyPair"}},
        {"request", 3, {"CreateECCKeyPair", "CreatePKCS10CSR"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(journalPath());
        start(enrollmentScenario());
        SaveLog log(c.failAt);
        const auto prepared = prepare({.Algorithm = "ecc-p256"}, &log);
        ASSERT_FALSE(prepared);
        const std::string& text = prepared.error().text();
        EXPECT_EQ(changingOperations(*m_camera), c.wantChanges);
        // When the first save fails nothing exists on the camera, so no journal is left and the
        // error names none.
        if (c.failAt == 1) {
            EXPECT_EQ(text,
                      "save resolved TLS key profile before camera mutation: write enrollment journal: "
                      "replace output: injected save failure");
            EXPECT_FALSE(enrollmentJournalRetained(prepared.error()));
            EXPECT_FALSE(std::filesystem::exists(journalPath()));
            continue;
        }
        const auto keys = newKeys();
        ASSERT_EQ(keys.size(), 1U);
        // From the second save on, the key stays on the camera and the error names both the kept
        // key and the kept journal.
        EXPECT_EQ(text, "write enrollment journal: replace output: injected save failure" +
                            retainedKey(keys.front(), journalPath()) + retainedJournal(journalPath()));
        EXPECT_TRUE(enrollmentJournalRetained(prepared.error()));
        // The file holds the last checkpoint that was saved.
        const auto journal = LoadJournal(journalPath());
        ASSERT_TRUE(journal) << journal.error().text();
        // For failAt 2 the last successful save is the profile, and for failAt 3 it is the key ID
        // checkpoint; both are at stage tls-preparing-key.
        EXPECT_EQ(*journal, log.saved.back());
        EXPECT_EQ(journal->Stage, "tls-preparing-key");
    }
}

TEST_F(EnrollmentPrepareTest, OldPathIsTheAssignedPath) {
    struct Case {
        const char* name;
        camsim::Scenario scenario;
        std::string wantPresented;
        std::string want;
    };
    auto shadowed = enrollmentScenario();
    // An unassigned path holding the presented leaf, listed before the assigned one.
    shadowed.inventory.paths.insert(shadowed.inventory.paths.begin(),
                                    {.id = "p0", .alias = "copy", .certificateIds = {"c1"}});
    const Case cases[] = {
        {"rotation", enrollmentScenario(), "p1", "p1"},
        {"presented leaf also in an unassigned path", shadowed, "p0", "p1"},
        {"fresh camera", workflowtest::plainScenario(), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(journalPath());
        start(c.scenario);
        const auto inspection = manager().Inspect(base::Context::background());
        ASSERT_TRUE(inspection) << inspection.error().text();
        EXPECT_EQ(inspection->PresentedPathID, c.wantPresented);
        const auto prepared = prepare({.Algorithm = "ecc-p256"});
        ASSERT_TRUE(prepared) << prepared.error().text();
        EXPECT_EQ(prepared->Journal.OldPathID, c.want);
    }
}

// Every request of a run is what the schemas allow, apart from the two known deviations of the
// request call: `critical` left out when false, and the extra empty CSR attribute cameras expect.
TEST_F(EnrollmentPrepareTest, RequestsOfARunMatchTheSchemas) {
    start(enrollmentScenario());
    const auto prepared = prepare({.SANs = {"cam.example"}, .Algorithm = "ecc-p256"});
    ASSERT_TRUE(prepared) << prepared.error().text();
    for (const auto& op : m_camera->operations()) {
        SCOPED_TRACE(op.operation);
        const auto verdict = support::validateOnvifMessage(op.body);
        // Unlike expectSchemaValidApartFromCSRExtensions, any operation may carry a known
        // deviation here, and each unknown line is printed.
        for (const auto& line : base::split(verdict.errors, "\n")) {
            if (line.empty()) continue;
            const bool known =
                line.find("extnValue': This element is not expected. Expected is ( ") != std::string::npos ||
                line.find("BasicRequestAttribute': This element is not expected.") != std::string::npos;
            EXPECT_TRUE(known) << line;
        }
    }
}

TEST(EnrollmentKey, LookupByIDOrAlias) {
    const std::string alias = "Orbelin Vestrel CA enrollment";
    // b lacks a private key but is still generating; c reports ok without one; d and e share an
    // alias to test ambiguity.
    const std::vector<onvif::Key> keys = {
        {.ID = "a", .Alias = alias, .Status = "ok", .HasPrivateKey = true},
        {.ID = "b", .Alias = "other", .Status = "generating", .HasPrivateKey = false},
        {.ID = "c", .Alias = "other", .Status = "ok", .HasPrivateKey = false},
        {.ID = "d", .Alias = "dup", .Status = "ok"},
        {.ID = "e", .Alias = "dup", .Status = "ok"},
    };
    struct Case {
        const char* name;
        std::string keyID, alias;
        std::string want;  // "found X", "absent" or the error
    };
    const Case cases[] = {
        {"by ID", "a", "", "found a"},
        {"by ID with its alias", "a", alias, "found a"},
        {"by alias", "", alias, "found a"},
        {"ID wins over alias", "b", "", "found b"},
        {"still generating", "b", "", "found b"},
        {"alias changed", "b", alias,
         "camera key \"b\" no longer has enrollment alias \"Orbelin Vestrel CA enrollment\""},
        {"private key gone", "c", "", "camera key \"c\" no longer has a private key"},
        {"two with the alias", "", "dup", "multiple camera keys match enrollment alias \"dup\""},
        {"unknown ID", "z", alias, "absent"},
        {"unknown alias", "", "none", "absent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = enrollmentKey(keys, c.keyID, c.alias);
        // Folds the result into one string: the error text, "found" plus the ID when the key
        // matched, or "absent".
        const std::string got = !r ? r.error().text() : r->second ? "found " + r->first : "absent";
        EXPECT_EQ(got, c.want);
    }
    EXPECT_TRUE(requireEnrollmentKey(keys, "a", alias, true));
    EXPECT_TRUE(requireEnrollmentKey(keys, "b", alias, false));
    // Unlike enrollmentKey, which reports an unknown ID as absent, requireEnrollmentKey turns it
    // into an error naming the ID.
    const auto missing = requireEnrollmentKey(keys, "z", alias, true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "camera key \"z\" is missing");
    // Of the five keys only c is left out, so b counts while it is still generating even though it
    // reports no private key.
    EXPECT_EQ(privateKeyCount(keys), 4);  // "c" alone says it has no private key and is usable
    EXPECT_TRUE(atCapacity(4, 4));
    EXPECT_FALSE(atCapacity(5, 4));
    EXPECT_FALSE(atCapacity(0, 40));
}

}  // namespace
}  // namespace workflow
