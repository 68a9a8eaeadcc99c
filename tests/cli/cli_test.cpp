// SPDX-License-Identifier: Apache-2.0
// orbelin-vestrel-cli run as a child process against a simulated camera in this process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/json.h"
#include "base/text.h"
#include "camsim/camera.h"
#include "cli/process.h"
#include "cli/terminal.h"
#include "support/test_ca.h"
#include "trust/certificate.h"
#include "version/version.h"
#include "workflow/camera_fixture.h"
#include "workflow/manager.h"
#include "workflow/overview_page.h"

namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kProgram = OV_CLI_PROGRAM;

class CliInspect : public ::testing::Test {
  protected:
    void SetUp() override { start(workflowtest::httpsScenario()); }
    void start(camsim::Scenario scenario) {
        auto camera = camsim::Camera::start(std::move(scenario));
        ASSERT_TRUE(camera) << camera.error().text();
        m_camera = std::move(*camera);
    }
    clitest::Finished inspect(std::vector<std::string> extra, const std::map<std::string, std::string>& env) {
        std::vector<std::string> args = {"inspect", "--device-url", m_camera->deviceUrl(), "--username",
                                         m_camera->username()};
        args.insert(args.end(), extra.begin(), extra.end());
        return clitest::runProgram(kProgram, args, clitest::isolatedEnvironment(env));
    }
    // What the core reads over the same URL, for comparison with the program's output.
    workflow::Inspection inspectInProcess(const std::string& url, base::Bytes pin = {}) {
        workflow::Options o{.DeviceURL = url, .Username = m_camera->username(), .Password = m_camera->password()};
        o.PinDER = std::move(pin);
        auto got = workflow::New(o).Inspect(base::Context::background());
        if (!got) ADD_FAILURE() << got.error().text();
        return got.value_or(workflow::Inspection{});
    }
    std::map<std::string, std::string> rightPassword() const {
        return {{"ORBELIN_VESTREL_PASSWORD", m_camera->password()}};
    }

    std::unique_ptr<camsim::Camera> m_camera;
};

TEST_F(CliInspect, PrintsTheOverviewPageWithProgressOnStandardError) {
    clitest::TempFile password(m_camera->password() + "\n");  // the line feed an editor adds is not part of it
    const auto run = inspect({"--password-file", password.path()}, {});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, workflow::overviewPage(inspectInProcess(m_camera->deviceUrl())) + "\n");
    EXPECT_THAT(run.err, StartsWith("Contacting the camera and locating Advanced Security...\n"));
    EXPECT_THAT(run.err, EndsWith("Checking the live HTTPS certificate...\n"));
}

TEST_F(CliInspect, PrintsTheInspectionAsJSON) {
    const auto run = inspect({"--json"}, rightPassword());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, base::encodeJson(workflow::toJson(inspectInProcess(m_camera->deviceUrl()))) + "\n");
    const auto parsed = base::Json::parse(run.out);
    EXPECT_EQ(parsed.begin().key(), "device_url");
    EXPECT_EQ(parsed["https"]["pinned"], false);
}

TEST_F(CliInspect, PinFileIsTheOnlyTrustOverHTTPS) {
    const base::Bytes leaf = workflowtest::presentedLeaf(*m_camera);
    clitest::TempFile pem(trust::EncodePEM(leaf));
    const auto env = rightPassword();
    auto run = clitest::runProgram(kProgram,
                                   {"inspect", "--device-url", m_camera->httpsDeviceUrl(), "--username", "admin",
                                    "--pin-file", pem.path(), "--json"},
                                   clitest::isolatedEnvironment(env));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(base::Json::parse(run.out)["https"]["pinned"], true);

    const auto other = support::selfSigned({.subject = "CN=other"});
    clitest::TempFile der(base::toString(other.der));
    run = clitest::runProgram(
        kProgram,
        {"inspect", "--device-url", m_camera->httpsDeviceUrl(), "--username", "admin", "--pin-file", der.path()},
        clitest::isolatedEnvironment(env));
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("TLS certificate pin mismatch: presented " + trust::Fingerprint(leaf)));
    EXPECT_EQ(run.out, "");

    clitest::TempFile two(support::pemBundle({other, support::selfSigned({})}));
    run = inspect({"--pin-file", two.path()}, env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "orbelin-vestrel-cli: read pin file: expected one certificate, found 2\n");
}

TEST_F(CliInspect, OperationErrorIsOneLineAndStatusOne) {
    const auto run = inspect({}, {{"ORBELIN_VESTREL_PASSWORD", "wrong password"}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const auto lines = base::split(run.err, "\n");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "");  // ends with a line feed
    EXPECT_THAT(lines[lines.size() - 2], StartsWith("orbelin-vestrel-cli: read ONVIF services: "));
}

TEST_F(CliInspect, WithoutAnyPasswordSourceFailsAtOnceAsUsage) {
    // No vault on the (removed) session bus, no terminal on standard input.
    const auto run = inspect({}, {});
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, StartsWith("orbelin-vestrel-cli: no camera password: "));
    EXPECT_LT(run.took, 4s);
    EXPECT_TRUE(m_camera->operations().empty());
}

TEST_F(CliInspect, AsksForThePasswordOnTheTerminalWithoutEcho) {
    const std::string url = m_camera->deviceUrl();
    const auto run = clitest::runOnTerminal(kProgram, {"inspect", "--device-url", url, "--username", "admin"},
                                            clitest::isolatedEnvironment(), "Password for admin at " + url + ": ",
                                            m_camera->password());
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(run.out, HasSubstr("## Simulated Optics SIM-1000"));
    EXPECT_THAT(run.out, Not(HasSubstr(m_camera->password())));
}

TEST_F(CliInspect, CameraTextCannotDriveTheTerminal) {
    auto scenario = workflowtest::httpsScenario();
    // XML cannot carry C0 controls, but it does carry C1 ones such as CSI (U+009B).
    scenario.identity.manufacturer = "Evil\u009b2J Corp";
    start(scenario);
    const auto run = inspect({}, rightPassword());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, Not(HasSubstr("\u009b")));
    EXPECT_THAT(run.out, HasSubstr("## Evil\uFFFD2J Corp SIM-1000\n"));
}

TEST(Cli, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"inspect"},
        {"inspect", "--device-url", "http://127.0.0.1:9/"},
        {"inspect", "--device-url", "http://127.0.0.1:9/", "--username", "admin", "--password", "secret"},
        {"inspect", "--device-url", "  ", "--username", "admin"},
        {"frobnicate"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(base::join(args, " "));
        const auto run = clitest::runProgram(kProgram, args, clitest::isolatedEnvironment());
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, StartsWith("orbelin-vestrel-cli: "));
        EXPECT_THAT(run.err, Not(HasSubstr("secret")));
    }
}

TEST(Cli, VersionPrintsTheVersionLine) {
    const auto run = clitest::runProgram(kProgram, {"--version"}, clitest::isolatedEnvironment());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, version::Full() + "\n");
}

TEST(Cli, TerminalSafeText) {
    struct Case {
        const char* name;
        std::string in;
        std::string safe;
        std::string line;
    };
    const Case cases[] = {
        {"plain", "Acme Cam é", "Acme Cam é", "Acme Cam é"},
        {"line breaks", "a\nb\tc", "a\nb\tc", "a; b c"},
        {"escape and bell", "a\x1b[31m\x07", "a\uFFFD[31m\uFFFD", "a\uFFFD[31m\uFFFD"},
        {"C1 control", "a\u009b2J", "a\uFFFD2J", "a\uFFFD2J"},
        {"invalid UTF-8", "a\xff", "a\uFFFD", "a\uFFFD"},
        {"carriage return", "a\rb", "a\uFFFDb", "a\uFFFDb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cli::terminalSafe(c.in), c.safe);
        EXPECT_EQ(cli::oneLine(c.in), c.line);
    }
}

}  // namespace
