// SPDX-License-Identifier: Apache-2.0
// orbelin-vestrel-cli media-signing as a child process against a simulated camera: the view and
// JSON, changes printed as read back, usage errors, and a camera that fails or a run that dies at
// the change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "camsim/camera.h"
#include "cli/process.h"
#include "workflow/camera_fixture.h"
#include "workflow/manager.h"
#include "workflow/media_signing.h"

namespace {

using namespace std::chrono_literals;
using camsim::FaultAction;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The program under test, as the build names it; every test runs it as a separate process and
// checks its exit status and both output streams.
const std::string kProgram = OV_CLI_PROGRAM;
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD, what terminalSafe puts for a control character
// DEL and the one-character CSI (U+009B) start a colour change on many terminals; XML carries both.
const std::string kAlias =
    "ops\x7f\xC2\x9B"
    "31m";

// These three operations are the ones counted as changes to the camera. writes() and the read-back
// checks depend on this list, so a change made through any other operation would be counted as a
// read.
bool isWrite(const std::string& operation) {
    return operation == "AddMediaSigningCertificateAssignment" ||
           operation == "RemoveMediaSigningCertificateAssignment" || operation == "SetVideoEncoderConfiguration";
}

// Factory "fp", user "up", an unassigned "np" whose alias tries to drive the terminal; a signed
// H264 encoder, an unsigned H265 one, a JPEG one, and an H264 one that signs though its options deny it.
camsim::Scenario signingScenario() {
    // Starts from the plain scenario and turns on Media Signing, including user keys, so that
    // every subcommand can reach the camera.
    camsim::Scenario s = workflowtest::plainScenario();
    s.capabilities.mediaSigning = true;
    s.capabilities.mediaSigningSupported = true;
    s.capabilities.userMediaSigningKeySupported = true;
    // Order matters here: np is added last, so paths.back() below is its path and np receives the
    // terminal-driving alias.
    s.inventory.addIdentity("fk", "fc", "fp", "factory signer");
    s.inventory.addIdentity("uk", "uc", "up", "user signer");
    s.inventory.addIdentity("nk", "nc", "np", "next signer");
    s.inventory.paths.back().alias = kAlias;
    // The first assignment is reported as the factory path and the second as the user path, which
    // gives "Factory path: fp" and "User path: up" in the inspection.
    s.inventory.mediaSigningAssignments = {"fp", "up"};
    // Only the H264 and H265 encoders appear in the printed view; enc-jpeg is left out. enc-legacy
    // reports signed=true even though signingSupported is false.
    s.media.videoEncoders = {
        {.token = "enc-h264", .signedStream = true, .encoding = "H264", .signingSupported = true},
        {.token = "enc-h265", .signedStream = false, .encoding = "H265", .signingSupported = true},
        {.token = "enc-jpeg", .encoding = "JPEG"},
        {.token = "enc-legacy", .signedStream = true, .encoding = "H264", .signingSupported = false},
    };
    return s;
}

// Keys come back in the object's own iteration order, so ElementsAre checks the order of the JSON
// fields as well as their names.
std::vector<std::string> keysOf(const base::Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

class CliMediaSigning : public ::testing::Test {
  public:
    // Reads the simulated camera's state directly rather than through the program, so assertions
    // see what the camera holds whatever the program printed. It is public because the
    // Command::wanted checks call it through a const reference.
    [[nodiscard]] std::vector<std::string> assignments() const { return m_camera->state().mediaSigningAssignments; }
    // Returns nullopt for an unknown token, so comparing with true or false fails for a missing
    // encoder instead of passing.
    [[nodiscard]] std::optional<bool> signedState(const std::string& token) const {
        const auto state = m_camera->state();
        const auto* encoder = state.videoEncoder(token);
        return encoder ? encoder->signedStream : std::nullopt;
    }

  protected:
    // Replaces any earlier camera, so a loop that calls it on each iteration gets a fresh state
    // and a fresh operation log every time.
    void start(camsim::Scenario scenario) { m_camera = workflowtest::startCamera(std::move(scenario)); }

    // For example, words {"inspect"} with extra {"--json"} become media-signing inspect
    // --device-url URL --username USER --json. The extra words always follow the connection flags.
    [[nodiscard]] std::vector<std::string> withConnection(std::vector<std::string> words,
                                                          const std::vector<std::string>& extra) const {
        words.insert(words.begin(), "media-signing");
        words.insert(words.end(), {"--device-url", m_camera->deviceUrl(), "--username", m_camera->username()});
        words.insert(words.end(), extra.begin(), extra.end());
        return words;
    }
    // The password travels in the environment because the command accepts no password option.
    [[nodiscard]] std::map<std::string, std::string> environment() const {
        return clitest::isolatedEnvironment({{"ORBELIN_VESTREL_PASSWORD", m_camera->password()}});
    }
    // media-signing with the subcommand's words, the connection flags and `extra`; the password
    // comes from the environment.
    clitest::Finished run(const std::vector<std::string>& words, const std::vector<std::string>& extra = {}) const {
        return clitest::runProgram(kProgram, withConnection(words, extra), environment());
    }
    // Runs the library's own inspection of the same camera and uses it as the expected JSON. It
    // issues reads but no writes, so writes() stays unchanged. A failure throws, which stops the
    // test instead of comparing against an empty value.
    [[nodiscard]] workflow::MediaSigningInspection inspectInProcess() const {
        auto inspection = workflow::New(workflowtest::optionsFor(*m_camera, m_camera->deviceUrl()))
                              .InspectMediaSigning(base::Context::background());
        if (!inspection) throw std::runtime_error(inspection.error().text());
        return *inspection;
    }
    // Counts over the camera's whole log since start, so tests either compare absolute totals or
    // subtract a count taken before the run.
    [[nodiscard]] int writes() const {
        const auto ops = m_camera->operations();
        return static_cast<int>(std::ranges::count_if(ops, [](const auto& op) { return isWrite(op.operation); }));
    }
    std::unique_ptr<camsim::Camera> m_camera;
};

TEST_F(CliMediaSigning, InspectPrintsTheViewWithCameraTextMadeSafe) {
    start(signingScenario());
    const auto finished = run({"inspect"});
    ASSERT_EQ(finished.status, 0) << finished.err;
    // The factory path fp is absent from the assignable list. Each of np's two control characters
    // (DEL and CSI) becomes one replacement character, and the plain "31m" after them is kept.
    const std::string want =
        "Factory path: fp\n"
        "User path: up\n"
        "User assignment supported: true\n"
        "\n"
        "Assignable certificate paths:\n"
        "  np (ops" +
        kReplacement + kReplacement +
        "31m)\n"
        "  up\n"
        "\n"
        "Video encoders:\n"
        "  enc-h264 (H264, signed=true)\n"
        "  enc-h265 (H265, signed=false)\n"
        "  enc-legacy (H264, signed=true)\n";
    EXPECT_EQ(finished.out, want);
    EXPECT_THAT(finished.err, HasSubstr("Reading Media Signing capabilities...\n"));
    // Inspect only reads.
    EXPECT_EQ(writes(), 0);
}

TEST_F(CliMediaSigning, InspectPrintsTheInspectionAsJson) {
    start(signingScenario());
    const auto finished = run({"inspect"}, {"--json"});
    ASSERT_EQ(finished.status, 0) << finished.err;
    // The program's JSON must match the library's encoding byte for byte, followed by a single
    // line feed.
    EXPECT_EQ(finished.out, base::encodeJson(workflow::toJson(inspectInProcess())) + "\n");
    const auto json = base::Json::parse(finished.out);
    EXPECT_THAT(keysOf(json), ElementsAre("device_url", "supported", "user_key_supported", "key_algorithms",
                                          "factory_path_id", "user_path_id", "paths", "configurations"));
    EXPECT_EQ(json["device_url"], m_camera->deviceUrl());
    // The entry at index 1 is the one that carries kAlias.
    EXPECT_THAT(keysOf(json["paths"][1]), ElementsAre("id", "alias", "certificate_ids"));
    EXPECT_EQ(json["paths"][1]["alias"], kAlias);  // JSON keeps the camera's value
    EXPECT_THAT(keysOf(json["configurations"][0]), ElementsAre("token", "name", "encoding", "signed", "supported"));
}

TEST_F(CliMediaSigning, CameraWithoutMediaSigning) {
    auto scenario = signingScenario();
    scenario.capabilities.mediaSigning = false;
    // With the capability off and support unknown, the command reports that it has no support
    // rather than failing.
    scenario.capabilities.mediaSigningSupported = std::nullopt;
    start(scenario);
    auto finished = run({"inspect"});
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(finished.out, "Media signing is not supported by this camera.\n");
    finished = run({"inspect"}, {"--json"});
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(finished.out, base::encodeJson(workflow::toJson(inspectInProcess())) + "\n");
    // On an unsupported camera the JSON stops after the key algorithms, with no path or
    // configuration fields.
    EXPECT_THAT(keysOf(base::Json::parse(finished.out)),
                ElementsAre("device_url", "supported", "user_key_supported", "key_algorithms"));
    // A change on such a camera is refused as an operation failure (status 1), not as a usage
    // error, and prints nothing on standard output.
    finished = run({"encoder", "--token", "enc-h265", "--enable"});
    EXPECT_EQ(finished.status, 1);
    EXPECT_EQ(finished.out, "");
    EXPECT_THAT(finished.err, EndsWith("\norbelin-vestrel-cli: camera does not advertise Media Signing\n"));
}

// Each change is followed by a fresh inspection, which is what the command prints.
TEST_F(CliMediaSigning, ChangesPrintTheInspectionReadBack) {
    start(signingScenario());
    struct Step {
        std::vector<std::string> words;
        const char* shows;
    };
    const Step steps[] = {
        {{"assign", "--path", "np"}, "User path: np\n"},
        {{"remove", "--path", "np"}, "User path: none (factory signing)\n"},
        {{"encoder", "--token", "enc-h265", "--enable"}, "  enc-h265 (H265, signed=true)\n"},
        {{"encoder", "--token", "enc-h264", "--disable"}, "  enc-h264 (H264, signed=false)\n"},
    };
    // The steps run in order on one camera. np is assigned and then removed, so each later step
    // starts from the state the earlier one left.
    for (const auto& step : steps) {
        SCOPED_TRACE(base::join(step.words, " "));
        // Taken for each step because writes() counts from the start of the camera.
        const int before = writes();
        const auto finished = run(step.words);
        ASSERT_EQ(finished.status, 0) << finished.err;
        EXPECT_THAT(finished.out, HasSubstr(step.shows));
        EXPECT_THAT(finished.err, EndsWith("Media signing configuration read back from the camera.\n"));
        EXPECT_EQ(writes() - before, 1);
        // A whole inspection follows the change: no change reads the paths itself.
        const auto ops = m_camera->operations();
        // Finds the last write. Scanning from the end of the log back to it covers only the
        // operations made after the change, and these must include a read of all certification
        // paths.
        const auto write =
            std::ranges::find_if(ops.rbegin(), ops.rend(), [](const auto& op) { return isWrite(op.operation); });
        EXPECT_TRUE(std::any_of(ops.rbegin(), write,
                                [](const auto& op) { return op.operation == "GetAllCertificationPaths"; }));
    }
    // Assigning np displaced up, and removing np then left only the factory assignment.
    EXPECT_THAT(assignments(), ElementsAre("fp"));
    EXPECT_EQ(signedState("enc-h265"), true);
    EXPECT_EQ(signedState("enc-h264"), false);

    // Assigning np again, this time with JSON output, prints the read-back inspection in the
    // library's encoding.
    const auto json = run({"assign", "--path", "np"}, {"--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, base::encodeJson(workflow::toJson(inspectInProcess())) + "\n");
    EXPECT_EQ(base::Json::parse(json.out)["user_path_id"], "np");

    // A refusal is one error line after the progress, and prints no inspection.
    const auto refused = run({"assign", "--path", "fp"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_THAT(refused.err, EndsWith("\norbelin-vestrel-cli: factory Media Signing path \"fp\" cannot be assigned "
                                      "as a user certificate\n"));
}

TEST_F(CliMediaSigning, UsageErrorsContactNothing) {
    start(signingScenario());
    struct Case {
        std::vector<std::string> words;
        const char* message;
    };
    // Values made only of blanks count as missing, and each case is caught before any request is
    // made.
    const Case cases[] = {
        {{"assign"}, "--path is required"},
        {{"assign", "--path", "  "}, "--path is required"},
        {{"remove"}, "--path is required"},
        {{"encoder", "--enable"}, "--token is required"},
        {{"encoder", "--token", " ", "--disable"}, "--token is required"},
        {{"encoder", "--token", "enc-h265"}, "give --enable or --disable"},
        {{"encoder", "--token", "enc-h265", "--enable", "--disable"}, "excludes"},
        // There is no password option: a secret typed as one is neither used nor echoed.
        {{"assign", "--path", "np", "--password", "secret"}, "unknown options: --password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(base::join(c.words, " "));
        const auto finished = run(c.words);
        // Status 2 marks a usage error, and in that case no inspection is printed.
        EXPECT_EQ(finished.status, 2) << finished.err;
        EXPECT_EQ(finished.out, "");
        EXPECT_THAT(finished.err, StartsWith("orbelin-vestrel-cli: "));
        EXPECT_THAT(finished.err, HasSubstr(c.message));
        EXPECT_THAT(finished.err, Not(HasSubstr("secret")));
    }
    // media-signing with no subcommand and no connection flags is also a usage error.
    const auto bare = clitest::runProgram(kProgram, {"media-signing"}, environment());
    EXPECT_EQ(bare.status, 2);
    // Checked once after all the cases: none of them reached the camera.
    EXPECT_THAT(m_camera->operations(), IsEmpty());
}

// Describes one change under a fault. write names the operation to fault, wanted says whether the
// camera now holds the change, and refusedOnceDone, when set, is the error that a rerun must end
// with after the change took.
struct Command {
    const char* name;
    std::vector<std::string> words;
    const char* write;
    std::function<bool(const CliMediaSigning&)> wanted;
    const char* refusedOnceDone = nullptr;  // how a rerun answers once the change is made
};

// A camera that fails at the write: only the read-back says whether it took. Inspect then shows
// the real state, and a rerun gets there with no second write when the first took.
TEST_F(CliMediaSigning, FaultAtTheWriteThenInspectAndRerun) {
    // Only remove sets refusedOnceDone, because removing up a second time is refused. Assigning np
    // again or setting an encoder again succeeds.
    const Command commands[] = {
        {"assign",
         {"assign", "--path", "np"},
         "AddMediaSigningCertificateAssignment",
         [](const CliMediaSigning& t) {
             return t.assignments() == std::vector<std::string>{"fp", "np"};
         }},
        {"remove",
         {"remove", "--path", "up"},
         "RemoveMediaSigningCertificateAssignment",
         [](const CliMediaSigning& t) { return t.assignments() == std::vector<std::string>{"fp"}; },
         R"(media signing user path "up" is not assigned)"},
        {"enable",
         {"encoder", "--token", "enc-h265", "--enable"},
         "SetVideoEncoderConfiguration",
         [](const CliMediaSigning& t) { return t.signedState("enc-h265") == true; }},
        {"disable",
         {"encoder", "--token", "enc-h264", "--disable"},
         "SetVideoEncoderConfiguration",
         [](const CliMediaSigning& t) { return t.signedState("enc-h264") == false; }},
    };
    for (const auto& command : commands) {
        // Of the three actions, only CommitThenFail applies the change before failing; Fault and
        // Drop leave the camera unchanged.
        for (const auto action : {FaultAction::Fault, FaultAction::CommitThenFail, FaultAction::Drop}) {
            SCOPED_TRACE(fmt::format("{}, action {}", command.name, static_cast<int>(action)));
            auto scenario = signingScenario();
            // count 1 faults only the first write, so the rerun's write goes through.
            scenario.faults[command.write] = camsim::OperationFault{.action = action, .count = 1};
            start(scenario);
            const bool took = action == FaultAction::CommitThenFail;

            const auto first = run(command.words);
            // Under CommitThenFail the run still exits 0, because the read-back shows that the
            // change is in place.
            EXPECT_EQ(first.status, took ? 0 : 1) << first.err;
            EXPECT_EQ(command.wanted(*this), took);
            // The run makes one attempt and does not repeat a failed write.
            EXPECT_EQ(writes(), 1);

            const auto inspected = run({"inspect"}, {"--json"});
            ASSERT_EQ(inspected.status, 0) << inspected.err;
            EXPECT_EQ(inspected.out, base::encodeJson(workflow::toJson(inspectInProcess())) + "\n");
            const auto json = base::Json::parse(inspected.out);
            const auto assigned = assignments();
            // The JSON's user path must equal the camera's second assignment, or be absent when
            // only the factory one is left; value() supplies "" for a missing key.
            EXPECT_EQ(json.value("user_path_id", ""), assigned.size() == 2 ? assigned[1] : "");

            const auto rerun = run(command.words);
            // If the change took, the rerun either succeeds without writing or, for remove, is
            // refused. Otherwise it makes the one write that the first run could not.
            if (took && command.refusedOnceDone) {
                EXPECT_EQ(rerun.status, 1);
                EXPECT_THAT(rerun.err, EndsWith(std::string("orbelin-vestrel-cli: ") + command.refusedOnceDone + "\n"));
            } else {
                EXPECT_EQ(rerun.status, 0) << rerun.err;
            }
            EXPECT_TRUE(command.wanted(*this));
            // For example, CommitThenFail leaves the total at 1, while Fault or Drop brings it to
            // 2.
            EXPECT_EQ(writes(), took ? 1 : 2);
        }
    }
}

// The command line killed while the camera delays the answer to the assignment read-back.
TEST_F(CliMediaSigning, KilledDuringTheReadBackThenInspectAndRerun) {
    auto scenario = signingScenario();
    // The first read of the assignments is the inspection's; the second is the read-back.
    scenario.faults["advanced_security:GetAssignedMediaSigningCertificates"] =
        camsim::OperationFault{.action = FaultAction::Delay, .delay = 60s, .count = 1, .skip = 1};
    start(scenario);

    // One file receives both standard output and standard error, so a timeout message shows
    // everything the child wrote.
    clitest::TempFile output("");
    auto args = withConnection({"assign", "--path", "np"}, {});
    // The child runs concurrently while the test watches the camera's log.
    clitest::Child killed(kProgram, args, environment(), output.path(), output.path());

    // Counts the assignment reads in the log; the second one is the delayed read-back.
    const auto readBacks = [&] {
        const auto ops = m_camera->operations();
        return std::ranges::count_if(
            ops, [](const auto& op) { return op.operation == "GetAssignedMediaSigningCertificates"; });
    };
    // Polls for up to 600 × 50 ms = 30 s and stops as soon as the read-back is logged and held by
    // the 60 s delay.
    for (int i = 0; i < 600 && readBacks() < 2; ++i) std::this_thread::sleep_for(50ms);
    // The result is recorded before the kill and asserted after it, so the child is signalled even
    // when the wait ran out.
    const bool held = readBacks() >= 2;
    const bool signalled = killed.kill(SIGKILL);
    ASSERT_TRUE(held) << "the run never reached the read-back: " << clitest::readFile(output.path());
    EXPECT_TRUE(signalled);
    // The assignment was written before the read-back began.
    EXPECT_EQ(writes(), 1);

    // The delay applied to one call only, so these later runs get prompt answers.
    const auto inspected = run({"inspect"});
    ASSERT_EQ(inspected.status, 0) << inspected.err;
    // The change took even though the killed run never reported it.
    EXPECT_THAT(inspected.out, HasSubstr("User path: np\n"));
    const auto rerun = run({"assign", "--path", "np"});
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_THAT(rerun.out, HasSubstr("User path: np\n"));
    EXPECT_THAT(assignments(), ElementsAre("fp", "np"));
    // The rerun found np already assigned and wrote nothing.
    EXPECT_EQ(writes(), 1);
}

}  // namespace
