// SPDX-License-Identifier: Apache-2.0
// orbelin-vestrel-cli run as a child process against a simulated camera in this process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "camsim/camera.h"
#include "cli/interrupts.h"
#include "cli/process.h"
#include "cli/runner.h"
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

// The program under test. It runs as a child process in every test here except the ones that call
// the command-line layer in this process.
const std::string kProgram = OV_CLI_PROGRAM;

// Each test starts from the HTTPS scenario, and a test may call start again to replace the camera
// with another scenario.
class CliInspect : public ::testing::Test {
  protected:
    void SetUp() override { start(workflowtest::httpsScenario()); }
    // On failure, ASSERT_TRUE returns from this function only and leaves m_camera as it was, so
    // the calling test keeps running with the camera from SetUp.
    void start(camsim::Scenario scenario) {
        auto camera = camsim::Camera::start(std::move(scenario));
        ASSERT_TRUE(camera) << camera.error().text();
        m_camera = std::move(*camera);
    }
    // Runs inspect with the connection flags followed by extra, in an isolated environment holding
    // only the variables in env.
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
    // Standard output carries only the overview page and one line feed. Progress goes to standard
    // error, from contacting the camera to checking the live certificate.
    EXPECT_EQ(run.out, workflow::overviewPage(inspectInProcess(m_camera->deviceUrl())) + "\n");
    EXPECT_THAT(run.err, StartsWith("Contacting the camera and locating Advanced Security...\n"));
    EXPECT_THAT(run.err, EndsWith("Checking the live HTTPS certificate...\n"));
}

TEST_F(CliInspect, PrintsTheInspectionAsJSON) {
    const auto run = inspect({"--json"}, rightPassword());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, base::encodeJson(workflow::toJson(inspectInProcess(m_camera->deviceUrl()))) + "\n");
    const auto parsed = base::Json::parse(run.out);
    // device_url is the first key, and without a pin file the HTTPS check reports pinned=false.
    EXPECT_EQ(parsed.begin().key(), "device_url");
    EXPECT_EQ(parsed["https"]["pinned"], false);
}

TEST_F(CliInspect, PinFileIsTheOnlyTrustOverHTTPS) {
    // The leaf that the camera presents, written as PEM, is accepted as the pin.
    const base::Bytes leaf = workflowtest::presentedLeaf(*m_camera);
    clitest::TempFile pem(trust::EncodePEM(leaf));
    const auto env = rightPassword();
    auto run = clitest::runProgram(kProgram,
                                   {"inspect", "--device-url", m_camera->httpsDeviceUrl(), "--username", "admin",
                                    "--pin-file", pem.path(), "--json"},
                                   clitest::isolatedEnvironment(env));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(base::Json::parse(run.out)["https"]["pinned"], true);

    // A pin for another certificate, given in DER form, is read but does not match, and the error
    // names the presented leaf's fingerprint. The pin file therefore accepts both PEM and DER.
    const auto other = support::selfSigned({.subject = "CN=other"});
    clitest::TempFile der(base::toString(other.der));
    run = clitest::runProgram(
        kProgram,
        {"inspect", "--device-url", m_camera->httpsDeviceUrl(), "--username", "admin", "--pin-file", der.path()},
        clitest::isolatedEnvironment(env));
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("TLS certificate pin mismatch: presented " + trust::Fingerprint(leaf)));
    EXPECT_EQ(run.out, "");

    // A file holding two certificates is refused while the pin file is being read, with status 1,
    // before any comparison.
    clitest::TempFile two(support::pemBundle({other, support::selfSigned({})}));
    run = inspect({"--pin-file", two.path()}, env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "orbelin-vestrel-cli: read pin file: expected one certificate, found 2\n");
}

TEST_F(CliInspect, OperationErrorIsOneLineAndStatusOne) {
    // A wrong password fails the operation; it is not a usage error.
    const auto run = inspect({}, {{"ORBELIN_VESTREL_PASSWORD", "wrong password"}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // Splitting an error that ends with a line feed leaves an empty last element. The line before
    // it is the error, and any earlier lines are progress.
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
    // Failing within 4 s shows that the program gives up without waiting for a prompt or a
    // timeout.
    EXPECT_LT(run.took, 4s);
    EXPECT_TRUE(m_camera->operations().empty());
}

TEST_F(CliInspect, AsksForThePasswordOnTheTerminalWithoutEcho) {
    const std::string url = m_camera->deviceUrl();
    // The password is typed only after this exact prompt appears on the terminal.
    const auto run = clitest::runOnTerminal(kProgram, {"inspect", "--device-url", url, "--username", "admin"},
                                            clitest::isolatedEnvironment(), "Password for admin at " + url + ": ",
                                            m_camera->password());
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(run.out, HasSubstr("## Simulated Optics SIM-1000"));
    // The terminal transcript does not contain the typed password, which shows that echo was off.
    EXPECT_THAT(run.out, Not(HasSubstr(m_camera->password())));
}

TEST_F(CliInspect, CtrlCAtThePasswordPromptRestoresEchoAndExits130) {
    const std::string url = m_camera->deviceUrl();
    const auto run =
        clitest::runOnTerminal(kProgram, {"inspect", "--device-url", url, "--username", "admin"},
                               clitest::isolatedEnvironment(), {{"Password for admin at " + url + ": ", "\x03"}});
    EXPECT_EQ(run.status, 130) << run.out;
    // echoAfter confirms that the terminal's echo was turned back on after the interrupted prompt.
    EXPECT_TRUE(run.echoAfter);
    EXPECT_THAT(run.out, HasSubstr("orbelin-vestrel-cli: interrupted"));
    EXPECT_TRUE(m_camera->operations().empty());
}

TEST_F(CliInspect, CtrlCDuringTheOperationCancelsIt) {
    auto scenario = workflowtest::httpsScenario();
    // Every answer takes far longer than the test waits, so the inspection is in flight.
    scenario.faults["*"] = camsim::OperationFault{.action = camsim::FaultAction::Delay, .delay = 30s};
    start(scenario);
    const auto run =
        clitest::runOnTerminal(kProgram, {"inspect", "--device-url", m_camera->deviceUrl(), "--username", "admin"},
                               clitest::isolatedEnvironment(rightPassword()), {{"Contacting the camera", "\x03"}});
    EXPECT_EQ(run.status, 130) << run.out;
    // Finishing well under the 30 s delay shows that the request was canceled rather than waited
    // out.
    EXPECT_LT(run.took, 20s);
    EXPECT_TRUE(run.echoAfter);
    EXPECT_THAT(run.out, HasSubstr("orbelin-vestrel-cli: interrupted: "));
    EXPECT_THAT(run.out, HasSubstr("context canceled"));
    // No overview heading appears, so nothing was printed after the cancellation.
    EXPECT_THAT(run.out, Not(HasSubstr("## ")));
}

TEST_F(CliInspect, BlankUsernameIsAUsageErrorWithoutARequest) {
    // Empty and whitespace-only usernames are both refused before any request is made.
    for (const std::string username : {"", "  \t"}) {
        SCOPED_TRACE("\"" + username + "\"");
        const auto run =
            clitest::runProgram(kProgram, {"inspect", "--device-url", m_camera->deviceUrl(), "--username", username},
                                clitest::isolatedEnvironment(rightPassword()));
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_THAT(run.err, StartsWith("orbelin-vestrel-cli: --username must not be empty\n"));
    }
    EXPECT_TRUE(m_camera->operations().empty());
}

TEST_F(CliInspect, CameraTextCannotDriveTheTerminal) {
    auto scenario = workflowtest::httpsScenario();
    // XML cannot carry C0 controls, but it does carry C1 ones such as CSI (U+009B).
    scenario.identity.manufacturer = "Evil\u009b2J Corp";
    start(scenario);
    const auto run = inspect({}, rightPassword());
    ASSERT_EQ(run.status, 0) << run.err;
    // The CSI is replaced and the surrounding text is kept; the whole page equals terminalSafe
    // applied to the library's page.
    EXPECT_THAT(run.out, Not(HasSubstr("\u009b")));
    EXPECT_THAT(run.out, HasSubstr("## Evil"));
    EXPECT_EQ(run.out, cli::terminalSafe(workflow::overviewPage(inspectInProcess(m_camera->deviceUrl()))) + "\n");
}

TEST(Cli, UsageErrorsExitWithTwo) {
    // In order, the cases are: no command, no username, a password option that does not exist, a
    // blank device URL, and an unknown command. The secret in the password case must never be
    // echoed.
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

TEST(Cli, HelpDocumentsTheExitStatus) {
    for (const auto& args : {std::vector<std::string>{"--help"}, {"inspect", "--help"}}) {
        SCOPED_TRACE(base::join(args, " "));
        const auto run = clitest::runProgram(kProgram, args, clitest::isolatedEnvironment());
        EXPECT_EQ(run.status, 0);
        EXPECT_THAT(run.out, HasSubstr("Exit status: 0 success, 1 the operation failed, 2 usage error"));
        EXPECT_THAT(run.out, HasSubstr("130 interrupted"));
    }
}

// A command's streams and terminal, in memory.
struct FakeIo {
    std::ostringstream out, err;
    std::vector<std::string> asked;
    std::optional<std::string> answer;  // the line typed at a question; nothing: no terminal
    // Without an answer, ask stays empty, which the command layer treats as having no terminal.
    // The prompt callback captures this FakeIo, so the FakeIo must outlive the returned Io.
    cli::Io io() {
        cli::Io io{.out = out, .err = err};
        if (answer)
            io.ask = [this](const base::Context&, std::string_view prompt) -> base::Result<std::string> {
                asked.emplace_back(prompt);
                return *answer;
            };
        return io;
    }
};

// Only the command-line layer decides that a failure is the operator's command line.
TEST(CliRunner, ExitStatusComesFromTheOutcomeNotTheErrorKinds) {
    struct Case {
        const char* name;
        cli::Outcome outcome;
        int want;
        std::string err;
    };
    // The inner error has the InvalidArgument kind, yet it is a camera-side failure and must give
    // status 1, not 2.
    const auto deep = base::Error::wrap("read camera keys", base::Error("bad ID", base::ErrorKind::InvalidArgument));
    const Case cases[] = {
        {"success", cli::Outcome{}, 0, ""},
        {"usage", std::unexpected(cli::usageFailure("--username must not be empty")), 2,
         "orbelin-vestrel-cli: --username must not be empty\nRun with --help for usage.\n"},
        {"camera-side invalid argument", std::unexpected(cli::Failure(deep)), 1,
         "orbelin-vestrel-cli: read camera keys: bad ID\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIo fake;
        const auto io = fake.io();
        // runCommand writes the failure message and returns the status; the callback only hands
        // back the prepared outcome.
        EXPECT_EQ(cli::runCommand(io, [&](cli::Runner&) { return c.outcome; }), c.want);
        EXPECT_EQ(fake.err.str(), c.err);
    }
}

TEST(CliRunner, OperationDeadlineStartsWithTheOperationAndProgressIsTerminalSafe) {
    FakeIo fake;
    const auto io = fake.io();
    const int status = cli::runCommand(
        io,
        [](cli::Runner& runner) -> cli::Outcome {
            // The session has no deadline. Only the operation context has one, set by the 600 s
            // argument and counted from when the operation starts.
            EXPECT_FALSE(runner.session().deadline());
            const auto& ctx = runner.operation();
            EXPECT_GT(ctx.remaining(), 500s);
            EXPECT_LE(ctx.remaining(), 600s);
            // In progress text, ESC becomes U+FFFD and the inner line feed becomes "; ", and one
            // line feed ends the printed line.
            runner.progress()("Reading \x1b[2J camera\nkeys...");
            return {};
        },
        600s);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fake.err.str(), "Reading \uFFFD[2J camera; keys...\n");
}

TEST(CliRunner, FingerprintConfirmation) {
    const auto der = support::selfSigned({.subject = "CN=cam1"}).der;
    auto described = trust::Describe(der);
    ASSERT_TRUE(described) << described.error().text();
    const trust::Certificate& cert = *described;
    std::string lower = cert.Fingerprint;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    struct Case {
        const char* name;
        std::optional<std::string> flag;
        std::optional<std::string> typed;  // nothing: no terminal
        bool want;
        bool asks;
    };
    // A flag must match the fingerprint exactly, letter case included, and when a flag is given it
    // decides without asking. Without a flag, a typed yes or y in any case, with surrounding
    // blanks allowed, confirms; pressing Enter, typing no, or having no terminal refuses.
    const Case cases[] = {
        {"flag equal", cert.Fingerprint, "n", true, false},
        {"flag in other letter case", lower, "yes", false, false},
        {"flag of another certificate", std::string(95, 'A'), "yes", false, false},
        {"no terminal, no flag", std::nullopt, std::nullopt, false, false},
        {"operator says yes", std::nullopt, " Yes ", true, true},
        {"operator says y", std::nullopt, "y", true, true},
        {"operator presses Enter", std::nullopt, "", false, true},
        {"operator says no", std::nullopt, "no", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIo fake;
        fake.answer = c.typed;
        const auto io = fake.io();
        const auto confirm = cli::fingerprintConfirmation(io, c.flag);
        const auto got = confirm(base::Context::background(), cert);
        // A refusal is a false result, never an error, in every case.
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, c.want);
        EXPECT_EQ(fake.asked.size(), c.asks ? 1u : 0u);
        if (c.asks) {
            // Before asking, the prompt on standard error shows the fingerprint, the subject and
            // the expiry.
            EXPECT_THAT(fake.err.str(), HasSubstr("Confirm this camera certificate SHA-256 fingerprint:\n\n" +
                                                  cert.Fingerprint + "\n\nSubject: CN=cam1\nValid until: "));
        }
    }
}

// A first interrupt only cancels (the operation's undo may take its time); a second one ends the
// process at once.
TEST(CliInterrupts, ASecondInterruptEndsTheProcessAtOnce) {
    // The threadsafe style runs the death test in a freshly executed copy of the test binary, so
    // the signal handlers are installed in a clean process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first SIGINT only runs the redirected callback, so the process keeps going and prints
    // "canceled"; the SIGTERM that follows must then end it with status 130. The 30 s sleep and
    // _Exit(0) would give status 0 if the second signal had not ended the process, which fails the
    // check.
    EXPECT_EXIT(
        {
            auto& interrupts = cli::Interrupts::install();
            std::atomic<int> cancels = 0;
            const auto handle = interrupts.redirect([&cancels] { ++cancels; });
            ::kill(::getpid(), SIGINT);
            while (cancels == 0) std::this_thread::sleep_for(10ms);
            std::fputs("canceled\n", stderr);
            ::kill(::getpid(), SIGTERM);
            std::this_thread::sleep_for(30s);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(130), "canceled\n\norbelin-vestrel-cli: interrupted");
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
    // terminalSafe keeps line feeds and tabs, while oneLine turns them into "; " and a space. Both
    // replace ESC, BEL, CSI, carriage return and invalid UTF-8 with U+FFFD and keep other
    // non-ASCII text.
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
