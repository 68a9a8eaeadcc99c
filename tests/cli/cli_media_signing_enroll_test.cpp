// SPDX-License-Identifier: Apache-2.0
// orbelin-vestrel-cli media-signing enroll as child processes against a simulated camera, with the
// openssl program as the operator's CA and no vault reachable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/text.h"
#include "camsim/camera.h"
#include "cli/openssl_ca.h"
#include "cli/process.h"
#include "workflow/camera_fixture.h"
#include "workflow/enrollment.h"
#include "workflow/enrollment_status.h"
#include "workflow/journal.h"
#include "workflow/manager.h"
#include "workflow/media_signing.h"

namespace {

using clitest::readFile;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The program under test, run as a child process for every step.
const std::string kProgram = OV_CLI_PROGRAM;

// A factory identity "fp" and, with `user`, a user identity "up" that an enrollment replaces.
camsim::Scenario signingScenario(bool user) {
    // Starts from the plain scenario and turns on the three media-signing capabilities. The
    // factory identity uses key fk, certificate fc, path fp and common name "factory signer", and
    // fp is always assigned.
    camsim::Scenario s = workflowtest::plainScenario();
    s.capabilities.mediaSigning = true;
    s.capabilities.mediaSigningSupported = true;
    s.capabilities.userMediaSigningKeySupported = true;
    s.inventory.addIdentity("fk", "fc", "fp", "factory signer");
    s.inventory.mediaSigningAssignments = {"fp"};
    // With user set, "up" is appended after "fp", so the starting assignments read fp then up.
    if (user) {
        s.inventory.addIdentity("uk", "uc", "up", "user signer");
        s.inventory.mediaSigningAssignments.push_back("up");
    }
    return s;
}

// Each test gets its own temporary folder for the journal, CSR and chain files, plus its own
// simulated camera.
class CliMediaSigningEnroll : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place; a null result fails SetUp before any test step
        // runs.
        std::string pattern = (std::filesystem::temp_directory_path() / "ov-cli-signing-enroll.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    // Removes the folder and every file the steps wrote in it.
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    void start(camsim::Scenario scenario) { m_camera = workflowtest::startCamera(std::move(scenario)); }
    [[nodiscard]] std::string file(const std::string& name) const { return m_dir + "/" + name; }

    // `media-signing enroll <words>`, with the camera's connection flags when `connect`; the
    // password comes from the environment only then.
    clitest::Finished run(std::vector<std::string> words, bool connect = true) const {
        // Every call is prefixed with "media-signing enroll". With connect false, no connection
        // flags are added and the environment carries no password, which is how export is shown to
        // work without the camera.
        words.insert(words.begin(), {"media-signing", "enroll"});
        if (!connect) return clitest::runProgram(kProgram, words, clitest::isolatedEnvironment());
        // The connection flags go after the subcommand's own words.
        words.insert(words.end(), {"--device-url", m_camera->deviceUrl(), "--username", m_camera->username()});
        return clitest::runProgram(kProgram, words,
                                   clitest::isolatedEnvironment({{"ORBELIN_VESTREL_PASSWORD", m_camera->password()}}));
    }
    // prepare writes the journal and CSR into the test folder; extra flags come last.
    clitest::Finished prepare(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> words = {"prepare", "--journal", file("journal.json"), "--csr", file("csr.pem")};
        words.insert(words.end(), extra.begin(), extra.end());
        return run(words);
    }
    // Throws when the journal cannot be loaded, so a missing or unreadable journal fails the test.
    [[nodiscard]] workflow::Journal journal() const {
        auto j = workflow::LoadJournal(file("journal.json"));
        if (!j) throw std::runtime_error(j.error().text());
        return *j;
    }
    // An in-process inspection of the same camera, used as the exact JSON that complete --json
    // must print.
    [[nodiscard]] workflow::MediaSigningInspection inspectInProcess() const {
        auto inspection = workflow::New(workflowtest::optionsFor(*m_camera, m_camera->deviceUrl()))
                              .InspectMediaSigning(base::Context::background());
        if (!inspection) throw std::runtime_error(inspection.error().text());
        return *inspection;
    }
    // Counts every request the camera has received. Comparing counts before and after a command
    // shows whether it contacted the camera at all.
    [[nodiscard]] std::size_t requests() const { return m_camera->operations().size(); }

    std::string m_dir;
    std::unique_ptr<camsim::Camera> m_camera;
};

TEST_F(CliMediaSigningEnroll, RenewalFromPrepareThroughTheCAToTheUserPath) {
    start(signingScenario(true));
    // The factory certificate is captured now, so it can later be shown to be unchanged after
    // enrollment.
    const auto factoryBefore = workflowtest::storedCertificate(*m_camera, "fc");

    auto finished = prepare();
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(finished.out,
              "CSR saved to " + file("csr.pem") + ". The resumable journal is " + file("journal.json") + ".\n");
    EXPECT_THAT(finished.err, HasSubstr(" Media Signing key...\n"));
    const auto prepared = journal();
    // A fresh preparation writes a version-4 journal at stage csr-created. It records "up" as the
    // user path that the enrollment replaces.
    EXPECT_EQ(prepared.Version, 4);
    EXPECT_EQ(prepared.Stage, "csr-created");
    EXPECT_EQ(prepared.OldPathID, "up");
    const std::string csr = readFile(file("csr.pem"));
    // The CSR file is the PEM encoding of the DER stored in the journal.
    EXPECT_EQ(csr, workflow::encodeCSRPEM(prepared.CSRDER));

    // The stored request again: resume without a camera request, export without even a password.
    const auto before = requests();
    // The journal bytes are saved so it can be shown that resume and export leave the journal
    // untouched.
    const std::string journalBytes = readFile(file("journal.json"));
    finished = run({"resume", "--journal", file("journal.json"), "--csr", file("resumed.pem")});
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(readFile(file("resumed.pem")), csr);
    finished = run({"export", "--journal", file("journal.json"), "--csr", file("exported.pem")}, false);
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(finished.out, "CSR saved to " + file("exported.pem") + ".\n");
    EXPECT_EQ(readFile(file("exported.pem")), csr);
    // The request count is unchanged: resume served the stored CSR without asking the camera.
    EXPECT_EQ(requests(), before);
    EXPECT_EQ(readFile(file("journal.json")), journalBytes);

    // The openssl-based CA issues a signing chain for the prepared CSR.
    const clitest::OpenSSLCA ca;
    std::ofstream(file("chain.pem")) << ca.issueSigningChain(file("csr.pem"));
    finished = run({"complete", "--journal", file("journal.json"), "--chain", file("chain.pem")});
    ASSERT_EQ(finished.status, 0) << finished.err;
    const auto done = journal();
    EXPECT_EQ(done.Stage, "verified");
    EXPECT_THAT(finished.out,
                StartsWith("Issued signing identity assigned; the camera reads back user path " + done.NewPathID +
                           ".\n\nFactory path: fp\nUser path: " + done.NewPathID + "\n"));
    const auto state = m_camera->state();
    // fp stays first, and the new path takes the place of up in the assignments.
    EXPECT_THAT(state.mediaSigningAssignments, ElementsAre("fp", done.NewPathID));
    EXPECT_EQ(workflowtest::storedCertificate(*m_camera, "fc"), factoryBefore);
    // The old user path is no longer assigned but still exists on the camera.
    EXPECT_NE(state.path("up"), nullptr) << "the replaced identity waits for cleanup";

    // Done is done, and says so without changing anything.
    const auto settled = requests();
    finished = run({"complete", "--journal", file("journal.json"), "--chain", file("chain.pem")});
    // A second complete on a verified journal exits with status 1 and makes no request.
    EXPECT_EQ(finished.status, 1);
    EXPECT_EQ(finished.err, "orbelin-vestrel-cli: Media Signing enrollment journal is already complete\n");
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(requests(), settled);
    // Export still writes the request of a finished journal.
    finished = run({"export", "--journal", file("journal.json"), "--csr", file("late.pem")}, false);
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(readFile(file("late.pem")), csr);
}

TEST_F(CliMediaSigningEnroll, JSONOfEachStep) {
    start(signingScenario(false));
    // The common name is given with surrounding spaces; the journal stores it trimmed.
    auto finished =
        prepare({"--json", "--key-algorithm", "ecc-p256", "--key-mode", "new", "--common-name", " signer.example "});
    ASSERT_EQ(finished.status, 0) << finished.err;
    const auto j = journal();
    EXPECT_EQ(j.CommonName, "signer.example");
    // prepare, resume and export print the same JSON object, differing only in csr_path.
    const auto expected = [&](const std::string& csr) {
        return base::Json{
            {"stage", "csr-created"},
            {"enrollment_id", j.EnrollmentID},
            {"key_id", j.KeyID},
            {"key_algorithm", "ecc-p256"},
            {"key_mode", "new"},
            {"csr_path", csr},
            {"journal_path", file("journal.json")},
        };
    };
    EXPECT_EQ(base::Json::parse(finished.out), expected(file("csr.pem")));
    // The enrollment ID is 24 characters long.
    EXPECT_EQ(j.EnrollmentID.size(), 24u);

    finished = run({"resume", "--journal", file("journal.json"), "--csr", file("resumed.pem"), "--json"});
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(base::Json::parse(finished.out), expected(file("resumed.pem")));
    finished = run({"export", "--journal", file("journal.json"), "--csr", file("exported.pem"), "--json"}, false);
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(base::Json::parse(finished.out), expected(file("exported.pem")));

    const clitest::OpenSSLCA ca;
    std::ofstream(file("chain.pem")) << ca.issueSigningChain(file("csr.pem"));
    finished = run({"complete", "--journal", file("journal.json"), "--chain", file("chain.pem"), "--json"});
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(finished.out, base::encodeJson(workflow::toJson(inspectInProcess())) + "\n");
    // The user path in that JSON is the path the journal recorded as new.
    EXPECT_EQ(base::Json::parse(finished.out)["user_path_id"], journal().NewPathID);
}

// A preparation that fails once the camera holds its key keeps the journal and says how to go on;
// resume then finishes it with that key.
TEST_F(CliMediaSigningEnroll, KeptJournalIsResumedWithItsKey) {
    auto scenario = signingScenario(false);
    // count = 1 makes the first CreatePKCS10CSR request fail. The key has already been created by
    // then, so the camera gains one key.
    scenario.faults["CreatePKCS10CSR"] = camsim::OperationFault{.count = 1};
    start(scenario);
    const auto keysBefore = m_camera->state().keys.size();

    auto finished = prepare();
    EXPECT_EQ(finished.status, 1);
    EXPECT_THAT(finished.err, HasSubstr("The journal " + file("journal.json") +
                                        " was kept; media-signing enroll resume --journal continues from it"));
    EXPECT_THAT(finished.err, EndsWith("; Media Signing preparation journal " + base::quote(file("journal.json")) +
                                       " was retained for camera key inventory cleanup\n"));
    // No CSR file is written when the CSR request fails.
    EXPECT_FALSE(std::filesystem::exists(file("csr.pem")));
    const auto kept = journal();
    // The kept journal stops at the key stage and already records the key's ID.
    EXPECT_EQ(kept.Stage, "media-signing-preparing-key");
    ASSERT_FALSE(kept.KeyID.empty());
    EXPECT_EQ(m_camera->state().keys.size(), keysBefore + 1);

    // Resume builds the CSR from the recorded key: the key count stays at one more than before,
    // and the KeyID is unchanged.
    finished = run({"resume", "--journal", file("journal.json"), "--csr", file("csr.pem")});
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(journal().Stage, "csr-created");
    EXPECT_EQ(journal().KeyID, kept.KeyID);
    EXPECT_EQ(m_camera->state().keys.size(), keysBefore + 1);
    EXPECT_EQ(readFile(file("csr.pem")), workflow::encodeCSRPEM(journal().CSRDER));
}

// A refused assignment names what stays in the journal; the same command later finishes the job.
TEST_F(CliMediaSigningEnroll, RefusedAssignmentIsRetriedFromTheJournal) {
    auto scenario = signingScenario(true);
    // The first assignment request fails, after the chain is uploaded and the path is created.
    scenario.faults["AddMediaSigningCertificateAssignment"] = camsim::OperationFault{.count = 1};
    start(scenario);
    ASSERT_EQ(prepare().status, 0);
    const clitest::OpenSSLCA ca;
    std::ofstream(file("chain.pem")) << ca.issueSigningChain(file("csr.pem"));
    const std::vector<std::string> complete = {"complete", "--journal", file("journal.json"), "--chain",
                                               file("chain.pem")};

    auto finished = run(complete);
    EXPECT_EQ(finished.status, 1);
    EXPECT_THAT(finished.err, EndsWith("; staged objects remain in journal " + base::quote(file("journal.json")) +
                                       " for safe retry or cleanup\n"));
    EXPECT_EQ(finished.out, "");
    // The journal stops at path-created, and the camera's assignments are still fp and up.
    EXPECT_EQ(journal().Stage, "path-created");
    EXPECT_THAT(m_camera->state().mediaSigningAssignments, ElementsAre("fp", "up"));

    // Running the same complete again picks up from path-created and finishes.
    finished = run(complete);
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(journal().Stage, "verified");
    EXPECT_THAT(m_camera->state().mediaSigningAssignments, ElementsAre("fp", journal().NewPathID));
}

TEST_F(CliMediaSigningEnroll, ExistingJournalIsRefusedBeforeAnyRequest) {
    start(signingScenario(true));
    // A journal file already exists; its "{}" content must survive the refused prepare.
    std::ofstream(file("journal.json")) << "{}";
    const auto finished = prepare();
    EXPECT_EQ(finished.status, 1);
    EXPECT_THAT(finished.err, HasSubstr("refusing to replace existing file"));
    EXPECT_THAT(m_camera->operations(), IsEmpty());
    EXPECT_EQ(readFile(file("journal.json")), "{}");
    EXPECT_FALSE(std::filesystem::exists(file("csr.pem")));
}

// Journals of the other enrollment are refused by every step before the camera is asked anything.
TEST_F(CliMediaSigningEnroll, TLSJournalIsRefusedWithoutTheCamera) {
    start(signingScenario(true));
    // A version-3 TLS journal at csr-created, with the same device and user as the camera.
    const workflow::Journal tls{.Version = 3,
                                .Purpose = "tls",
                                .DeviceURL = m_camera->deviceUrl(),
                                .Username = m_camera->username(),
                                .KeyAlgorithm = "ecc-p256",
                                .KeyID = "k9",
                                .Stage = "csr-created"};
    ASSERT_TRUE(workflow::SaveJournal(file("journal.json"), tls));
    const std::string before = readFile(file("journal.json"));
    // The chain file exists but holds no certificate, yet complete must still report the journal's
    // purpose.
    std::ofstream(file("chain.pem")) << "not a chain";
    // Each step must exit with status 1 and print exactly one prefixed error line. export runs
    // without connection flags or a password.
    const struct {
        std::vector<std::string> words;
        bool connect;
        std::string error;
    } cases[] = {
        {{"resume", "--journal", file("journal.json"), "--csr", file("csr.pem")},
         true,
         "journal is not for Media Signing enrollment"},
        {{"export", "--journal", file("journal.json"), "--csr", file("csr.pem")},
         false,
         "select a Media Signing enrollment journal"},
        {{"complete", "--journal", file("journal.json"), "--chain", file("chain.pem")},
         true,
         "journal is for TLS, not Media Signing enrollment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.front());
        const auto finished = run(c.words, c.connect);
        EXPECT_EQ(finished.status, 1) << finished.err;
        EXPECT_EQ(finished.err, "orbelin-vestrel-cli: " + c.error + "\n");
        EXPECT_EQ(finished.out, "");
    }
    // No request reached the camera, the journal bytes are unchanged, and no CSR was written.
    EXPECT_THAT(m_camera->operations(), IsEmpty());
    EXPECT_EQ(readFile(file("journal.json")), before);
    EXPECT_FALSE(std::filesystem::exists(file("csr.pem")));
}

// Every usage error exits with status 2 before any request, and leaves no journal or CSR behind.
TEST_F(CliMediaSigningEnroll, UsageErrorsChangeNothing) {
    start(signingScenario(true));
    const std::string journal = file("journal.json");
    const std::string csr = file("csr.pem");
    const struct {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"prepare", "--csr", csr}, "--journal is required"},
        {{"prepare", "--journal", journal}, "--csr is required"},
        {{"prepare", "--journal", journal, "--csr", csr, "--key-algorithm", "ecc-p384"}, "--key-algorithm"},
        {{"prepare", "--journal", journal, "--csr", csr, "--key-mode", "reuse"}, "--key-mode"},
        {{"prepare", "--journal", journal, "--csr", csr, "--key-mode", "same", "--key-algorithm", "auto"},
         "--key-algorithm cannot be combined with --key-mode same"},
        {{"prepare", "--journal", journal, "--csr", csr, "--key-timeout", "0"}, "--key-timeout"},
        {{"prepare", "--journal", journal, "--csr", file("JOURNAL.json")}, "journal"},
        {{"prepare", "--journal", journal, "--csr", file("missing/csr.pem")}, "resolve output directory: "},
        {{"prepare", "--journal", " ", "--csr", csr}, "--journal is required"},
        {{"resume", "--journal", journal}, "--csr is required"},
        {{"resume", "--journal", journal, "--csr", journal}, "journal"},
        {{"complete", "--journal", journal}, "--chain is required"},
        {{"complete", "--journal", journal, "--chain", file("missing.pem")}, "read chain file: "},
        {{"complete", "--journal", journal, "--chain", csr, "--accept-fingerprint", "AA"}, "--accept-fingerprint"},
        {{"export", "--journal", journal, "--csr", file("Journal.JSON")}, "journal"},
        {{"export", "--journal", journal}, "--csr is required"},
        {{}, "A subcommand is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(base::join(c.words, " "));
        // Every case but export and the empty word list gets connection flags. The empty list runs
        // "media-signing enroll" alone.
        const auto finished = run(c.words, !c.words.empty() && c.words[0] != "export");
        EXPECT_EQ(finished.status, 2) << finished.err;
        EXPECT_THAT(finished.err, StartsWith("orbelin-vestrel-cli: "));
        EXPECT_THAT(finished.err, HasSubstr(c.message));
        EXPECT_EQ(finished.out, "");
    }
    // After all cases, the camera saw no request and neither the journal nor the CSR exists.
    EXPECT_THAT(m_camera->operations(), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_FALSE(std::filesystem::exists(csr));
}

}  // namespace
