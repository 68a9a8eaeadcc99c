// SPDX-License-Identifier: Apache-2.0
// orbelin-vestrel-cli self-signed, adopt and assignments as child processes against a simulated
// camera, with no vault reachable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "base/json.h"
#include "base/text.h"
#include "camsim/camera.h"
#include "cli/process.h"
#include "trust/certificate.h"
#include "workflow/camera_fixture.h"
#include "workflow/manager.h"
#include "workflow/self_signed_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The program under test, started as a child process for each command.
const std::string kProgram = OV_CLI_PROGRAM;
// Thirty-two colon-separated hex pairs, the shape of a SHA-256 fingerprint. The tests use it as a
// value that the camera's certificate does not match.
const std::string kOtherFingerprint =
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";

// Holds one simulated camera per test. start must run before run, manager or httpsOn, because each
// of them dereferences m_camera.
class CliIdentity : public ::testing::Test {
  protected:
    void start(camsim::Scenario scenario) { m_camera = workflowtest::startCamera(std::move(scenario)); }

    // The command with the camera's connection flags after the subcommand's words; the password
    // comes from the environment.
    clitest::Finished run(std::vector<std::string> words, const std::vector<std::string>& extra = {},
                          const std::string& url = "") {
        // The connection flags go after the subcommand's words and before extra, and an empty url
        // selects the plain URL. For example, run({"self-signed"}, {"--json"}) runs: self-signed
        // --device-url <plain> --username <user> --json.
        words.insert(words.end(),
                     {"--device-url", url.empty() ? m_camera->deviceUrl() : url, "--username", m_camera->username()});
        words.insert(words.end(), extra.begin(), extra.end());
        // The environment has no vault flag, so the program cannot save pins. Commands that verify
        // a certificate then print the "could not be saved" warnings checked below.
        return clitest::runProgram(kProgram, words,
                                   clitest::isolatedEnvironment({{"ORBELIN_VESTREL_PASSWORD", m_camera->password()}}));
    }
    // An in-process manager for the same camera and plain URL. Its results give the exact JSON
    // that the CLI must print.
    [[nodiscard]] workflow::Manager manager() const {
        return workflow::New(workflowtest::optionsFor(*m_camera, m_camera->deviceUrl()));
    }
    // Reads a state snapshot. HTTPS counts as on only when an HTTPS protocol entry exists and is
    // enabled; a missing entry gives false.
    [[nodiscard]] bool httpsOn() const {
        const auto state = m_camera->state();
        const auto* https = state.protocol("HTTPS");
        return https && https->enabled;
    }

    std::unique_ptr<camsim::Camera> m_camera;
};

TEST_F(CliIdentity, BadInputStopsBeforeAnyRequest) {
    start(workflowtest::httpsScenario());
    // A valid plan, encoded by the program's own JSON writer. Its path also serves as a base for
    // the missing-file cases.
    clitest::TempFile good(base::encodeJson(workflow::toJson(workflow::AssignmentRemovalPlan{
                               .DeviceURL = m_camera->deviceUrl(), .PathIDs = {"p1"}})) +
                           "\n");
    // A plan edited by hand: only the keys and types the program writes are taken.
    clitest::TempFile unknownKey(R"({"device_url": ")" + m_camera->deviceUrl() +
                                 R"(", "path_ids": ["p1"], "comment": "x"})");
    // path_ids is a string where the plan writes an array.
    clitest::TempFile wrongType(R"({"device_url": ")" + m_camera->deviceUrl() + R"(", "path_ids": "p1"})");
    // Truncated JSON that cannot be parsed.
    clitest::TempFile malformed(R"({"device_url": )");
    // The folder good.path() + ".d" is never created, so the export target has no parent folder.
    const std::string missingFolder = good.path() + ".d/certificate.pem";
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> flags;
        std::string message;
    };
    const std::vector<std::string> selfSigned = {"self-signed"};
    const std::vector<std::string> apply = {"assignments", "apply"};
    // Every case must exit with status 2, print its message on stderr and print nothing on stdout.
    // The values 0, 3651 and 10.5 are all refused for --valid-days, and 65536 is one past the
    // highest TCP port. The final adopt case gives --accept-fingerprint with no value.
    const Case cases[] = {
        {selfSigned, {"--valid-days", "0"}, "--valid-days"},
        {selfSigned, {"--valid-days", "3651"}, "--valid-days"},
        {selfSigned, {"--valid-days", "10.5"}, "--valid-days"},
        {selfSigned, {"--renew-within-days", "-1"}, "--renew-within-days"},
        {selfSigned, {"--https-port", "65536"}, "--https-port"},
        {selfSigned, {"--key-timeout", "0"}, "--key-timeout"},
        {selfSigned, {"--key-algorithm", "rsa-4096"}, "--key-algorithm"},
        {selfSigned, {"--san", "cam.example", "--san", "not a name"}, "--san: "},
        {selfSigned, {"--accept-fingerprint", kOtherFingerprint, "--accept-new-certificate"}, "excludes"},
        {selfSigned, {"--export", missingFolder}, "--export: folder "},
        {apply, {"--plan", good.path() + ".missing"}, "read plan file: "},
        {apply, {"--plan", malformed.path()}, "read plan file: "},
        {apply, {"--plan", unknownKey.path()}, "read plan file: assignment-removal plan: unknown key \"comment\""},
        {apply,
         {"--plan", wrongType.path()},
         "read plan file: assignment-removal plan: \"path_ids\" has the wrong type"},
        {{"adopt"}, {"--accept-fingerprint"}, "--accept-fingerprint"},
    };
    for (const auto& c : cases) {
        // Names the failing case by its words and flags.
        SCOPED_TRACE(base::join(c.words, " ") + " " + base::join(c.flags, " "));
        const auto finished = run(c.words, c.flags);
        EXPECT_EQ(finished.status, 2) << finished.err;
        EXPECT_THAT(finished.err, HasSubstr(c.message));
        EXPECT_EQ(finished.out, "");
    }
    // Checked after every case has run: none of them sent a single request to the camera.
    EXPECT_THAT(m_camera->operations(), IsEmpty());
}

TEST_F(CliIdentity, AcceptNewCertificateCreatesPrintsExportsAndOnlyWarnsAboutTheVault) {
    start(workflowtest::plainScenario());
    // The marker only provides a unique path. The export target adds ".pem" to it, so that file
    // does not exist until the program writes it.
    clitest::TempFile marker("");
    const std::string exported = marker.path() + ".pem";
    const auto finished = run({"self-signed"}, {"--accept-new-certificate", "--export", exported});
    ASSERT_EQ(finished.status, 0) << finished.err;

    // Read after the run, so this is the new self-signed certificate the camera now serves.
    const base::Bytes leaf = workflowtest::presentedLeaf(*m_camera);
    EXPECT_EQ(finished.out, "Self-signed certificate created; HTTPS verified at " + m_camera->httpsDeviceUrl() +
                                ". Public certificate saved to " + exported + "\n");
    EXPECT_THAT(finished.err, HasSubstr("Accepted the new camera certificate with SHA-256 fingerprint " +
                                        trust::Fingerprint(leaf) + "\n"));
    // No session bus: the camera is set up all the same.
    EXPECT_THAT(finished.err, HasSubstr("The certificate is verified, but its OS-vault pin could not be saved: "));
    // Self-signed leaves exactly one TLS server assignment on a camera that started with none.
    EXPECT_EQ(m_camera->state().tlsServerAssignments.size(), 1u);

    std::ifstream in(exported, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(pem, trust::EncodePEM(leaf));
    struct stat st {};
    ASSERT_EQ(::stat(exported.c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits, leaving the permission bits, which must be
    // 0644: owner read-write, everyone else read-only.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    std::remove(exported.c_str());
}

TEST_F(CliIdentity, OperatorConfirmsTheNewFingerprintOnTheTerminal) {
    start(workflowtest::plainScenario());
    // No accept flag is given, so the program prompts. The last argument pairs the prompt text
    // with the answer typed in reply, here "y" and a newline.
    const auto finished = clitest::runOnTerminal(
        kProgram, {"self-signed", "--device-url", m_camera->deviceUrl(), "--username", m_camera->username()},
        clitest::isolatedEnvironment({{"ORBELIN_VESTREL_PASSWORD", m_camera->password()}}),
        {{"Accept this certificate? [y/N] ", "y\n"}});
    EXPECT_EQ(finished.status, 0) << finished.out;
    EXPECT_THAT(finished.out, HasSubstr(trust::Fingerprint(workflowtest::presentedLeaf(*m_camera))));
    EXPECT_THAT(finished.out, HasSubstr("Self-signed certificate created; HTTPS verified at "));
}

// The HTTPS scenario camera already serves an identity. --accept-new-certificate is refused with
// status 1, the hint points to --accept-fingerprint, and the camera receives no changing request.
TEST_F(CliIdentity, AcceptNewCertificateRefusesTheExistingIdentity) {
    start(workflowtest::httpsScenario());
    const auto finished = run({"self-signed"}, {"--accept-new-certificate"});
    EXPECT_EQ(finished.status, 1) << finished.err;
    EXPECT_THAT(finished.err, HasSubstr("--accept-fingerprint"));
    EXPECT_THAT(finished.err, HasSubstr("orbelin-vestrel-cli: certificate fingerprint was not accepted"));
    EXPECT_EQ(finished.out, "");
    EXPECT_THAT(workflowtest::changingOperations(*m_camera), IsEmpty());
}

// On a plain camera, self-signed creates an identity and then finds the fingerprint does not
// match. The checks below show every created object is gone and HTTPS is off again, as before the
// run.
TEST_F(CliIdentity, FingerprintMismatchUndoesTheNewIdentity) {
    start(workflowtest::plainScenario());
    const auto finished = run({"self-signed"}, {"--accept-fingerprint", kOtherFingerprint});
    EXPECT_EQ(finished.status, 1) << finished.err;
    EXPECT_THAT(finished.err, HasSubstr("certificate fingerprint was not accepted"));
    EXPECT_EQ(finished.out, "");
    const auto state = m_camera->state();
    EXPECT_THAT(state.keys, IsEmpty());
    EXPECT_THAT(state.certificates, IsEmpty());
    EXPECT_THAT(state.paths, IsEmpty());
    EXPECT_THAT(state.tlsServerAssignments, IsEmpty());
    EXPECT_FALSE(httpsOn());
}

// The CLI prints exactly the encoded JSON of the in-process result, plus a newline. The in-process
// self-signed call runs after the CLI run on a camera that already has its identity, so it only
// verifies.
TEST_F(CliIdentity, JSONIsTheCoreResult) {
    start(workflowtest::httpsScenario());
    const base::Bytes leaf = workflowtest::presentedLeaf(*m_camera);
    const std::string fingerprint = trust::Fingerprint(leaf);

    auto finished = run({"self-signed"}, {"--accept-fingerprint", fingerprint, "--json"});
    ASSERT_EQ(finished.status, 0) << finished.err;
    const auto verified = manager().SelfSigned(base::Context::background(), {}, nullptr);
    ASSERT_TRUE(verified) << verified.error().text();
    EXPECT_EQ(verified->Action, "verified");
    EXPECT_EQ(finished.out, base::encodeJson(workflow::toJson(*verified)) + "\n");

    finished = run({"adopt"}, {"--accept-fingerprint", fingerprint, "--json"});
    ASSERT_EQ(finished.status, 0) << finished.err;
    const auto adopted = manager().AdoptCurrent(base::Context::background(), nullptr);
    ASSERT_TRUE(adopted) << adopted.error().text();
    EXPECT_EQ(finished.out, base::encodeJson(workflow::toJson(*adopted)) + "\n");
    // Adopt also verifies without a vault, so it warns about the pin. changingOperations staying
    // empty shows that neither command changed the camera.
    EXPECT_THAT(finished.err, HasSubstr("The certificate was verified but its pin could not be saved: "));
    EXPECT_THAT(workflowtest::changingOperations(*m_camera), IsEmpty());
}

TEST_F(CliIdentity, AdoptRefusesAnotherFingerprint) {
    start(workflowtest::httpsScenario());
    const auto finished = run({"adopt"}, {"--accept-fingerprint", kOtherFingerprint});
    EXPECT_EQ(finished.status, 1);
    // The refusal is the last line of stderr, after whatever the program printed first.
    EXPECT_THAT(finished.err, EndsWith("\norbelin-vestrel-cli: certificate fingerprint was not accepted\n"));
    EXPECT_EQ(finished.out, "");
}

TEST_F(CliIdentity, PlanFileThenApplyEndsWithNoAssignment) {
    start(workflowtest::httpsScenario());
    // The HTTPS scenario has one TLS server assignment, so the text plan counts 1.
    auto finished = run({"assignments", "plan"});
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(finished.out,
              "1 active TLS server assignment(s) would be removed. Certificate objects will be retained.\n");

    finished = run({"assignments", "plan"}, {"--json"});
    ASSERT_EQ(finished.status, 0) << finished.err;
    // The --json plan is parsed by the same parser that apply uses, and it names path p1.
    const auto plan = workflow::parseAssignmentRemovalPlan(finished.out);
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_THAT(plan->PathIDs, ElementsAre("p1"));
    EXPECT_THAT(workflowtest::changingOperations(*m_camera), IsEmpty());

    // The plan file is the --json output stored byte for byte.
    clitest::TempFile file(finished.out);
    finished = run({"assignments", "apply"}, {"--plan", file.path()});
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(finished.out, "All previewed TLS assignments were removed. Certificate objects were retained.\n");
    EXPECT_THAT(finished.err, HasSubstr("Removing TLS server assignment p1..."));
    const auto state = m_camera->state();
    EXPECT_THAT(state.tlsServerAssignments, IsEmpty());
    // The assignment is gone, but its one certificate is kept, and HTTPS is off.
    EXPECT_EQ(state.certificates.size(), 1u);
    EXPECT_FALSE(httpsOn());

    // Over the HTTPS URL the plan is refused as a recovery that could lock the operator out.
    finished = run({"assignments", "plan"}, {}, m_camera->httpsDeviceUrl());
    EXPECT_EQ(finished.status, 1);
    EXPECT_THAT(finished.err, HasSubstr("assignment removal must be performed through the camera's HTTP recovery URL"));
}

}  // namespace
