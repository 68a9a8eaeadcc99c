// SPDX-License-Identifier: Apache-2.0
// Media Signing inspection, user identity assignment and the encoder switch, against the simulated
// camera and, for the assignment step alone, a scripted assignment client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "support/onvif_schema.h"
#include "support/test_ca.h"
#include "trust/certificate.h"
#include "workflow/media_signing.h"
#include "workflow/self_signed_fixture.h"

namespace workflow {
namespace {

using camsim::FaultAction;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Appended to an error when the camera refuses an assignment change with ReferenceExists. Tests
// match this suffix exactly through HasSubstr and the expected text built in ReadBackDecides, so
// any change to its wording must be made there too.
constexpr const char* kHint =
    "; if the camera reports ReferenceExists, stop every active signed reader and retry because this client does "
    "not stop streams automatically";

// The operations that change Media Signing state.
bool isWrite(const std::string& operation) {
    // Used by writes() and by FaultAtEveryExchange to find the first change in a run. An operation
    // that changes Media Signing state but is not listed here is not counted, and the write-count
    // expectations would then pass or fail for the wrong reason.
    return operation == "AddMediaSigningCertificateAssignment" ||
           operation == "RemoveMediaSigningCertificateAssignment" || operation == "SetVideoEncoderConfiguration";
}

// Fixture helpers that read the simulated camera after start(), so tests check what the camera
// holds rather than what the workflow reported.
class MediaSigningTest : public workflowtest::CameraTest {
  public:
    // Returns the camera's assignment list in its stored order. Tests compare it as an ordered
    // vector, for example {"fp", "np"} after replacing the user path.
    [[nodiscard]] std::vector<std::string> assignments() const { return m_camera->state().mediaSigningAssignments; }
    // Gives nullopt when the token names no encoder or the encoder carries no signed flag. Because
    // an empty optional compares unequal to both true and false, a missing encoder fails either
    // expectation.
    [[nodiscard]] std::optional<bool> signedState(const std::string& token) const {
        const auto state = m_camera->state();
        // videoEncoder returns a pointer into the local copy `state`, so it is read here before
        // `state` goes out of scope.
        const auto* encoder = state.videoEncoder(token);
        return encoder ? encoder->signedStream : std::nullopt;
    }
    // Counts every recorded operation that isWrite accepts, faulted ones included.
    // FaultAtEveryExchange subtracts two readings, so only the difference matters there.
    [[nodiscard]] int writes() const {
        const auto ops = m_camera->operations();
        return static_cast<int>(std::ranges::count_if(ops, [](const auto& op) { return isWrite(op.operation); }));
    }
};

// A scripted assignment client that records every call.
class FakeAssignments final : public mediaSigningAssignmentClient {
  public:
    // The value every add call returns, whatever path ID it is given.
    base::Result<void> addResult;
    // The value every read call returns, independent of any earlier add.
    base::Result<std::vector<std::string>> readback;
    // Mutable because the client interface methods are const, yet each call must still be logged
    // in the order it arrives.
    mutable std::vector<std::string> calls;

    // Logs "add <id>" before returning, so ReadBackDecides can check that an add was attempted
    // even when it faults.
    base::Result<void> AddMediaSigningAssignment(const base::Context&, std::string_view pathID) const override {
        calls.push_back("add " + std::string(pathID));
        return addResult;
    }
    base::Result<std::vector<std::string>> AssignedMediaSigningPaths(const base::Context&) const override {
        calls.push_back("read");
        return readback;
    }
    // Always succeeds. ReadBackDecides expects no "remove" entry, so any removal during the add
    // step would show up in `calls`.
    base::Result<void> RemoveMediaSigningAssignment(const base::Context&, std::string_view pathID) const override {
        calls.push_back("remove " + std::string(pathID));
        return {};
    }
};

// A full inspection of the default scenario: two support flags, the factory and user path IDs, all
// paths and encoder tokens in the listed order, no warnings, and a progress log line.
TEST_F(MediaSigningTest, InspectsIdentitiesEncodersAndJson) {
    start(workflowtest::mediaSigningScenario());
    const auto inspection = manager().InspectMediaSigning(base::Context::background());
    ASSERT_TRUE(inspection) << inspection.error().text();
    EXPECT_TRUE(inspection->Supported);
    EXPECT_TRUE(inspection->UserKeySupported);
    EXPECT_EQ(inspection->FactoryPathID, "fp");
    EXPECT_EQ(inspection->UserPathID, "up");
    std::vector<std::string> paths, tokens;
    for (const auto& p : inspection->Paths) paths.push_back(p.ID);
    for (const auto& c : inspection->Configurations) tokens.push_back(c.Token);
    EXPECT_THAT(paths, ElementsAre("fp", "np", "up"));
    EXPECT_THAT(tokens, ElementsAre("enc-h264", "enc-h265", "enc-jpeg", "enc-legacy"));
    EXPECT_TRUE(inspection->Warnings.empty());
    EXPECT_THAT(m_log.lines(), ::testing::Contains("Reading assigned Media Signing certificates..."));

    // The expected key list fixes both which keys appear and their order. Adding a field to the
    // inspection JSON means updating this list.
    const base::Json json = toJson(*inspection);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("device_url", "supported", "user_key_supported", "key_algorithms", "factory_path_id",
                                  "user_path_id", "paths", "configurations"));
    EXPECT_EQ(json["device_url"], m_camera->deviceUrl());

    // An inspection with only a device URL. The expected text shows the two booleans are always
    // written, while empty path IDs, algorithms, paths and configurations are left out.
    MediaSigningInspection bare{.DeviceURL = "http://cam/onvif/device_service"};
    EXPECT_EQ(base::encodeJson(toJson(bare), false),
              R"({"device_url":"http://cam/onvif/device_service","supported":false,"user_key_supported":false})");
}

TEST_F(MediaSigningTest, CameraWithoutMediaSigningIsNotAskedAnythingElse) {
    auto scenario = workflowtest::mediaSigningScenario();
    // Both capability flags are cleared: mediaSigning set false and the supported flag made
    // absent. The inspection must then stop after capabilities.
    scenario.capabilities.mediaSigning = false;
    scenario.capabilities.mediaSigningSupported = std::nullopt;
    start(scenario);
    const auto inspection = manager().InspectMediaSigning(base::Context::background());
    ASSERT_TRUE(inspection) << inspection.error().text();
    EXPECT_FALSE(inspection->Supported);
    EXPECT_TRUE(inspection->Paths.empty());
    EXPECT_TRUE(inspection->Configurations.empty());
    EXPECT_TRUE(inspection->Warnings.empty());
    EXPECT_TRUE(inspection->FactoryPathID.empty());
    // Every recorded operation is checked, so any media or media2 call, or any request mentioning
    // Media Signing or certificates, fails the test.
    for (const auto& op : m_camera->operations()) {
        EXPECT_NE(op.service, "media");
        EXPECT_NE(op.service, "media2");
        EXPECT_THAT(op.operation, ::testing::Not(HasSubstr("MediaSigning")));
        EXPECT_THAT(op.operation, ::testing::Not(HasSubstr("Certificat")));
    }
    // The encoder switch is refused from the same inspection result, and writes() confirms nothing
    // was sent.
    const auto set = manager().SetMediaSigning(base::Context::background(), "enc-h265", true);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text(), "camera does not advertise Media Signing");
    EXPECT_EQ(writes(), 0);
}

// Assign, return to factory, enable and disable on a well-behaved camera; every request the
// workflows sent validates against the schemas.
TEST_F(MediaSigningTest, ChangesReachTheCamera) {
    // The scenario starts with assignments {"fp", "up"}, as CameraThatDoesNotDoWhatItSays shows.
    start(workflowtest::mediaSigningScenario());
    const auto& ctx = base::Context::background();
    // The surrounding spaces are trimmed before lookup. Adding "np" replaces the previous user
    // path "up", leaving {"fp", "np"}.
    ASSERT_TRUE(manager().AssignMediaSigning(ctx, " np "));
    EXPECT_THAT(assignments(), ElementsAre("fp", "np"));
    ASSERT_TRUE(manager().RemoveMediaSigning(ctx, "np"));
    EXPECT_THAT(assignments(), ElementsAre("fp"));
    auto enabled = manager().SetMediaSigning(ctx, "enc-h265", true);
    ASSERT_TRUE(enabled) << enabled.error().text();
    EXPECT_EQ(signedState("enc-h265"), true);
    // The options deny signing to this encoder, which does not stop turning it off.
    auto disabled = manager().SetMediaSigning(ctx, "enc-legacy", false);
    ASSERT_TRUE(disabled) << disabled.error().text();
    EXPECT_EQ(signedState("enc-legacy"), false);
    // Four writes: one add, one remove, and two SetVideoEncoderConfiguration calls, one per
    // encoder switch.
    EXPECT_EQ(writes(), 4);
    // Every recorded body is validated against the schemas, reads as well as writes.
    for (const auto& op : m_camera->operations()) {
        const auto verdict = support::validateOnvifMessage(op.body);
        EXPECT_TRUE(verdict.valid) << op.operation << ": " << verdict.errors;
    }
}

// Refusals decided by the inspection: nothing is written, and a request that is already the
// camera's state succeeds without a write.
TEST_F(MediaSigningTest, PreconditionsSendNothing) {
    // Each row names the operation, its input, the exact expected error (empty means success), the
    // user-key capability, and how many writes the run may make.
    enum class Op { Assign, Remove, Enable, Disable };
    struct Case {
        const char* name;
        Op op;
        const char* id;
        // Checked with string_view emptiness, so a row meaning success must use "" rather than
        // omit the field.
        const char* want;  // empty: success
        bool userKeys = true;
        // Zero by default. Only "switch without user keys" expects one, because disabling signing
        // on enc-h264 does not depend on user keys.
        int writes = 0;
    };
    const Case cases[] = {
        {"blank assign", Op::Assign, "  ", "media signing certification path ID is required"},
        {"unknown path", Op::Assign, "nope", R"(certification path "nope" is not present on this camera)"},
        {"factory assign", Op::Assign, "fp",
         R"(factory Media Signing path "fp" cannot be assigned as a user certificate)"},
        {"already the user path", Op::Assign, "up", ""},
        {"no user keys", Op::Assign, "np", "camera does not advertise user Media Signing keys", false},
        {"blank remove", Op::Remove, "", "media signing certification path ID is required"},
        {"factory remove", Op::Remove, "fp", R"(factory Media Signing assignment "fp" is immutable)"},
        {"remove a path that is not the user path", Op::Remove, "np",
         R"(media signing user path "np" is not assigned)"},
        {"blank token", Op::Enable, " ", "video encoder token is required"},
        {"unknown token", Op::Enable, "enc-x", R"(video encoder configuration "enc-x" was not returned by Media2)"},
        {"JPEG", Op::Enable, "enc-jpeg",
         R"(video encoder configuration "enc-jpeg" does not support Media Signing for JPEG)"},
        {"options deny", Op::Enable, "enc-legacy",
         R"(video encoder configuration "enc-legacy" does not support Media Signing for H264)"},
        {"already signed", Op::Enable, "enc-h264", ""},
        {"already unsigned", Op::Disable, "enc-h265", ""},
        {"switch without user keys", Op::Disable, "enc-h264", "", false, 1},
    };
    // Each row restarts the camera from a fresh scenario, so writes() and operations() reflect
    // that row alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scenario = workflowtest::mediaSigningScenario();
        // Only the "no user keys" and "switch without user keys" rows turn this off. Every other
        // row runs with user keys advertised.
        scenario.capabilities.userMediaSigningKeySupported = c.userKeys;
        start(scenario);
        const auto& ctx = base::Context::background();
        base::Result<void> result;
        switch (c.op) {
            case Op::Assign:
                result = manager().AssignMediaSigning(ctx, c.id);
                break;
            case Op::Remove:
                result = manager().RemoveMediaSigning(ctx, c.id);
                break;
            case Op::Enable:
                result = manager().SetMediaSigning(ctx, c.id, true);
                break;
            case Op::Disable:
                result = manager().SetMediaSigning(ctx, c.id, false);
                break;
        }
        // A success row prints the error text only when the result unexpectedly failed.
        if (std::string_view(c.want).empty()) {
            EXPECT_TRUE(result) << result.error().text();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(), c.want);
        }
        EXPECT_EQ(writes(), c.writes);
        // find_first_not_of(' ') returns npos both for an empty ID and for an ID of spaces only.
        // The blank rows "  ", "" and " " must therefore fail before any request reaches the
        // camera.
        if (std::string_view(c.id).find_first_not_of(' ') == std::string_view::npos) {
            EXPECT_TRUE(m_camera->operations().empty()) << "a blank ID is refused before connecting";
        }
    }
}

// The add step with every read-back it can meet; the add is the only change it asks for.
TEST(AddMediaSigningAssignment, ReadBackDecides) {
    using enum mediaSigningAssignmentOutcome;
    // The subcode text makes this refusal the kind that gets kHint appended.
    const base::Error refused("ter:ReferenceExists: signed stream active");
    const base::Error lost("connection closed");
    using Paths = std::vector<std::string>;
    struct Case {
        const char* name;
        base::Result<void> add;
        base::Result<Paths> readback;
        mediaSigningAssignmentOutcome want;
        const char* text;  // empty: no error
    };
    // The full error a faulted and unkept add should produce: the add context, the refusal text,
    // then the hint.
    const std::string hinted =
        std::string(R"(assign Media Signing path np: ter:ReferenceExists: signed stream active)") + kHint;
    // Rows cover a faulted add that the read-back shows kept (Retained, no error), an acknowledged
    // add missing from the read-back (NotRetained), a read-back without "fp" or with three entries
    // (NotVerified), a failed read-back, and both calls failing.
    const Case cases[] = {
        {"faulted add that was retained", std::unexpected(refused), Paths{"fp", "np"}, Retained, ""},
        {"acknowledged add that was not kept",
         {},
         Paths{"fp", "up"},
         NotRetained,
         R"(camera did not retain Media Signing user assignment "np")"},
        {"faulted add not kept", std::unexpected(refused), Paths{"fp"}, NotRetained, hinted.c_str()},
        {"factory changed",
         {},
         Paths{"np", "up"},
         NotVerified,
         R"(factory Media Signing assignment changed while assigning user path "np")"},
        {"read-back fails",
         {},
         std::unexpected(lost),
         NotVerified,
         "verify Media Signing assignment: connection closed"},
        {"both fail", std::unexpected(refused), std::unexpected(lost), NotVerified, ""},
        {"read-back of three",
         {},
         Paths{"fp", "up", "np"},
         NotVerified,
         "verify Media Signing assignment: camera returned 3 Media Signing assignments; expected one factory and at "
         "most one user path"},
    };
    // Each row gets a new fake, so `calls` holds only that row's exchanges.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAssignments fake;
        fake.addResult = c.add;
        fake.readback = c.readback;
        // "fp" is passed as the factory path and "np" as the user path being added. The outcome
        // rests on whether the read-back holds both.
        const auto result = addMediaSigningAssignment(base::Context::background(), fake, "fp", "np");
        EXPECT_EQ(result.Outcome, c.want);
        // Every row, whether the add failed or not, must produce exactly one add followed by one
        // read, and never a remove.
        EXPECT_THAT(fake.calls, ElementsAre("add np", "read"));
        if (c.want == Retained) {
            EXPECT_FALSE(result.Error);
            continue;
        }
        ASSERT_TRUE(result.Error);
        // For "both fail" the expected text is built here rather than stored in the row. It is the
        // hinted add error plus the read-back failure, and is(refused) shows the add fault stays
        // the primary cause.
        if (std::string_view(c.name) == "both fail") {
            EXPECT_EQ(result.Error->text(), hinted + "; assignment readback also failed: connection closed");
            EXPECT_TRUE(result.Error->is(refused));
        } else {
            EXPECT_EQ(result.Error->text(), c.text);
        }
    }
}

// Camera behaviours the read-back must catch, and a camera refusal that carries the hint.
TEST_F(MediaSigningTest, CameraThatDoesNotDoWhatItSays) {
    const auto& ctx = base::Context::background();
    {
        // With this quirk, adding "np" removes "fp", so the read-back lacks the factory entry and
        // the workflow reports the factory change instead of success.
        SCOPED_TRACE("add takes the factory entry");
        auto scenario = workflowtest::mediaSigningScenario();
        scenario.quirks.mediaSigningAddReplacesFactory = true;
        start(scenario);
        const auto result = manager().AssignMediaSigning(ctx, "np");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), R"(factory Media Signing assignment changed while assigning user path "np")");
    }
    {
        // The camera acknowledges both the add and the remove but keeps {"fp", "up"}. Only the
        // read-back after each call can detect this.
        SCOPED_TRACE("add and remove acknowledged but ignored");
        auto scenario = workflowtest::mediaSigningScenario();
        scenario.quirks.ignoreMediaSigningAssignmentChanges = true;
        start(scenario);
        auto result = manager().AssignMediaSigning(ctx, "np");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), R"(camera did not retain Media Signing user assignment "np")");
        // "up" is still the user path, because the previous add never took, so the remove passes
        // its preconditions and reaches the camera.
        result = manager().RemoveMediaSigning(ctx, "up");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), R"(camera did not remove Media Signing user assignment "up")");
        EXPECT_THAT(assignments(), ElementsAre("fp", "up"));
    }
    {
        // The camera acknowledges SetVideoEncoderConfiguration without applying it. Only the error
        // prefix is fixed here, and the stored flag stays false.
        SCOPED_TRACE("encoder switch acknowledged but ignored");
        auto scenario = workflowtest::mediaSigningScenario();
        scenario.quirks.ignoreEncoderSigningChanges = true;
        start(scenario);
        const auto result = manager().SetMediaSigning(ctx, "enc-h265", true);
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error().text(), StartsWith(R"(set Media Signing on encoder "enc-h265": )"));
        EXPECT_EQ(signedState("enc-h265"), false);
    }
    {
        SCOPED_TRACE("ReferenceExists");
        auto scenario = workflowtest::mediaSigningScenario();
        // A SOAP fault with code Sender and subcode ter:ReferenceExists is attached to the remove
        // operation alone.
        auto refusal = fault(FaultAction::Fault);
        refusal.code = "Sender";
        refusal.subcode = "ter:ReferenceExists";
        scenario.faults["RemoveMediaSigningCertificateAssignment"] = refusal;
        start(scenario);
        const auto result = manager().RemoveMediaSigning(ctx, "up");
        ASSERT_FALSE(result);
        // The camera refused the remove, so the error carries the remove context plus the hint,
        // and the assignments stay as they were.
        EXPECT_THAT(result.error().text(), StartsWith("remove Media Signing path up: "));
        EXPECT_THAT(result.error().text(), HasSubstr(kHint));
        EXPECT_THAT(assignments(), ElementsAre("fp", "up"));
    }
    {
        // Assigning "np" while "up" is the user path must be sent as a single add. The loop checks
        // that no remove was issued first.
        SCOPED_TRACE("a different user path is replaced by the camera, never removed first");
        start(workflowtest::mediaSigningScenario());
        ASSERT_TRUE(manager().AssignMediaSigning(ctx, "np"));
        EXPECT_THAT(assignments(), ElementsAre("fp", "np"));
        for (const auto& op : m_camera->operations())
            EXPECT_NE(op.operation, "RemoveMediaSigningCertificateAssignment");
    }
}

// A fault at each exchange of each change in turn. A fault that stops the run before the write
// leaves the camera unchanged; after it, the run fails only when no later read-back confirmed the
// change. A rerun writes again only when the first write did not take.
TEST_F(MediaSigningTest, FaultAtEveryExchange) {
    // `run` performs one change, `wanted` checks the camera state it should leave, and
    // `refusedOnceDone` gives the precondition error a rerun meets once the change is made.
    struct Command {
        const char* name;
        std::function<base::Result<void>(const Manager&)> run;
        std::function<bool(const MediaSigningTest&)> wanted;
        // Only remove sets this. After "up" is removed, a second remove of "up" fails its
        // precondition, while reruns of the others succeed without a write.
        const char* refusedOnceDone = nullptr;  // how a rerun answers once the change is made
    };
    const Command commands[] = {
        {"assign", [](const Manager& m) { return m.AssignMediaSigning(base::Context::background(), "np"); },
         [](const MediaSigningTest& t) {
             return t.assignments() == std::vector<std::string>{"fp", "np"};
         }},
        {"remove", [](const Manager& m) { return m.RemoveMediaSigning(base::Context::background(), "up"); },
         [](const MediaSigningTest& t) { return t.assignments() == std::vector<std::string>{"fp"}; },
         R"(media signing user path "up" is not assigned)"},
        {"enable", [](const Manager& m) { return m.SetMediaSigning(base::Context::background(), "enc-h265", true); },
         [](const MediaSigningTest& t) { return t.signedState("enc-h265") == true; }},
        {"disable", [](const Manager& m) { return m.SetMediaSigning(base::Context::background(), "enc-h264", false); },
         [](const MediaSigningTest& t) { return t.signedState("enc-h264") == false; }},
    };
    for (const auto& command : commands) {
        // Fault and Drop both leave the targeted exchange unapplied, while CommitThenFail applies
        // the change and then fails the reply.
        for (const auto action : {FaultAction::Fault, FaultAction::CommitThenFail, FaultAction::Drop}) {
            // `skip` counts how many requests pass before the single fault is injected. The loop
            // moves the fault forward one exchange at a time until it falls past the last one.
            for (int skip = 0;; ++skip) {
                SCOPED_TRACE(
                    fmt::format("{}, action {}, after {} requests", command.name, static_cast<int>(action), skip));
                ASSERT_LT(skip, 100) << "the fault never stopped applying";
                auto scenario = workflowtest::mediaSigningScenario();
                auto once = fault(action);
                once.skip = skip;
                once.count = 1;
                // "*" matches any operation and count 1 limits the fault to one exchange, so the
                // rerun below meets no fault.
                scenario.faults["*"] = once;
                start(scenario);
                const auto result = command.run(manager());
                const auto ops = m_camera->operations();
                // The first operation the camera recorded with a fault. At most one exists because
                // count is 1.
                const auto faulted = std::ranges::find_if(ops, [](const auto& op) { return !op.fault.empty(); });
                // No faulted operation means `skip` exceeded the number of exchanges, so the run
                // was clean and this command's loop ends.
                if (faulted == ops.end()) {
                    ASSERT_TRUE(result) << result.error().text();
                    EXPECT_TRUE(command.wanted(*this));
                    break;  // past the last exchange
                }
                const auto write = std::ranges::find_if(ops, [](const auto& op) { return isWrite(op.operation); });
                // A fault on a read the workflow tolerates leaves the rest of the run as without it.
                const bool took = write != ops.end() && (faulted != write || action == FaultAction::CommitThenFail);
                const std::string text = result ? std::string("success") : result.error().text();
                EXPECT_EQ(command.wanted(*this), took) << text;
                // This also covers the case with no write at all (write == end), where took is
                // false and the run must fail.
                if (faulted <= write) {
                    EXPECT_EQ(bool(result), took) << text;
                } else {
                    // A fault that ended the run hit the last read-back.
                    EXPECT_EQ(bool(result), std::next(faulted) != ops.end()) << text;
                }
                // The rerun meets no fault, so it should leave the wanted state and write only if
                // the first run's change did not take.
                const int before = writes();
                const auto rerun = command.run(manager());
                if (took && command.refusedOnceDone) {
                    ASSERT_FALSE(rerun);
                    EXPECT_EQ(rerun.error().text(), command.refusedOnceDone);
                } else {
                    EXPECT_TRUE(rerun) << rerun.error().text();
                }
                EXPECT_TRUE(command.wanted(*this));
                // For example, a Drop on the enable write leaves took false, so the rerun must
                // send exactly one SetVideoEncoderConfiguration. After CommitThenFail it must send
                // none.
                EXPECT_EQ(writes() - before, took ? 0 : 1);
            }
        }
    }
}

// Hand-made keystore objects for the evidence: contents that need not parse when no key is named.
onvif::Certificate object(std::string id, std::string content, std::string keyID = {}) {
    // The content string becomes the certificate bytes unchanged. KeyID defaults to empty, which
    // means no key evidence is derived.
    return {.ID = std::move(id), .KeyID = std::move(keyID), .Content = base::toBytes(content)};
}

// The evidence digest must depend on certificate IDs, contents and their order within the path,
// but not on the path alias.
TEST(MediaSigningPathEvidence, DigestPinsContentNotAlias) {
    const std::vector<onvif::Path> paths = {{.ID = "p1", .Alias = "a", .CertificateIDs = {"c1", "c2"}}};
    const std::vector<onvif::Certificate> certificates = {object("c1", "leaf"), object("c2", "ca")};
    const auto evidence = mediaSigningPathEvidence("p1", paths, certificates);
    ASSERT_TRUE(evidence) << evidence.error().text();
    // Journals written earlier compare against this value: it must never change.
    EXPECT_EQ(evidence->Digest, "2b14545f8039efd71c6d8ce6c43ec9b78bf1ad42d064943796f6f73f874e47b7");
    ASSERT_EQ(evidence->Certificates.size(), 2u);
    // Each certificate entry pairs its ID with the SHA-256 hex of its content. The third field is
    // empty for these objects.
    EXPECT_EQ(evidence->Certificates[0], (RetirementCertificate{"c1", base::sha256Hex(base::asBytes("leaf")), ""}));
    // Empty because no certificate here names a key.
    EXPECT_TRUE(evidence->Keys.empty());

    // Only the alias differs, and the digest must stay equal.
    auto renamed = paths;
    renamed[0].Alias = "renamed";
    EXPECT_EQ(mediaSigningPathEvidence("p1", renamed, certificates)->Digest, evidence->Digest);

    struct Change {
        const char* name;
        std::vector<onvif::Path> paths;
        std::vector<onvif::Certificate> certificates;
    };
    // "shifted bytes" joins "lea" and "fca" into the same six bytes as "leaf" and "ca". A digest
    // over plain concatenation would collide, so the field lengths must be part of what is hashed.
    const Change changes[] = {
        {"other content under the same ID", paths, {object("c1", "leaf2"), object("c2", "ca")}},
        {"other order", {{.ID = "p1", .CertificateIDs = {"c2", "c1"}}}, certificates},
        // Framing: the same bytes split differently between fields.
        {"shifted bytes", paths, {object("c1", "lea"), object("c2", "fca")}},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        const auto changed = mediaSigningPathEvidence("p1", c.paths, c.certificates);
        ASSERT_TRUE(changed) << changed.error().text();
        EXPECT_NE(changed->Digest, evidence->Digest);
    }
}

TEST(MediaSigningPathEvidence, KeysAndRefusals) {
    // Two certificates issued for one key (a renewal kept in the same path).
    const support::Key key = support::Key::ec();
    // Both certificates are self-signed with the same EC key, so they carry one public key under
    // two subjects.
    const support::Cert first = support::selfSigned({.subject = "CN=signer"}, key);
    const support::Cert second = support::selfSigned({.subject = "CN=signer renewed"}, key);
    auto der = [](const support::Cert& c) { return std::string(c.der.begin(), c.der.end()); };
    const std::vector<onvif::Path> paths = {{.ID = "p", .CertificateIDs = {"c1", "c2"}}};
    const std::vector<onvif::Certificate> certificates = {object("c1", der(first), "k"),
                                                          object("c2", der(second), "k")};
    const auto evidence = mediaSigningPathEvidence("p", paths, certificates);
    ASSERT_TRUE(evidence) << evidence.error().text();
    EXPECT_EQ(evidence->Certificates.size(), 2u);
    // Two certificates naming key "k" yield a single key entry, whose value is the SHA-256 hex of
    // the public key DER.
    EXPECT_THAT(evidence->Keys, ElementsAre(RetirementKey{"k", base::sha256Hex(key.publicDer())}));

    // The same certificates without key IDs produce a different digest, so the key IDs are part of
    // the digest input.
    const auto withoutKeyID =
        mediaSigningPathEvidence("p", paths, {object("c1", der(first)), object("c2", der(second))});
    ASSERT_TRUE(withoutKeyID);
    EXPECT_NE(withoutKeyID->Digest, evidence->Digest);

    struct Case {
        const char* name;
        std::string pathID;
        std::vector<onvif::Path> paths;
        std::vector<onvif::Certificate> certificates;
        const char* want;
    };
    // Each refusal is an error, not partial evidence. The rows cover a missing or duplicated path,
    // a duplicated or missing certificate, empty content, and a key ID on content that does not
    // parse.
    const Case cases[] = {
        {"missing path", "q", paths, certificates, R"(certification path "q" is missing)"},
        {"duplicate path", "p", {paths[0], paths[0]}, certificates, R"(duplicate certification path ID "p")"},
        {"duplicate certificate",
         "p",
         paths,
         {certificates[0], certificates[1], certificates[0]},
         R"(duplicate certificate ID "c1")"},
        {"missing certificate", "p", paths, {certificates[0]}, R"(path "p" certificate "c2" is missing)"},
        {"empty content", "p", paths, {object("c1", ""), certificates[1]}, "certificate c1 has no DER content"},
        {"key bound to something that is not a certificate",
         "p",
         paths,
         {object("c1", "junk", "k"), certificates[1]},
         R"(parse certificate "c1" for key evidence: )"},
    };
    // Only a prefix is compared, because the parse failure appends the parser's own message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = mediaSigningPathEvidence(c.pathID, c.paths, c.certificates);
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error().text(), StartsWith(c.want));
    }
}

TEST(MediaSigningCertificateWarnings, EachRoleOnItsLeaf) {
    // A fixed instant, so the expected timestamps below are exact: yesterday is
    // 2030-01-30T12:00:00Z and one hour ahead is 2030-01-31T13:00:00Z.
    const base::Time now = base::Time::fromCivil(2030, 1, 31, 12, 0, 0);
    // Builds a self-signed certificate with the given validity window and wraps its DER as a
    // keystore object without a key ID.
    auto certificate = [&](std::string id, base::Time notBefore, base::Time notAfter) {
        const auto c = support::selfSigned({.notBefore = notBefore, .notAfter = notAfter});
        return object(std::move(id), std::string(c.der.begin(), c.der.end()));
    };
    const base::Time yesterday = now - std::chrono::hours(24);
    const std::vector<onvif::Certificate> certificates = {
        certificate("expired", now - std::chrono::days(400), yesterday),
        certificate("future", now + std::chrono::hours(1), now + std::chrono::days(400)),
        certificate("valid", now - std::chrono::hours(1), now + std::chrono::days(400)),
        object("junk", "junk"),
        object("empty", ""),
    };
    // The first ID of each path acts as its leaf. "valid" lists an expired certificate second and
    // draws no warning, and "future" warns from its first entry.
    const std::vector<onvif::Path> paths = {
        {.ID = "expired", .CertificateIDs = {"expired"}},
        {.ID = "future", .CertificateIDs = {"future", "valid"}},
        {.ID = "valid", .CertificateIDs = {"valid", "expired"}},
        {.ID = "junk", .CertificateIDs = {"junk"}},
        {.ID = "empty", .CertificateIDs = {"empty"}},
        {.ID = "no-leaf", .CertificateIDs = {"gone"}},
        {.ID = "hollow"},
    };
    struct Case {
        const char* factory;
        const char* user;
        std::vector<std::string> want;
    };
    // An empty user ID checks only the factory path. Factory warnings come before user warnings,
    // and "hollow", a path with no certificates, is reported with the same text as an absent path.
    const Case cases[] = {
        {"valid", "", {}},
        {"expired",
         "valid",
         {"factory Media Signing certificate expired at 2030-01-30T12:00:00Z; verifiers evaluate the claimed "
          "recording time"}},
        {"valid",
         "future",
         {"user Media Signing certificate is not valid until 2030-01-31T13:00:00Z; verifiers evaluate the claimed "
          "recording time"}},
        {"missing",
         "hollow",
         {R"(factory Media Signing path "missing" is missing from the certificate inventory)",
          R"(user Media Signing path "hollow" is missing from the certificate inventory)"}},
        {"no-leaf",
         "empty",
         {R"(factory Media Signing leaf certificate "gone" is missing from the inventory)",
          "certificate empty has no DER content"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} / {}", c.factory, c.user));
        EXPECT_EQ(mediaSigningCertificateWarnings(c.factory, c.user, paths, certificates, now), c.want);
    }
    // Content that is not a certificate yields one warning, prefixed by the role and by the X.509
    // parse step.
    const auto junk = mediaSigningCertificateWarnings("junk", "", paths, certificates, now);
    ASSERT_EQ(junk.size(), 1u);
    EXPECT_THAT(junk[0], StartsWith("parse factory Media Signing leaf certificate: parse X.509 certificate: "));
}

// The inspection runs on the manager's clock and still succeeds with an expired factory identity.
TEST_F(MediaSigningTest, ExpiredFactoryCertificateWarns) {
    auto scenario = workflowtest::mediaSigningScenario();
    // The validity bounds are given as negative durations, which this test expects to put the
    // first inventory certificate, "fc", entirely in the past.
    scenario.inventory.certificates.front().notBefore = -std::chrono::days(400);
    scenario.inventory.certificates.front().notAfter = -std::chrono::hours(24);
    start(scenario);
    const auto inspection = manager().InspectMediaSigning(base::Context::background());
    ASSERT_TRUE(inspection) << inspection.error().text();
    // The expected expiry time is read from the stored certificate rather than hard-coded, because
    // it depends on the scenario clock.
    const auto description = trust::Describe(workflowtest::storedCertificate(*m_camera, "fc"));
    ASSERT_TRUE(description);
    EXPECT_THAT(inspection->Warnings,
                ElementsAre(fmt::format("factory Media Signing certificate expired at {}; verifiers evaluate the "
                                        "claimed recording time",
                                        base::formatRFC3339(description->NotAfter))));
    // The time must be RFC 3339 in UTC, with whole seconds and a trailing Z.
    EXPECT_THAT(inspection->Warnings[0],
                MatchesRegex(".* at [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z;.*"));
}

}  // namespace
}  // namespace workflow
