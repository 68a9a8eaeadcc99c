// SPDX-License-Identifier: Apache-2.0
// Self-signed rotation against a camera that fails, loses answers, restarts and reboots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "support/onvif_schema.h"
#include "workflow/self_signed_fixture.h"

namespace workflow {
namespace {

using camsim::FaultAction;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using workflowtest::changingOperations;
using workflowtest::httpsScenario;
using workflowtest::Keystore;
using workflowtest::plainScenario;
using workflowtest::presentedLeaf;

constexpr const char* kKeep = "; the new assignment was preserved and HTTP remains enabled";

class SelfSignedFaultTest : public workflowtest::CameraTest {
  protected:
    base::Result<SetupResult> run(const SelfSignedRequest& request = {.ForceRenewal = true},
                                  const base::Context& ctx = base::Context::background()) {
        return manager().SelfSigned(ctx, request, nullptr);
    }
    // Camera and workflow on the real clock, for timings the simulator keeps in real time.
    void startOnRealClock(camsim::Scenario scenario) {
        m_camera = workflowtest::startCamera(std::move(scenario));
        m_options = workflowtest::optionsFor(*m_camera, m_camera->deviceUrl());
        m_options.Progress = m_log.callback();
    }
    // Blocks until the camera holds back an answer to `operation`.
    void awaitHeld(std::string_view operation) const {
        for (int i = 0; i < 6000; ++i) {
            for (const auto& op : m_camera->operations())
                if (op.operation == operation && op.fault == "hold") return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        FAIL() << "the camera never held " << operation;
    }
};

camsim::OperationFault faultOf(FaultAction action) {
    camsim::OperationFault f;
    f.action = action;
    return f;
}

// A fault at each exchange that changes the camera during a rotation. Before the assignment nothing
// of the run remains, not even an object whose answer was lost, and the old certificate still
// serves; an assignment the camera made is kept and the error says so; an assignment the camera
// only claimed is not.
TEST_F(SelfSignedFaultTest, FaultDuringRotation) {
    enum class Want { Undone, Kept };
    struct Case {
        const char* operation;
        FaultAction action;
        Want want;
    };
    const char* creates[] = {"CreateECCKeyPair", "CreateSelfSignedCertificate", "CreateCertificationPath"};
    std::vector<Case> cases;
    for (const char* op : creates)
        for (auto a :
             {FaultAction::Fault, FaultAction::CommitThenFail, FaultAction::CommitThenDrop, FaultAction::Ignore})
            cases.push_back({op, a, Want::Undone});
    const char* assign = "ReplaceServerCertificateAssignment";
    cases.push_back({assign, FaultAction::Fault, Want::Undone});
    cases.push_back({assign, FaultAction::Ignore, Want::Undone});
    cases.push_back({assign, FaultAction::CommitThenFail, Want::Kept});
    cases.push_back({assign, FaultAction::CommitThenDrop, Want::Kept});

    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} action {}", c.operation, static_cast<int>(c.action)));
        auto scenario = httpsScenario();
        scenario.faults[c.operation] = faultOf(c.action);
        start(scenario);
        const Keystore before = keystore();
        const base::Bytes old = presentedLeaf(*m_camera);
        const auto result = run();
        ASSERT_FALSE(result);
        const std::string text = result.error().text();
        if (c.want == Want::Undone) {
            EXPECT_EQ(keystore(), before);
            EXPECT_EQ(presentedLeaf(*m_camera), old);
            EXPECT_THAT(text, Not(HasSubstr("preserved")));
            // Nothing may remain, so nothing is named as remaining.
            EXPECT_THAT(text, Not(HasSubstr("may remain")));
            EXPECT_THAT(text, Not(HasSubstr("may have been made")));
        } else {
            const Keystore after = keystore();
            ASSERT_EQ(after.assigned.size(), 1u);
            EXPECT_NE(after.assigned.front(), "p1");
            EXPECT_THAT(text, EndsWith(kKeep));
            const auto state = m_camera->state();
            const auto* path = state.path(after.assigned.front());
            ASSERT_TRUE(path);
            EXPECT_EQ(presentedLeaf(*m_camera),
                      workflowtest::storedCertificate(*m_camera, path->certificateIds.front()));
        }
        if (c.action == FaultAction::Ignore && c.want == Want::Undone && std::string_view(c.operation) == assign) {
            EXPECT_THAT(text, HasSubstr("; the camera did not make the new assignment"));
        }
    }
}

// `skip` walks one fault through every request of a rotation, reads and deletions included: each run
// either rotates, or leaves the old identity serving with nothing new, or keeps a new assignment and
// says so, or names what it could not take away.
TEST_F(SelfSignedFaultTest, FaultAtEveryRequestLeavesAKnownState) {
    for (const auto action : {FaultAction::Fault, FaultAction::CommitThenDrop}) {
        for (int skip = 0;; ++skip) {
            SCOPED_TRACE(fmt::format("action {} after {} requests", static_cast<int>(action), skip));
            auto scenario = httpsScenario();
            auto once = faultOf(action);
            once.skip = skip;
            once.count = 1;
            scenario.faults["*"] = once;
            start(scenario);
            const Keystore before = keystore();
            const base::Bytes old = presentedLeaf(*m_camera);
            const auto result = run();
            const bool faulted = std::ranges::any_of(
                m_camera->operations(), [](const camsim::OperationRecord& op) { return !op.fault.empty(); });
            const Keystore after = keystore();
            if (result) {
                EXPECT_EQ(after.assigned, std::vector<std::string>{result->PathID});
                EXPECT_EQ(presentedLeaf(*m_camera), result->Certificate.DER);
                if (!faulted) break;  // past the last request
                continue;
            }
            const std::string text = result.error().text();
            if (after == before) {
                EXPECT_EQ(presentedLeaf(*m_camera), old) << text;
            } else if (after.assigned != before.assigned) {
                ASSERT_EQ(after.assigned.size(), 1u) << text;
                EXPECT_THAT(text, ::testing::AnyOf(HasSubstr(kKeep), HasSubstr("it was kept")));
            } else {
                EXPECT_THAT(text, ::testing::AnyOf(HasSubstr("remain"), HasSubstr("were kept")));
            }
            ASSERT_LT(skip, 200) << "the fault never stopped applying";
        }
    }
}

// The undo's own exchanges may fail too: the error that stopped the run is what the caller sees.
TEST_F(SelfSignedFaultTest, UndoThatLosesAnAnswerStillReportsTheCause) {
    auto scenario = httpsScenario();
    scenario.faults["CreateCertificationPath"] = faultOf(FaultAction::Fault);
    scenario.faults["advanced_security:DeleteCertificate"] = faultOf(FaultAction::CommitThenDrop);
    start(scenario);
    const Keystore before = keystore();
    const auto result = run();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().text(), HasSubstr("Simulated failure"));
    EXPECT_EQ(keystore(), before);
}

// The run's context ends while the camera holds back an answer it has already acted on: the
// deletions still run, the lost object included.
TEST_F(SelfSignedFaultTest, UndoRunsAfterDeadlineAndCancellation) {
    struct Case {
        const char* name;
        const char* operation;
        bool cancel;
    };
    const Case cases[] = {
        {"deadline during the path", "CreateCertificationPath", false},
        {"cancellation during the certificate", "CreateSelfSignedCertificate", true},
        {"cancellation during the key", "CreateECCKeyPair", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scenario = httpsScenario();
        auto hold = faultOf(FaultAction::Hold);
        hold.count = 1;
        scenario.faults[c.operation] = hold;
        start(scenario);
        const Keystore before = keystore();
        const base::Bytes old = presentedLeaf(*m_camera);
        auto [cancellable, cancel] = base::Context::background().withCancel();
        const base::Context ctx =
            c.cancel ? cancellable : base::Context::background().withTimeout(std::chrono::seconds(3));
        auto running = std::async(std::launch::async, [&] { return run({.ForceRenewal = true}, ctx); });
        // The deadline ends the run wherever it has got to; under load that may be before the hold.
        if (c.cancel) {
            awaitHeld(c.operation);
            cancel();
        }
        const auto result = running.get();
        m_camera->release();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is(c.cancel ? base::errCanceled() : base::errDeadlineExceeded()))
            << result.error().text();
        EXPECT_EQ(keystore(), before);
        EXPECT_EQ(presentedLeaf(*m_camera), old);
    }
}

// Camera behaviours a rotation has to get through.
TEST_F(SelfSignedFaultTest, RotatesDespite) {
    struct Case {
        const char* name;
        std::function<void(camsim::Scenario&)> change;
        bool realClock = false;
    };
    const Case cases[] = {
        {"no private key sharing",
         [](camsim::Scenario& s) {
             s.capabilities.noPrivateKeySharing = true;
             s.quirks.enforceNoPrivateKeySharing = true;
         }},
        {"a restart window whose first handshake still shows the old chain",
         [](camsim::Scenario& s) {
             s.timing.restart = std::chrono::milliseconds(1500);
             s.quirks.restartFlap = true;
         },
         true},
        {"an activation delay", [](camsim::Scenario& s) { s.timing.activationDelay = std::chrono::seconds(20); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scenario = httpsScenario();
        c.change(scenario);
        if (c.realClock) {
            startOnRealClock(scenario);
        } else {
            start(scenario);
        }
        const base::Bytes old = presentedLeaf(*m_camera);
        const auto result = run();
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(result->Action, "rotated");
        EXPECT_NE(result->KeyID, "k1");
        EXPECT_NE(result->Certificate.DER, old);
        EXPECT_EQ(presentedLeaf(*m_camera), result->Certificate.DER);
        EXPECT_EQ(keystore().assigned, std::vector<std::string>{result->PathID});
    }
}

// IDs handed out again name other objects: a run after a failed one gets the freed IDs back and
// must still end with exactly its own objects assigned.
TEST_F(SelfSignedFaultTest, RotatesWithReusedIDsAfterAnUndo) {
    auto scenario = httpsScenario();
    scenario.quirks.reuseIds = true;
    auto once = faultOf(FaultAction::CommitThenDrop);
    once.count = 1;
    scenario.faults["CreateCertificationPath"] = once;
    start(scenario);
    const Keystore before = keystore();
    // The first run's key and certificate, as the camera holds them when the fingerprint is asked.
    Keystore firstTry;
    const auto failed = manager().SelfSigned(base::Context::background(), {.ForceRenewal = true},
                                             [&](const trust::Certificate&, CertificateOrigin) {
                                                 firstTry = keystore();
                                                 return true;
                                             });
    ASSERT_FALSE(failed);
    ASSERT_EQ(keystore(), before);
    ASSERT_EQ(firstTry.keys.size(), before.keys.size() + 1);

    const auto result = run();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->Action, "rotated");
    // The second run was given the IDs the first one freed.
    EXPECT_EQ(firstTry.keys.back(), result->KeyID);
    EXPECT_EQ(firstTry.certificates.back(), result->CertificateID);
    const Keystore after = keystore();
    EXPECT_EQ(after.assigned, std::vector<std::string>{result->PathID});
    EXPECT_EQ(after.keys.size(), before.keys.size() + 1);
    EXPECT_EQ(after.certificates.size(), before.certificates.size() + 1);
    EXPECT_EQ(after.paths.size(), before.paths.size() + 1);
    EXPECT_EQ(presentedLeaf(*m_camera), result->Certificate.DER);
}

// A key that never becomes usable ends the run cleanly: the old identity keeps serving and the
// run's key is gone (or, when the camera forgot it, was never kept).
TEST_F(SelfSignedFaultTest, KeyThatNeverBecomesUsable) {
    struct Case {
        const char* name;
        std::function<void(camsim::Scenario&)> change;
        bool reboot;
    };
    const Case cases[] = {
        {"reboot forgets the generating key", [](camsim::Scenario&) {}, true},
        {"reboot leaves the generating key corrupt",
         [](camsim::Scenario& s) { s.quirks.rebootCorruptsGeneratingKeys = true; }, true},
        {"ok before usable", [](camsim::Scenario& s) { s.quirks.keyOkBeforeUsable = true; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scenario = httpsScenario();
        c.change(scenario);
        if (c.reboot) {
            scenario.timing.keyGenerationByAlgorithm["ecc-p256"] = std::chrono::seconds(60);
            auto hold = faultOf(FaultAction::Hold);
            hold.count = 1;
            scenario.faults["GetKeyStatus"] = hold;
        }
        start(scenario);
        const Keystore before = keystore();
        const base::Bytes old = presentedLeaf(*m_camera);
        auto running = std::async(std::launch::async, [&] { return run(); });
        if (c.reboot) {
            awaitHeld("GetKeyStatus");
            m_camera->reboot();
        }
        const auto result = running.get();
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error().text(), Not(HasSubstr("preserved")));
        const Keystore after = keystore();
        if (after != before) {
            // The deletion may meet the camera still coming back: then the key is named.
            ASSERT_EQ(after.keys.size(), before.keys.size() + 1);
            EXPECT_THAT(result.error().text(), HasSubstr(fmt::format("; the key {} ", base::quote(after.keys.back()))));
            EXPECT_TRUE(c.reboot);
        }
        EXPECT_EQ(presentedLeaf(*m_camera), old);
    }
}

// Requests of a rotation with an RSA key and of a failed rotation with its deletions are what the
// schemas allow, apart from the extension whose `critical` is left out when false.
TEST_F(SelfSignedFaultTest, RequestsOfRotationAndUndoMatchTheSchemas) {
    struct Case {
        const char* name;
        std::function<void(camsim::Scenario&)> change;
        KeyAlgorithm algorithm;
    };
    const Case cases[] = {
        {"RSA rotation", [](camsim::Scenario&) {}, KeyAlgorithm("rsa-2048")},
        {"undone rotation",
         [](camsim::Scenario& s) { s.faults["ReplaceServerCertificateAssignment"] = faultOf(FaultAction::Fault); },
         KeyAlgorithm{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scenario = httpsScenario();
        c.change(scenario);
        start(scenario);
        (void)run({.Algorithm = c.algorithm, .ForceRenewal = true});
        const auto ops = m_camera->operations();
        ASSERT_FALSE(changingOperations(*m_camera).empty());
        for (const auto& op : ops) {
            SCOPED_TRACE(op.operation);
            const auto verdict = support::validateOnvifMessage(op.body);
            for (const auto& line : base::split(verdict.errors, "\n")) {
                if (line.empty()) continue;
                EXPECT_THAT(line, HasSubstr("extnValue': This element is not expected. Expected is ( "));
            }
        }
    }
}

}  // namespace
}  // namespace workflow
