// SPDX-License-Identifier: Apache-2.0
// orbelin-vestrel-cli enroll prepare, status and complete as child processes against a simulated
// camera, with a test CA in between and no vault reachable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/text.h"
#include "camsim/camera.h"
#include "cli/process.h"
#include "support/test_ca.h"
#include "trust/certificate.h"
#include "workflow/camera_fixture.h"
#include "workflow/enrollment_status.h"
#include "workflow/journal.h"

namespace {

using clitest::readFile;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kProgram = OV_CLI_PROGRAM;
const std::string kOtherFingerprint =
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";

// What the operator's CA sends back: leaf for the request's key, an intermediate and the root.
struct Issued {
    support::Cert leaf;
    std::string chainPEM;
};

Issued issue(const std::string& csrPEM, std::vector<std::string> dnsNames = {}) {
    const auto root = support::selfSigned(
        {.subject = "CN=Enrollment Test Root", .notAfter = support::fromNow(std::chrono::days(3650)), .ca = true});
    const auto intermediate = support::issue(
        root,
        {.subject = "CN=Enrollment Test Issuing CA", .notAfter = support::fromNow(std::chrono::days(365)), .ca = true});
    auto leaf = support::issueForRequest(intermediate,
                                         {.subject = "CN=127.0.0.1",
                                          .dnsNames = std::move(dnsNames),
                                          .ipAddresses = {"127.0.0.1"},
                                          .extKeyUsage = "serverAuth"},
                                         base::asBytes(csrPEM));
    // The bundle is ordered leaf, intermediate, root, so `complete` receives three certificates
    // with the leaf first.
    return {leaf, support::pemBundle({leaf, intermediate, root})};
}

// Each test gets a fresh temporary directory for the journal, CSR and chain files, and a camera of
// its own chosen by `start`.
class CliEnroll : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's own writable
        // buffer; if it fails, the ASSERT stops the test before any file path is built.
        std::string pattern = (std::filesystem::temp_directory_path() / "ov-cli-enroll.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    // This removes everything the test or the program wrote, whether the test passed or not.
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // `run` dereferences `m_camera`, so `start` must come before any call to `run`, including
    // calls with `connect` false.
    void start(camsim::Scenario scenario) { m_camera = workflowtest::startCamera(std::move(scenario)); }
    [[nodiscard]] std::string file(const std::string& name) const { return m_dir + "/" + name; }

    // `enroll <words>` with the camera's connection flags; the password comes from the environment.
    clitest::Finished run(std::vector<std::string> words, bool connect = true) {
        words.insert(words.begin(), "enroll");
        if (connect)
            words.insert(words.end(), {"--device-url", m_camera->deviceUrl(), "--username", m_camera->username()});
        return clitest::runProgram(kProgram, words,
                                   clitest::isolatedEnvironment({{"ORBELIN_VESTREL_PASSWORD", m_camera->password()}}));
    }
    // The `extra` flags are appended after the fixed journal, CSR and key-algorithm flags, for
    // example `--san camera.example`.
    clitest::Finished prepare(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> words = {
            "prepare", "--journal", file("journal.json"), "--csr-out", file("csr.pem"), "--key-algorithm", "ecc-p256"};
        words.insert(words.end(), extra.begin(), extra.end());
        return run(words);
    }
    // This reloads the journal from disk on every call, so it reflects the latest write by the
    // program. It throws instead of asserting so it can be used inside expressions.
    [[nodiscard]] workflow::Journal journal() const {
        auto j = workflow::LoadJournal(file("journal.json"));
        if (!j) throw std::runtime_error(j.error().text());
        return *j;
    }

    std::string m_dir;
    std::unique_ptr<camsim::Camera> m_camera;
};

// This walks one rotation from prepare through status and complete, then checks that a finished
// journal is refused without any camera traffic.
TEST_F(CliEnroll, RotationWithAnIntermediateFromPrepareToVerified) {
    start(workflowtest::httpsScenario());
    const base::Bytes oldLeaf = workflowtest::presentedLeaf(*m_camera);

    auto finished = prepare({"--san", "camera.example"});
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(finished.out,
              "CSR saved to " + file("csr.pem") + ". The resumable journal is " + file("journal.json") + ".\n");
    EXPECT_THAT(finished.err, HasSubstr("Saving the TLS recovery journal...\n"));
    const std::string csr = readFile(file("csr.pem"));
    // The CSR file must be exactly the PEM form of the request DER stored in the journal.
    EXPECT_EQ(csr, workflow::encodeCSRPEM(journal().CSRDER));

    finished = run({"status", "--journal", file("journal.json")}, false);
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_THAT(finished.out, HasSubstr("Stage: csr-created\n"));
    EXPECT_THAT(finished.out, HasSubstr("Key ID: " + journal().KeyID + "\n"));
    EXPECT_THAT(finished.out, HasSubstr("Old path ID: p1\n"));
    // The status text names the steps that remain, in the order `complete` performs them.
    EXPECT_THAT(finished.out, HasSubstr("\nNext: upload the chain, create the certification path, assign the path "
                                        "in place of path \"p1\", verify HTTPS on port "));

    const auto issued = issue(csr, {"camera.example"});
    std::ofstream(file("chain.pem")) << issued.chainPEM;
    finished = run({"complete", "--journal", file("journal.json"), "--chain", file("chain.pem"), "--accept-fingerprint",
                    trust::Fingerprint(issued.leaf.der)});
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(finished.out, "Issued identity activated and verified at " + m_camera->httpsDeviceUrl() + "\n");
    // No vault is reachable in these tests, so saving the pin fails, but the command still exits 0
    // after verification.
    EXPECT_THAT(finished.err, HasSubstr("The certificate is verified, but its OS-vault pin could not be saved: "));
    EXPECT_EQ(workflowtest::presentedLeaf(*m_camera), issued.leaf.der);
    const auto state = m_camera->state();
    // The count is one old leaf plus the three items of the new chain: 1 + 3 = 4.
    EXPECT_EQ(state.certificates.size(), 4u);  // the old leaf stays beside the new chain
    EXPECT_EQ(workflowtest::storedCertificate(*m_camera, "c1"), oldLeaf);
    EXPECT_EQ(journal().Stage, "verified");

    // Done is done: neither status nor a second run asks the camera anything.
    const auto requests = m_camera->operations().size();
    finished = run({"status", "--journal", file("journal.json")}, false);
    EXPECT_THAT(finished.out, EndsWith("\nCannot complete: TLS enrollment journal is already complete\n"));
    finished = run({"complete", "--journal", file("journal.json"), "--chain", file("chain.pem"), "--accept-fingerprint",
                    trust::Fingerprint(issued.leaf.der)});
    // A second `complete` on a verified journal exits 1 rather than repeating any step.
    EXPECT_EQ(finished.status, 1);
    EXPECT_THAT(finished.err, EndsWith("orbelin-vestrel-cli: TLS enrollment journal is already complete\n"));
    EXPECT_EQ(m_camera->operations().size(), requests);
}

// The password file ends in a newline, and the environment carries no password, so the file is the
// only source for prepare. `--https-port 8443` on a plain scenario sets the port that complete
// later enables.
TEST_F(CliEnroll, PasswordFileTerminalPromptAndJSON) {
    start(workflowtest::plainScenario());
    clitest::TempFile password(m_camera->password() + "\n");
    auto finished = clitest::runProgram(
        kProgram,
        {"enroll", "prepare", "--device-url", m_camera->deviceUrl(), "--username", m_camera->username(),
         "--password-file", password.path(), "--journal", file("journal.json"), "--csr-out", file("csr.pem"),
         "--key-algorithm", "ecc-p256", "--https-port", "8443", "--json"},
        clitest::isolatedEnvironment());
    ASSERT_EQ(finished.status, 0) << finished.err;
    const auto prepared = base::Json::parse(finished.out);
    const auto j = journal();
    // Both sides are parsed, so the comparison ignores key order and spacing in the program's
    // output.
    EXPECT_EQ(prepared, base::Json::parse(base::encodeJson(base::Json{
                            {"stage", "csr-created"},
                            {"key_id", j.KeyID},
                            {"key_algorithm", "ecc-p256"},
                            {"common_name", j.CommonName},
                            {"sans", j.SANs},
                            {"https_port", 8443},
                            {"csr_path", file("csr.pem")},
                            {"journal_path", file("journal.json")},
                        })));

    finished = run({"status", "--journal", file("journal.json"), "--json"}, false);
    ASSERT_EQ(finished.status, 0) << finished.err;
    // The status JSON must match, byte for byte plus a newline, the encoding of the library's own
    // description of the same journal.
    EXPECT_EQ(finished.out, base::encodeJson(workflow::toJson(workflow::describeEnrollmentJournal(j))) + "\n");

    // The password typed at the prompt, the fingerprint confirmed on the same terminal.
    const auto issued = issue(readFile(file("csr.pem")));
    std::ofstream(file("chain.pem")) << issued.chainPEM;
    // There is no `--accept-fingerprint` here: the fingerprint is confirmed by answering the
    // second prompt on the pseudo-terminal, and the password is typed at the first.
    finished = clitest::runOnTerminal(
        kProgram,
        {"enroll", "complete", "--device-url", m_camera->deviceUrl(), "--username", m_camera->username(), "--journal",
         file("journal.json"), "--chain", file("chain.pem"), "--json"},
        clitest::isolatedEnvironment(),
        {{"Password for " + m_camera->username() + " at ", m_camera->password() + "\n"},
         {"Accept this certificate? [y/N] ", "y\n"}});
    ASSERT_EQ(finished.status, 0) << finished.out;
    EXPECT_THAT(finished.out, HasSubstr(trust::Fingerprint(issued.leaf.der)));
    EXPECT_THAT(finished.out, Not(HasSubstr(m_camera->password())));
    // The JSON object begins at the first line that starts with `{`, after the prompts and the
    // printed fingerprint. If no such line exists, `find` returns npos, and npos + 1 wraps to 0,
    // so the whole output is parsed.
    const auto json = base::Json::parse(finished.out.substr(finished.out.find("\n{") + 1));
    // The port 8443 given at prepare is carried in the journal and used by complete.
    EXPECT_EQ(json["https_url"], "https://127.0.0.1:8443/onvif/device_service");
    EXPECT_EQ(json["key_id"], j.KeyID);
    EXPECT_EQ(json["certificate_id"], journal().CertificateIDs.front());
    EXPECT_EQ(json["path_id"], journal().NewPathID);
    EXPECT_EQ(json["created_new_identity"], true);
    // After completion, exactly one path is assigned to the TLS server: the new one.
    EXPECT_EQ(m_camera->state().tlsServerAssignments, std::vector<std::string>{journal().NewPathID});
}

// A wrong fingerprint and a missing one (with no terminal to ask on) must both stop before the
// camera sees a request and before the journal changes.
TEST_F(CliEnroll, UnconfirmedFingerprintStopsBeforeAnyRequest) {
    start(workflowtest::httpsScenario());
    ASSERT_EQ(prepare().status, 0);
    const auto issued = issue(readFile(file("csr.pem")));
    std::ofstream(file("chain.pem")) << issued.chainPEM;
    const std::string before = readFile(file("journal.json"));
    const auto requests = m_camera->operations().size();

    // Another fingerprint, and no terminal to ask on.
    for (const auto& flags :
         {std::vector<std::string>{"--accept-fingerprint", kOtherFingerprint}, std::vector<std::string>{}}) {
        SCOPED_TRACE(base::join(flags, " "));
        std::vector<std::string> words = {"complete", "--journal", file("journal.json"), "--chain", file("chain.pem")};
        words.insert(words.end(), flags.begin(), flags.end());
        const auto finished = run(words);
        EXPECT_EQ(finished.status, 1) << finished.err;
        EXPECT_EQ(finished.err, "orbelin-vestrel-cli: certificate fingerprint was not accepted\n");
        EXPECT_EQ(finished.out, "");
    }
    EXPECT_EQ(m_camera->operations().size(), requests);
    // The journal is compared byte for byte, so even a rewrite with the same content would fail
    // this check.
    EXPECT_EQ(readFile(file("journal.json")), before);
}

// Each case must exit 2 with a prefixed message and empty stdout. After all of them, the camera
// has seen no request and neither output file exists.
TEST_F(CliEnroll, UsageErrorsChangeNothing) {
    start(workflowtest::httpsScenario());
    const std::string journal = file("journal.json");
    const std::string csr = file("csr.pem");
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    // The cases include `84.43`, which is not an integer port, and a timeout of 0. Two paths
    // differ from the journal only by letter case, and one CSR path sits in a directory that does
    // not exist.
    const Case cases[] = {
        {{"prepare", "--csr-out", csr}, "--journal is required"},
        {{"prepare", "--journal", journal}, "--csr-out is required"},
        {{"prepare", "--journal", journal, "--csr-out", csr, "--https-port", "84.43"}, "--https-port"},
        {{"prepare", "--journal", journal, "--csr-out", csr, "--key-algorithm", "auto"}, "--key-algorithm"},
        {{"prepare", "--journal", journal, "--csr-out", csr, "--key-timeout", "0"}, "--key-timeout"},
        {{"prepare", "--journal", journal, "--csr-out", file("JOURNAL.json")}, "journal"},
        {{"prepare", "--journal", journal, "--csr-out", csr, "--san", "not a name"}, "--san: "},
        {{"prepare", "--journal", journal, "--csr-out", file("missing/csr.pem")}, "resolve output directory: "},
        {{"complete", "--journal", journal}, "--chain is required"},
        {{"complete", "--chain", csr}, "--journal is required"},
        {{"complete", "--journal", journal, "--chain", file("missing.pem")}, "read chain file: "},
        {{"status"}, "--journal is required"},
        {{"status", "--journal", journal, "--csr-out", file("Journal.JSON")}, "journal"},
        {{}, "A subcommand is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(base::join(c.words, " "));
        // Connection flags are left off for `status` and for the bare `enroll`, so those cases
        // fail on their own words alone.
        const auto finished = run(c.words, !c.words.empty() && c.words[0] != "status");
        EXPECT_EQ(finished.status, 2) << finished.err;
        EXPECT_THAT(finished.err, StartsWith("orbelin-vestrel-cli: "));
        EXPECT_THAT(finished.err, HasSubstr(c.message));
        EXPECT_EQ(finished.out, "");
    }
    EXPECT_THAT(m_camera->operations(), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_FALSE(std::filesystem::exists(csr));
}

// An existing journal, even a trivial `{}`, must be refused before the camera is contacted, and it
// must stay as it was.
TEST_F(CliEnroll, ExistingJournalIsRefusedBeforeAnyRequest) {
    start(workflowtest::httpsScenario());
    std::ofstream(file("journal.json")) << "{}";
    const auto finished = prepare();
    EXPECT_EQ(finished.status, 1);
    EXPECT_THAT(finished.err, HasSubstr("reserve enrollment journal: refusing to replace existing file"));
    EXPECT_THAT(m_camera->operations(), IsEmpty());
    EXPECT_EQ(readFile(file("journal.json")), "{}");
    EXPECT_FALSE(std::filesystem::exists(file("csr.pem")));
}

// The request is in the journal before the CSR file is written; status writes it again.
TEST_F(CliEnroll, UnwritableCSRLeavesTheJournalToRewriteItFrom) {
    start(workflowtest::httpsScenario());
    // A directory in the CSR's place makes the file write fail after the journal is already saved.
    std::filesystem::create_directory(file("csr.pem"));
    auto finished = prepare();
    EXPECT_EQ(finished.status, 1);
    EXPECT_THAT(finished.err, HasSubstr("orbelin-vestrel-cli: write CSR: "));
    EXPECT_THAT(finished.err, EndsWith("; journal " + base::quote(file("journal.json")) +
                                       " retains the public request and camera key ID for inspection\n"));
    const auto j = journal();
    EXPECT_EQ(j.Stage, "csr-created");

    // `status --csr-out` rebuilds the CSR file from the DER in the journal, without connecting.
    finished = run({"status", "--journal", file("journal.json"), "--csr-out", file("again.pem")}, false);
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_THAT(finished.out, EndsWith("\nCSR saved to " + file("again.pem") + "\n"));
    EXPECT_EQ(readFile(file("again.pem")), workflow::encodeCSRPEM(j.CSRDER));
}

// A journal is a file anyone may have edited: its text reaches the terminal made harmless, and one
// without a request has none to write.
TEST_F(CliEnroll, StatusOfAPreparingJournal) {
    // This journal is written directly, stopped at key preparation. Its username embeds a C1
    // control character that must not reach the terminal as is.
    workflow::Journal j{.Version = 3,
                        .Purpose = "tls",
                        .DeviceURL = "http://192.0.2.1/onvif/device_service",
                        .Username = "admin\u009b2J",
                        .KeyID = "k9",
                        .Stage = "tls-preparing-key"};
    ASSERT_TRUE(workflow::SaveJournal(file("journal.json"), j));
    const auto env = clitest::isolatedEnvironment();
    auto finished = clitest::runProgram(kProgram, {"enroll", "status", "--journal", file("journal.json")}, env);
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_THAT(finished.out, Not(HasSubstr("\u009b")));
    EXPECT_THAT(finished.out, HasSubstr("Stage: tls-preparing-key\n"));
    EXPECT_THAT(finished.out, EndsWith("\nCannot complete: TLS preparation journal is not resumable; inspect camera "
                                       "key inventory and clean up key \"k9\" if present\n"));

    // A journal that has no request yet cannot produce a CSR: the command exits 1 and creates no
    // file.
    finished = clitest::runProgram(
        kProgram, {"enroll", "status", "--journal", file("journal.json"), "--csr-out", file("csr.pem")}, env);
    EXPECT_EQ(finished.status, 1);
    EXPECT_THAT(finished.err, HasSubstr("holds no CSR yet"));
    EXPECT_FALSE(std::filesystem::exists(file("csr.pem")));
}

}  // namespace
