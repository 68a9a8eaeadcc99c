// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "safefile/platform_linux.h"
#include "support/onvif_schema.h"
#include "support/test_ca.h"
#include "trust/certificate.h"
#include "trust/fetch_peer.h"
#include "workflow/enrollment.h"
#include "workflow/enrollment_fixture.h"
#include "workflow/journal.h"

namespace workflow {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using workflowtest::changingOperations;
using workflowtest::fileText;
using workflowtest::issueChain;
using workflowtest::IssuedChain;

// Tests completing a TLS enrollment against a simulated camera, checking the result, the journal
// file's stage and the camera's keystore and operation log. Most tests first call `prepared`,
// which starts the camera, prepares a key and CSR (the journal) and issues a leaf, intermediate
// and root chain for that CSR; only then does `complete()` have a chain to import.
// FailingSavePlatform fails one chosen journal replacement, so a run stops after the camera has
// already changed and a rerun must resume from the last checkpoint that reached disk. The cases
// cover fresh and rotating cameras, refusals that must touch nothing, lost answers, capacity
// limits, foreign changes, slow activation and pin handling.
void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Counts exact matches, so tests can require, for example, exactly three UploadCertificate calls
// rather than at least one.
std::size_t countOf(const std::vector<std::string>& names, std::string_view name) {
    return static_cast<std::size_t>(std::ranges::count(names, name));
}

// The real file system, except that the `failAt`-th journal replacement (counting from 1) fails
// before anything is renamed.
class FailingSavePlatform final : public safefile::LinuxPlatform {
  public:
    explicit FailingSavePlatform(int failAt) : m_failAt(failAt) {}
    // m_calls is incremented before the comparison, so the first call counts as 1; with failAt 3
    // the third replacement fails and every later one goes through to the real rename. A failAt of
    // 0 or below never matches.
    base::Result<void> replaceFile(const std::string& from, const std::string& to) override {
        if (++m_calls == m_failAt) return base::fail("injected save failure");
        return LinuxPlatform::replaceFile(from, to);
    }

  private:
    // Which replacement fails, counting from 1.
    int m_failAt;
    // Replacements seen so far, including the failed one.
    int m_calls = 0;
};

// Keeps the journal as prepare() returned it and the chain issued for its CSR, so tests can
// compare later state with both.
class EnrollmentCompleteTest : public workflowtest::EnrollmentTest {
  protected:
    // Starts the camera, prepares an ECC enrollment (fast on the simulator) and issues its chain.
    void prepared(camsim::Scenario scenario, bool https = false, bool withIntermediate = true) {
        // start() must come before prepare(), which talks to the camera.
        start(std::move(scenario), https);
        auto prep = prepare({.Algorithm = "ecc-p256"});
        // A fatal assertion here returns only from this helper, so the calling test goes on with
        // empty m_journal and m_chain and fails at its own checks.
        ASSERT_TRUE(prep) << prep.error().text();
        m_journal = prep->Journal;
        // The chain is issued for the camera's own CSR and SANs, so its leaf carries the key the
        // camera generated; certs[0] is the leaf and the last entry is the root.
        m_chain = issueChain(m_journal.CSRDER, m_journal.SANs, withIntermediate);
    }

    // A null platform is passed through unchanged; tests pass a FailingSavePlatform here to make
    // one checkpoint fail.
    base::Result<SetupResult> complete(const std::string& bundle, ConfirmFingerprint confirm = nullptr,
                                       safefile::Platform* platform = nullptr) {
        const auto m = manager();
        return completeTLSEnrollment(base::Context::background(), m, platform, journalPath(), base::asBytes(bundle),
                                     {.ConfirmFingerprint = std::move(confirm)});
    }
    // Imports the issued chain with no fingerprint confirmation callback.
    base::Result<SetupResult> complete() { return complete(m_chain.pem); }

    [[nodiscard]] Journal journal() const {
        // Reads the journal file from disk, not m_journal, so it reflects the checkpoints the
        // completion actually wrote.
        auto j = LoadJournal(journalPath());
        // Throws rather than asserting so it can be used inside expressions; GoogleTest reports
        // the exception as a test failure.
        if (!j) throw std::runtime_error(j.error().text());
        return *j;
    }
    [[nodiscard]] std::vector<base::Bytes> chainDER() const {
        std::vector<base::Bytes> out;
        for (const auto& c : m_chain.certs) out.push_back(c.der);
        return out;
    }
    [[nodiscard]] std::vector<base::Bytes> presentedChain() const {
        // Fetches the chain the camera's HTTPS port serves now, which shows whether the new
        // identity is live.
        auto chain = trust::FetchPeer(base::Context::background(), m_camera->host(), m_camera->httpsPort());
        if (!chain) throw std::runtime_error(chain.error().text());
        return *chain;
    }
    // Stores `der` on the camera as someone else would.
    std::string upload(const base::Bytes& der, std::string_view alias, bool privateKey) {
        // Goes through the camera's own upload operation, so the item gets a camera-assigned ID
        // that completion must later discover rather than create.
        auto conn = manager().connect(base::Context::background());
        if (!conn) throw std::runtime_error(conn.error().text());
        auto c = conn->security.UploadCertificate(base::Context::background(), der, alias, privateKey);
        if (!c) throw std::runtime_error(c.error().text());
        return c->ID;
    }

    Journal m_journal;
    IssuedChain m_chain;
};

// A plain camera under another name; the table below expects completion to add a server assignment
// on it rather than replace one.
camsim::Scenario freshScenario() {
    camsim::Scenario s = workflowtest::plainScenario();
    s.name = "fresh";
    return s;
}

// The presented leaf "c1" also sits in an unassigned path listed before the assigned "p1".
camsim::Scenario unassignedFirstScenario() {
    camsim::Scenario s = workflowtest::enrollmentScenario();
    // Inserting at begin() puts p0 first in path order, so completion must not pick the first path
    // that merely contains the presented leaf.
    s.inventory.paths.insert(s.inventory.paths.begin(), {.id = "p0", .alias = "spare", .certificateIds = {"c1"}});
    return s;
}

TEST_F(EnrollmentCompleteTest, CompletesAddOrReplaceAndKeepsThePreviousIdentity) {
    struct Case {
        std::string name;
        camsim::Scenario scenario;
        std::string assignment;
    };
    const std::vector<Case> cases = {
        {"fresh camera", freshScenario(), "AddServerCertificateAssignment"},
        {"rotation", workflowtest::enrollmentScenario(), "ReplaceServerCertificateAssignment"},
        {"rotation, unassigned path with the old leaf first", unassignedFirstScenario(),
         "ReplaceServerCertificateAssignment"},
    };
    // Each case runs on a freshly started camera with its own journal.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's journal so prepare() starts a new enrollment.
        std::filesystem::remove(journalPath());
        prepared(c.scenario);
        const auto before = keystore();
        std::vector<CertificateOrigin> asked;
        // The callback checks it is shown the leaf (chain item 0) and records the origin;
        // returning true accepts the fingerprint.
        const auto result = complete(m_chain.pem, [&](const trust::Certificate& leaf, CertificateOrigin origin) {
            EXPECT_EQ(leaf.DER, m_chain.certs.front().der);
            asked.push_back(origin);
            return true;
        });
        ASSERT_TRUE(result) << result.error().text();
        // Exactly one confirmation, and the leaf must be reported as issued by a CA.
        EXPECT_THAT(asked, ElementsAre(CertificateOrigin::IssuedByCA));

        const Journal j = journal();
        EXPECT_EQ(j.Stage, kStageVerified);
        // One ID per chain item: leaf, intermediate, root.
        ASSERT_EQ(j.CertificateIDs.size(), 3u);
        EXPECT_EQ(result->KeyID, m_journal.KeyID);
        // The first journal ID belongs to the leaf, which is what the result reports.
        EXPECT_EQ(result->CertificateID, j.CertificateIDs.front());
        EXPECT_EQ(result->PathID, j.NewPathID);
        EXPECT_TRUE(result->CreatedNewIdentity);
        EXPECT_EQ(result->Action, "");
        EXPECT_EQ(result->HTTPSURL, m_camera->httpsDeviceUrl());
        EXPECT_EQ(result->Inspection.AssignedPathIDs, std::vector<std::string>{j.NewPathID});
        // The HTTPS endpoint must now serve the full imported chain in order, not just the leaf.
        EXPECT_EQ(presentedChain(), chainDER());

        const auto state = m_camera->state();
        ASSERT_NE(state.path(j.NewPathID), nullptr);
        EXPECT_EQ(state.path(j.NewPathID)->alias, "Orbelin Vestrel CA path");
        // Every stored chain item carries the enrollment alias, so it can be told apart from items
        // someone else stored.
        for (const auto& id : j.CertificateIDs) {
            ASSERT_NE(state.certificate(id), nullptr);
            EXPECT_EQ(state.certificate(id)->alias, "Orbelin Vestrel CA certificate");
        }
        // Nothing that was there before went away.
        const auto after = keystore();
        // Completion only adds; old certificates, paths and keys stay for rollback.
        for (const auto& id : before.certificates) EXPECT_THAT(after.certificates, testing::Contains(id));
        for (const auto& id : before.paths) EXPECT_THAT(after.paths, testing::Contains(id));
        for (const auto& id : before.keys) EXPECT_THAT(after.keys, testing::Contains(id));

        const auto changes = changingOperations(*m_camera);
        // One upload per chain item and one assignment call, of the kind the case expects.
        EXPECT_EQ(countOf(changes, "UploadCertificate"), 3u);
        EXPECT_EQ(countOf(changes, c.assignment), 1u);
        // No delete of any kind during a successful completion.
        EXPECT_EQ(countOf(changes, "DeleteCertificate") + countOf(changes, "DeleteCertificationPath") +
                      countOf(changes, "DeleteKey"),
                  0u);
    }
}

TEST_F(EnrollmentCompleteTest, RequestsOfARealRunFollowTheSchemasBesideTheKnownCSRDeviations) {
    prepared(workflowtest::enrollmentScenario());
    const auto result = complete();
    ASSERT_TRUE(result) << result.error().text();
    // Checks every request the camera received against the schemas, apart from the known CSR
    // extension deviations.
    workflowtest::expectSchemaValidApartFromCSRExtensions(*m_camera);
}

// The operator's CA is the openssl command: its certificate from the CSR file as the camera made it.
TEST_F(EnrollmentCompleteTest, ChainIssuedByTheOpensslCommandBecomesTheHTTPSIdentity) {
    start(workflowtest::enrollmentScenario());
    // The SAN given here must reach the issued leaf through the CSR.
    auto prep = prepare({.SANs = {"cam.example"}});
    ASSERT_TRUE(prep) << prep.error().text();
    // journalPath("") is used as a directory prefix for the scratch files below.
    const std::string dir = journalPath("");
    writeFile(dir + "camera.csr", prep->CSRPEM);
    // Creates a self-signed P-256 CA, verifies the camera's CSR signature, signs the CSR with
    // -copy_extensions copy so the requested SAN lands in the leaf, then writes leaf followed by
    // CA as the bundle.
    const std::string script = fmt::format(
        "cd '{0}' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
        "-subj '/CN=Enrollment Test CA' -days 30 -addext 'basicConstraints=critical,CA:TRUE' "
        "-addext 'keyUsage=critical,keyCertSign,cRLSign' && "
        "openssl req -verify -noout -in camera.csr && "
        "openssl x509 -req -in camera.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -sha256 "
        "-copy_extensions copy -out leaf.pem && cat leaf.pem ca.pem > chain.pem",
        dir);
    // Output is discarded; only a zero exit status counts, and the script is printed on failure.
    // This needs the openssl command on PATH.
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0) << script;

    const auto result = complete(fileText(dir + "chain.pem"));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->Certificate.CommonName, prep->Journal.CommonName);
    ASSERT_TRUE(result->Certificate.DNSNames.has_value());
    // cam.example comes from the CSR's SAN extension copied by openssl, not from anything the test
    // adds.
    EXPECT_THAT(*result->Certificate.DNSNames, testing::Contains("cam.example"));
    EXPECT_EQ(workflowtest::presentedLeaf(*m_camera), result->Certificate.DER);
    EXPECT_EQ(journal().Stage, kStageVerified);
}

// Whatever is refused before the first change leaves the journal file and the camera as they were.
TEST_F(EnrollmentCompleteTest, RefusalsLeaveJournalAndCameraUnchanged) {
    camsim::Scenario s = workflowtest::enrollmentScenario();
    // A second, lower-level account lets the username-mismatch case log in as someone else.
    s.users.push_back({.username = "operator", .password = "op-secret", .level = "Operator"});
    prepared(s);
    // The journal text after preparation; each case starts again from it.
    const std::string original = fileText(journalPath());
    const auto before = keystore();

    const support::Cert root = support::selfSigned({.subject = "CN=Refusal Root", .ca = true});
    // A leaf spec that would be accepted for the local camera; the cases below change one property
    // at a time.
    const auto leafSpec = [&] {
        support::CertSpec spec{.subject = "CN=127.0.0.1", .extKeyUsage = "serverAuth"};
        spec.ipAddresses = {"127.0.0.1"};
        return spec;
    };
    // Issued for the journal's real CSR, so the camera key matches and only the changed property
    // can cause the refusal.
    const auto signedBy = [&](support::CertSpec spec) {
        return support::pemBundle({support::issueForRequest(root, spec, m_journal.CSRDER), root});
    };
    auto expired = leafSpec();
    // Validity from 30 days ago to 1 day ago, so the leaf has already expired.
    expired.notBefore = support::fromNow(-std::chrono::days(30));
    expired.notAfter = support::fromNow(-std::chrono::days(1));
    auto clientOnly = leafSpec();
    clientOnly.extKeyUsage = "clientAuth";
    const auto& certs = m_chain.certs;

    struct Case {
        std::string name;
        std::string bundle;
        std::function<void(Journal&)> journalChange;  // written before the run
        std::function<void(Options&)> optionsChange;
        bool declined = false;
        std::string want;
        bool contacts = false;  // the refusal needs the camera's own answer
    };
    // Cases with an empty `want` only require that completion fails, whatever the message.
    const std::vector<Case> cases = {
        {"wrong key",
         issueChain(support::makeRequest(support::Key::ec()), m_journal.SANs, true).pem,
         {},
         {},
         false,
         "issued certificate does not contain the camera key from the CSR"},
        {"expired leaf", signedBy(expired), {}, {}, false, "issued certificate is not currently valid"},
        {"clientAuth only",
         signedBy(clientOnly),
         {},
         {},
         false,
         "issued certificate is not valid for TLS server authentication"},
        {"CA first", support::pemBundle({certs[1], certs[0], certs[2]}), {}, {}, false, ""},
        {"missing intermediate", support::pemBundle({certs[0], certs[2]}), {}, {}, false, ""},
        {"corrupted journal CSR", m_chain.pem, [](Journal& j) { j.CSRDER.resize(j.CSRDER.size() / 2); }, {}, false, ""},
        {"declined fingerprint", m_chain.pem, {}, {}, true, "certificate fingerprint was not accepted"},
        {"journal for another port",
         m_chain.pem,
         [](Journal& j) { j.DeviceURL.replace(j.DeviceURL.find("127.0.0.1:"), 10, "127.0.0.1:1"); },
         {},
         false,
         "journal belongs to a different camera endpoint or username",
         true},
        {"another username",
         m_chain.pem,
         {},
         [](Options& o) {
             o.Username = "operator";
             o.Password = "op-secret";
         },
         false,
         "journal belongs to a different camera endpoint or username",
         true},
        {"verified journal",
         m_chain.pem,
         [](Journal& j) { j.Stage = kStageVerified; },
         {},
         false,
         "TLS enrollment journal is already complete"},
        {"preparing journal",
         m_chain.pem,
         [](Journal& j) { j.Stage = kStageTLSPreparingKey; },
         {},
         false,
         "TLS preparation journal is not resumable; inspect camera key inventory and clean up key"},
        {"CSR journal with a certificate ID",
         m_chain.pem,
         [](Journal& j) { j.CertificateIDs = {"c1"}; },
         {},
         false,
         "CSR journal unexpectedly contains certificate or path IDs"},
    };
    // Saved so each case starts from the fixture's options; the username case changes them.
    const Options options = m_options;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the prepared journal, then applies the case's change and saves it through
        // SaveJournal.
        writeFile(journalPath(), original);
        if (c.journalChange) {
            Journal j = journal();
            c.journalChange(j);
            ASSERT_TRUE(SaveJournal(journalPath(), j));
        }
        // The journal text as this case wrote it, which completion must leave untouched.
        const std::string written = fileText(journalPath());
        m_options = options;
        if (c.optionsChange) c.optionsChange(m_options);
        // Clears the log so the checks below see only this case's requests.
        m_camera->clearOperations();

        const auto result =
            complete(c.bundle, [&](const trust::Certificate&, CertificateOrigin) { return !c.declined; });
        ASSERT_FALSE(result);
        if (!c.want.empty()) {
            EXPECT_THAT(result.error().text(), HasSubstr(c.want));
        }
        EXPECT_EQ(fileText(journalPath()), written);
        EXPECT_EQ(keystore(), before);
        // Endpoint and username checks need the camera's answers, so those cases may read but must
        // not change anything; every other refusal must happen before any request.
        if (c.contacts) {
            EXPECT_TRUE(changingOperations(*m_camera).empty());
        } else {
            EXPECT_TRUE(m_camera->operations().empty());
        }
    }
}

// The camera made the change but its answer was lost: the read-back finds it, nothing is made twice.
TEST_F(EnrollmentCompleteTest, LostAnswersAreFoundAgainNotRepeated) {
    struct Case {
        std::string operation;
        int skip;
    };
    // skip and count pick which call of the operation commits on the camera and then reports
    // failure.
    const std::vector<Case> cases = {
        {"UploadCertificate", 1},
        {"CreateCertificationPath", 0},
        {"ReplaceServerCertificateAssignment", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        std::filesystem::remove(journalPath());
        prepared(workflowtest::enrollmentScenario());
        auto lost = fault(camsim::FaultAction::CommitThenFail);
        lost.skip = c.skip;
        lost.count = 1;
        // CommitThenFail stores the change on the camera but makes the answer fail, so completion
        // has to read back the inventory to learn what happened.
        m_camera->setFault(c.operation, lost);
        const auto result = complete();
        ASSERT_TRUE(result) << result.error().text();
        const auto changes = changingOperations(*m_camera);
        // Still one upload per chain item and one path: the lost commit was found by reading back,
        // not retried.
        EXPECT_EQ(countOf(changes, "UploadCertificate"), 3u);
        EXPECT_EQ(countOf(changes, "CreateCertificationPath"), 1u);
        EXPECT_EQ(journal().CertificateIDs.size(), 3u);
        const auto state = m_camera->state();
        // Exactly one path with the enrollment alias, so no duplicate path was left behind.
        EXPECT_EQ(std::ranges::count(state.paths, std::string("Orbelin Vestrel CA path"),
                                     [](const auto& p) { return p.alias; }),
                  1);
    }
}

// A run stopped after the camera stored an item or path but before the journal said so leaves the
// keystore full; the rerun must not count those leftovers as new room.
TEST_F(EnrollmentCompleteTest, ResumeAtAFullKeystoreDoesNotCountItsOwnLeftovers) {
    camsim::Scenario s = workflowtest::enrollmentScenario();
    s.capabilities.maximumNumberOfCertificates = 4;  // "c1" and the three chain items
    // Two paths: the existing "p1" and the one enrollment creates.
    s.capabilities.maximumNumberOfCertificationPaths = 2;
    // The table in FailedCheckpointNamesWhatTheCameraKept expects replacement 3 to be a
    // certificate checkpoint and 4 the path checkpoint, so the camera holds the item before the
    // journal records it.
    for (const int failAt : {3, 4}) {
        SCOPED_TRACE(failAt);
        std::filesystem::remove(journalPath());
        prepared(s);
        FailingSavePlatform platform(failAt);
        // The first run stops at the injected failure with the keystore full; the rerun uses the
        // real file system.
        ASSERT_FALSE(complete(m_chain.pem, nullptr, &platform));
        const auto result = complete();
        ASSERT_TRUE(result) << result.error().text();
        // Four means the leftover from the first run was reused, not counted as needing new room
        // or stored again.
        EXPECT_EQ(keystore().certificates.size(), 4u);
    }
}

TEST_F(EnrollmentCompleteTest, IssuerStoredUnderAnotherAliasStillCountsAsGrowth) {
    camsim::Scenario s = workflowtest::enrollmentScenario();
    s.capabilities.maximumNumberOfCertificates = 4;
    prepared(s);
    // Stores the chain's root under a foreign alias before completion starts.
    upload(m_chain.certs.back().der, "Another CA", false);
    const std::string original = fileText(journalPath());
    const auto result = complete();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "camera lacks capacity for the returned certificate chain and path");
    // The capacity refusal comes before any checkpoint, so the journal file is untouched.
    EXPECT_EQ(fileText(journalPath()), original);
}

TEST_F(EnrollmentCompleteTest, UploadWithoutProvableCommitResumesAtTheNextItem) {
    prepared(workflowtest::enrollmentScenario());
    // skip 2 lets the first two uploads through and fails the third with no commit on the camera.
    auto refused = fault(camsim::FaultAction::Fault);
    refused.skip = 2;
    m_camera->setFault("UploadCertificate", refused);
    const auto first = complete();
    ASSERT_FALSE(first);
    EXPECT_THAT(first.error().text(),
                HasSubstr("upload TLS certificate 3: Simulated failure; certificate inventory readback did not prove "
                          "a unique commit: "));
    const Journal stopped = journal();
    // Two uploads were checkpointed; no path was created yet.
    EXPECT_EQ(stopped.Stage, kStageCertificatesUploaded);
    EXPECT_EQ(stopped.CertificateIDs.size(), 2u);
    EXPECT_TRUE(stopped.NewPathID.empty());

    m_camera->clearFaults();
    m_camera->clearOperations();
    const auto second = complete();
    ASSERT_TRUE(second) << second.error().text();
    // The rerun uploads only the missing third item.
    EXPECT_EQ(countOf(workflowtest::operationNames(*m_camera), "UploadCertificate"), 1u);
    const Journal done = journal();
    // The IDs from the first run stay in front and in their order.
    EXPECT_EQ(std::vector(done.CertificateIDs.begin(), done.CertificateIDs.begin() + 2), stopped.CertificateIDs);
}

TEST_F(EnrollmentCompleteTest, TwoStoredCopiesOfTheLeafAreRefused) {
    prepared(workflowtest::enrollmentScenario());
    // Two stored copies of the leaf make the read-back match ambiguous.
    upload(m_chain.certs.front().der, "copy one", true);
    upload(m_chain.certs.front().der, "copy two", true);
    const std::string original = fileText(journalPath());
    const auto result = complete();
    ASSERT_FALSE(result);
    // Chain item 1 is the leaf; completion refuses instead of choosing one of the copies.
    EXPECT_THAT(result.error().text(), HasSubstr("multiple stored certificates match imported chain item 1"));
    EXPECT_EQ(fileText(journalPath()), original);
}

TEST_F(EnrollmentCompleteTest, IssuerAlreadyOnTheCameraIsRecordedNotUploaded) {
    prepared(workflowtest::enrollmentScenario());
    // The root is already on the camera under another alias; its ID is what completion should
    // record.
    const std::string rootID = upload(m_chain.certs.back().der, "Another CA", false);
    m_camera->clearOperations();
    const auto result = complete();
    ASSERT_TRUE(result) << result.error().text();
    // Only the leaf and the intermediate are uploaded.
    EXPECT_EQ(countOf(workflowtest::operationNames(*m_camera), "UploadCertificate"), 2u);
    const Journal j = journal();
    ASSERT_EQ(j.CertificateIDs.size(), 3u);
    EXPECT_EQ(j.CertificateIDs.back(), rootID);
}

TEST_F(EnrollmentCompleteTest, LeafBoundToAnotherKeyIsDeletedAgain) {
    prepared(workflowtest::enrollmentScenario());
    auto quirks = camsim::Quirks{};
    // With this quirk the camera binds uploaded certificates to the wrong key.
    quirks.misbindUploadedCertificates = true;
    m_camera->setQuirks(quirks);
    const std::string original = fileText(journalPath());
    const auto before = keystore();
    const auto result = complete();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().text(), HasSubstr("camera associated the issued TLS certificate with unexpected key"));
    // The wrongly bound leaf is deleted again, and that deletion must itself succeed.
    EXPECT_THAT(result.error().text(), Not(HasSubstr("failed to delete")));
    // The keystore's certificates and the journal file end as they were before the run.
    EXPECT_EQ(keystore().certificates, before.certificates);
    EXPECT_EQ(fileText(journalPath()), original);
}

TEST_F(EnrollmentCompleteTest, AssignmentTheCameraDidNotKeepLeavesPathCreatedForARetry) {
    prepared(workflowtest::enrollmentScenario());
    auto quirks = camsim::Quirks{};
    // The camera accepts assignment changes but does not keep them.
    quirks.ignoreServerAssignmentChanges = true;
    m_camera->setQuirks(quirks);
    const auto first = complete();
    ASSERT_FALSE(first);
    const Journal stopped = journal();
    // Uploads and path creation were checkpointed before the assignment was found not to stick.
    EXPECT_EQ(stopped.Stage, kStagePathCreated);
    EXPECT_EQ(stopped.CertificateIDs.size(), 3u);
    ASSERT_FALSE(stopped.NewPathID.empty());
    EXPECT_EQ(first.error().text(),
              fmt::format("camera did not retain TLS assignment {}; staged objects remain in journal {} for safe "
                          "retry or cleanup",
                          base::quote(stopped.NewPathID), base::quote(journalPath())));
    // The old path "p1" is still the one assigned.
    EXPECT_EQ(keystore().assigned, std::vector<std::string>{"p1"});

    m_camera->setQuirks({});
    m_camera->clearOperations();
    const auto second = complete();
    ASSERT_TRUE(second) << second.error().text();
    // The rerun assigns the path from the first run and creates nothing new.
    EXPECT_EQ(second->PathID, stopped.NewPathID);
    const auto changes = changingOperations(*m_camera);
    EXPECT_EQ(countOf(changes, "UploadCertificate") + countOf(changes, "CreateCertificationPath"), 0u);
}

TEST_F(EnrollmentCompleteTest, ForeignAssignmentChangeStopsBeforeAnyUpload) {
    prepared(workflowtest::enrollmentScenario());
    {
        // The connection lives only in this block, so it is gone before completion starts.
        auto conn = manager().connect(base::Context::background());
        ASSERT_TRUE(conn) << conn.error().text();
        // Someone else creates a path for the old leaf and assigns it in place of "p1" after
        // preparation.
        auto other = conn->security.CreatePath(base::Context::background(), {"c1"}, "someone else");
        ASSERT_TRUE(other) << other.error().text();
        ASSERT_TRUE(conn->security.ReplaceAssignment(base::Context::background(), "p1", *other));
    }
    const std::string original = fileText(journalPath());
    const auto before = keystore();
    const auto result = complete();
    ASSERT_FALSE(result);
    // Completion notices that the assignment no longer matches what preparation saw and stops
    // before any upload.
    EXPECT_EQ(result.error().text(),
              "TLS assignment changed after this enrollment began; inspect the camera and start again");
    EXPECT_EQ(fileText(journalPath()), original);
    EXPECT_EQ(keystore(), before);
}

TEST_F(EnrollmentCompleteTest, AssignedJournalWhosePathWasTakenOffStops) {
    prepared(workflowtest::enrollmentScenario());
    // Replacement 6 fails, so the journal on disk stays at the assigned stage although
    // verification ran.
    FailingSavePlatform platform(6);  // the verified checkpoint
    ASSERT_FALSE(complete(m_chain.pem, nullptr, &platform));
    const Journal j = journal();
    ASSERT_EQ(j.Stage, kStageAssigned);
    {
        auto conn = manager().connect(base::Context::background());
        ASSERT_TRUE(conn) << conn.error().text();
        // Switches the assignment back to "p1" behind the journal's back.
        ASSERT_TRUE(conn->security.ReplaceAssignment(base::Context::background(), j.NewPathID, "p1"));
    }
    const std::string original = fileText(journalPath());
    m_camera->clearOperations();
    const auto result = complete();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), fmt::format("assigned TLS path {} is no longer selected; journal {} was preserved",
                                                 base::quote(j.NewPathID), base::quote(journalPath())));
    EXPECT_EQ(fileText(journalPath()), original);
    // The stop happens on reading state alone; nothing is changed on the camera.
    EXPECT_TRUE(changingOperations(*m_camera).empty());
}

// The first run times out waiting for HTTPS; the rerun goes over https with the pin saved before
// the enrollment, which the camera no longer presents.
TEST_F(EnrollmentCompleteTest, SlowActivationThenARerunOverHTTPSCompletes) {
    camsim::Scenario s = workflowtest::enrollmentScenario();
    // The camera keeps presenting the old certificate for 120 simulated seconds after assignment.
    s.timing.activationDelay = std::chrono::seconds(120);
    prepared(s, /*https=*/true);
    const base::Bytes oldPin = m_options.PinDER;
    const auto first = complete();
    ASSERT_FALSE(first);
    EXPECT_THAT(first.error().text(), HasSubstr("HTTPS did not present the assigned certificate before timeout"));
    // The timeout keeps the journal at the assigned stage and names it for the rerun.
    EXPECT_THAT(first.error().text(), HasSubstr("; assigned objects remain in journal " + base::quote(journalPath())));
    EXPECT_EQ(journal().Stage, kStageAssigned);

    // Moves the simulated clock past the activation delay so the new leaf is served.
    m_clock->advance(std::chrono::seconds(180));
    ASSERT_EQ(workflowtest::presentedLeaf(*m_camera), m_chain.certs.front().der);
    // The stored pin still belongs to the certificate from before enrollment, which the camera no
    // longer presents.
    EXPECT_EQ(m_options.PinDER, oldPin);
    const auto second = complete();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(journal().Stage, kStageVerified);
    // The rerun resumes at verification instead of starting the import again.
    EXPECT_THAT(m_log.lines(), testing::Contains("Resuming verification of the assigned TLS certificate..."));
}

// Completion's connection lets the confirmed leaf through next to the stored pin, and nothing else.
TEST_F(EnrollmentCompleteTest, ConnectionAcceptsTheStoredPinOrTheConfirmedLeaf) {
    start(workflowtest::enrollmentScenario(), /*https=*/true);
    // The certificate the camera presents right after start.
    const base::Bytes presented = m_options.PinDER;
    const base::Bytes other = support::selfSigned({.subject = "CN=other"}).der;
    // stored is what the options pin; also is the extra leaf the connection may accept.
    struct Case {
        std::string name;
        base::Bytes stored, also;
        bool connects;
    };
    const std::vector<Case> cases = {
        {"stored pin alone", presented, {}, true},
        {"stale stored pin, confirmed leaf presented", other, presented, true},
        {"neither presented", other, support::selfSigned({.subject = "CN=third"}).der, false},
        {"stale stored pin alone", other, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_options.PinDER = c.stored;
        const auto m = manager();
        const auto conn = connectAccepting(base::Context::background(), m, c.also);
        // Connects only when the presented certificate equals the stored pin or the extra accepted
        // leaf.
        EXPECT_EQ(conn.has_value(), c.connects);
        if (!conn) {
            EXPECT_THAT(conn.error().text(), HasSubstr("TLS certificate pin mismatch"));
        }
    }
}

TEST_F(EnrollmentCompleteTest, FailedCheckpointNamesWhatTheCameraKept) {
    struct Case {
        int failAt;
        std::string want;  // the retained-object or reload sentence
        std::string_view stageOnDisk;
    };
    // failAt counts journal replacements in one run: the table expects 1 and 3 to be certificate
    // checkpoints, 4 the path, 5 the assignment and 6 verification; stageOnDisk is the last
    // checkpoint that got written.
    const std::vector<Case> cases = {
        {1, "; camera certificate ", kStageCSRCreated},
        {3, "; camera certificate ", kStageCertificatesUploaded},
        {4, "; camera certification path ", kStageCertificatesUploaded},
        {5, "may contain the assigned checkpoint, so reload it before retrying", kStagePathCreated},
        {6, "; verification succeeded and journal", kStageAssigned},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failAt);
        std::filesystem::remove(journalPath());
        prepared(workflowtest::enrollmentScenario());
        FailingSavePlatform platform(c.failAt);
        const auto result = complete(m_chain.pem, nullptr, &platform);
        ASSERT_FALSE(result);
        // The underlying save error is kept in the message.
        EXPECT_THAT(result.error().text(), HasSubstr("injected save failure"));
        EXPECT_THAT(result.error().text(), HasSubstr(c.want));
        // Up to the path checkpoint, the camera object just made is retained, not deleted, because
        // the journal may already name it.
        if (c.failAt <= 4) {
            EXPECT_THAT(result.error().text(), HasSubstr("was retained because the journal checkpoint may have been "
                                                         "published; inspect journal " +
                                                         base::quote(journalPath())));
        }
        // The journal on disk holds the stage from before the failed replacement.
        EXPECT_EQ(journal().Stage, c.stageOnDisk);
    }
}

}  // namespace
}  // namespace workflow
