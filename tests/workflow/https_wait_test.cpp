// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "support/test_ca.h"
#include "trust/certificate.h"
#include "workflow/camera_fixture.h"
#include "workflow/https_wait.h"
#include "workflow/manager.h"

namespace workflow {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(HTTPSPort, PicksTheRequestedOrTheAdvertisedPort) {
    using P = onvif::NetworkProtocol;
    struct Case {
        const char* name;
        std::vector<P> protocols;
        int requested;
        int want;  // when wantError is empty
        const char* wantError;
    };
    const std::vector<P> on443 = {P{"HTTP", true, {80}}, P{"HTTPS", true, {443, 8443}}};
    const Case cases[] = {
        {"requested wins", on443, 8443, 8443, ""},
        {"first advertised", on443, 0, 443, ""},
        {"name in any case", {P{"https", false, {9443}}}, 0, 9443, ""},
        {"no ports means 443", {P{"HTTPS", true, {}}}, 0, 443, ""},
        {"not advertised", {P{"HTTP", true, {80}}}, 0, 0, "camera does not advertise HTTPS"},
        {"requested too large", on443, 65536, 0, "HTTPS port must be between 1 and 65535"},
        {"requested negative", on443, -1, 0, "HTTPS port must be between 1 and 65535"},
        {"advertised out of range", {P{"HTTPS", true, {70000}}}, 0, 0, "HTTPS port must be between 1 and 65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = httpsPort(c.protocols, c.requested);
        if (*c.wantError) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), c.wantError);
        } else {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, c.want);
        }
    }
}

// Delegates to a manual clock and, at its second sleep, sets the wall clock by `jump` as an operator
// or NTP would in the middle of a wait. The camera shares the manual clock, so tokens stay fresh.
class JumpingClock final : public base::Clock {
  public:
    JumpingClock(const base::ManualClock& inner, base::Duration jump) : m_inner(inner), m_jump(jump) {}
    base::Time now() const override { return m_inner.now(); }
    std::chrono::steady_clock::time_point steady() const override { return m_inner.steady(); }
    base::Result<void> sleep(const base::Context& ctx, base::Duration d) const override {
        auto slept = m_inner.sleep(ctx, d);
        if (slept && ++m_sleeps == 2) m_inner.set(m_inner.now() + m_jump);
        return slept;
    }

  private:
    const base::ManualClock& m_inner;
    base::Duration m_jump;
    mutable int m_sleeps = 0;
};

struct WallJump {
    const char* name;
    base::Duration jump;
};
// Forwards past any budget, and backwards by more than the settle time and the budget.
const WallJump kWallJumps[] = {{"wall clock set forwards", std::chrono::hours(1)},
                               {"wall clock set backwards", -std::chrono::seconds(40)}};

// The camera and the waits share one manual clock, so the 3-second settle rule and the 15-second
// budget run without real waiting.
class HTTPSStateWait : public ::testing::Test {
  protected:
    void start(camsim::Scenario scenario) {
        m_camera = workflowtest::startCamera(std::move(scenario), m_clock.get());
        auto options = workflowtest::optionsFor(*m_camera, m_camera->deviceUrl());
        options.Clock = m_clock.get();
        auto conn = New(options).connect(base::Context::background());
        ASSERT_TRUE(conn) << conn.error().text();
        m_conn.emplace(std::move(*conn));
    }
    base::Result<void> wait(bool enabled, const base::Context& ctx = base::Context::background()) {
        return waitWith(*m_clock, enabled, ctx);
    }
    base::Result<void> waitWith(const base::Clock& clock, bool enabled,
                                const base::Context& ctx = base::Context::background()) {
        m_began = m_clock->steady();
        return waitForHTTPSStateStable(ctx, *m_conn, enabled, kHTTPSStateBudget, clock);
    }
    base::Duration waited() const { return m_clock->steady() - m_began; }

    std::unique_ptr<base::ManualClock> m_clock = workflowtest::manualClockNow();
    std::unique_ptr<camsim::Camera> m_camera;
    std::optional<connection> m_conn;
    std::chrono::steady_clock::time_point m_began;
};

TEST_F(HTTPSStateWait, SucceedsOnlyWithAReadingAtLeastThreeSecondsIn) {
    start(workflowtest::httpsScenario());
    const auto got = wait(true);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_GE(waited(), 3s);
    EXPECT_LT(waited(), 3s + 250ms);

    // Early failed readings do not restart the settle time.
    m_camera->setFault("GetNetworkProtocols", camsim::OperationFault{.count = 4});
    const auto afterFaults = wait(true);
    ASSERT_TRUE(afterFaults) << afterFaults.error().text();
    EXPECT_LT(waited(), 3s + 250ms);
}

TEST_F(HTTPSStateWait, DisabledAgreesWithACameraReportingHTTPSOff) {
    start(workflowtest::plainScenario());
    const auto got = wait(false);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_GE(waited(), 3s);
}

TEST_F(HTTPSStateWait, GivesUpAfterTheBudgetWithTheLastReason) {
    start(workflowtest::httpsScenario());
    auto got = wait(false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "camera did not stably report HTTPS enabled=false: camera still reports HTTPS enabled=true");
    EXPECT_GE(waited(), kHTTPSStateBudget);

    m_camera->setFault("GetNetworkProtocols", camsim::OperationFault{});
    got = wait(true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "camera did not stably report HTTPS enabled=true: Simulated failure");
}

TEST_F(HTTPSStateWait, AWallClockJumpChangesNeitherTheSettleTimeNorTheBudget) {
    start(workflowtest::httpsScenario());
    for (const auto& j : kWallJumps) {
        SCOPED_TRACE(j.name);
        const auto settles = waitWith(JumpingClock(*m_clock, j.jump), true);
        ASSERT_TRUE(settles) << settles.error().text();
        EXPECT_GE(waited(), 3s);
        EXPECT_LT(waited(), 3s + 250ms);

        const auto givesUp = waitWith(JumpingClock(*m_clock, j.jump), false);
        ASSERT_FALSE(givesUp);
        EXPECT_GE(waited(), kHTTPSStateBudget);
        EXPECT_LT(waited(), kHTTPSStateBudget + 250ms);
    }
}

TEST_F(HTTPSStateWait, EndsWithTheCallersContext) {
    start(workflowtest::httpsScenario());
    auto [ctx, cancel] = base::Context::background().withCancel();
    cancel();
    const auto got = wait(true, ctx);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(base::errCanceled())) << got.error().text();
}

TEST(WaitForCertificate, TimesOutNamingThePresentedAndTheWantedFingerprint) {
    const auto clock = workflowtest::manualClockNow();
    auto camera = workflowtest::startCamera(workflowtest::httpsScenario(), clock.get());
    const base::Bytes wanted = support::selfSigned({.subject = "CN=new identity"}).der;
    const base::Time began = clock->now();
    const auto got =
        waitForCertificate(base::Context::background(), camera->host(), camera->httpsPort(), wanted, 30s, *clock);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "HTTPS did not present the assigned certificate before timeout: HTTPS presented certificate " +
                  trust::Fingerprint(workflowtest::presentedLeaf(*camera)) + " instead of " +
                  trust::Fingerprint(wanted));
    EXPECT_GE(clock->now() - began, 30s);
    EXPECT_LT(clock->now() - began, 31s);
}

TEST(WaitForCertificate, AWallClockJumpDoesNotChangeTheBudget) {
    const auto clock = workflowtest::manualClockNow();
    auto camera = workflowtest::startCamera(workflowtest::httpsScenario(), clock.get());
    const base::Bytes wanted = support::selfSigned({.subject = "CN=new identity"}).der;
    for (const auto& j : kWallJumps) {
        SCOPED_TRACE(j.name);
        const auto began = clock->steady();
        const auto got = waitForCertificate(base::Context::background(), camera->host(), camera->httpsPort(), wanted,
                                            30s, JumpingClock(*clock, j.jump));
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error().text(), StartsWith("HTTPS did not present the assigned certificate before timeout: "));
        EXPECT_GE(clock->steady() - began, 30s);
        EXPECT_LT(clock->steady() - began, 30s + 500ms);
    }
}

TEST(WaitForCertificate, SucceedsOnceTheCameraActivatesTheAssignment) {
    const auto clock = workflowtest::manualClockNow();
    auto scenario = workflowtest::httpsScenario();
    scenario.timing.activationDelay = 4s;
    scenario.inventory.keys.push_back({.id = "k2"});
    scenario.inventory.certificates.push_back(
        {.id = "c2", .alias = "next", .keyId = "k2", .commonName = "127.0.0.1", .ipAddresses = {"127.0.0.1"}});
    scenario.inventory.paths.push_back({.id = "p2", .alias = "next", .certificateIds = {"c2"}});
    auto camera = workflowtest::startCamera(scenario, clock.get());
    auto options = workflowtest::optionsFor(*camera, camera->deviceUrl());
    options.Clock = clock.get();
    const auto conn = New(options).connect(base::Context::background());
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(conn->security.ReplaceAssignment(base::Context::background(), "p1", "p2"));

    const base::Bytes wanted = workflowtest::storedCertificate(*camera, "c2");
    ASSERT_NE(workflowtest::presentedLeaf(*camera), wanted);
    const base::Time began = clock->now();
    const auto got =
        waitForCertificate(base::Context::background(), camera->host(), camera->httpsPort(), wanted, 30s, *clock);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_GE(clock->now() - began, 4s - 500ms);
    EXPECT_LT(clock->now() - began, 5s);
}

TEST(WaitForCertificate, ReportsTheDialFailureWhenNothingListens) {
    const auto clock = workflowtest::manualClockNow();
    auto camera = workflowtest::startCamera(workflowtest::plainScenario(), clock.get());
    // The HTTP port speaks no TLS; the handshake fails on every attempt.
    const auto got = waitForCertificate(base::Context::background(), camera->host(), camera->httpPort(),
                                        base::Bytes{1, 2, 3}, 2s, *clock);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().text(),
                StartsWith("HTTPS did not present the assigned certificate before timeout: open TLS connection: "));
}

TEST(VerifyPinnedONVIF, ProvesAuthenticatedONVIFWithExactlyThePin) {
    auto camera = workflowtest::startCamera(workflowtest::httpsScenario());
    const base::Bytes pin = workflowtest::presentedLeaf(*camera);
    const auto ctx = base::Context::background();

    const auto got = verifyPinnedONVIF(ctx, camera->deviceUrl(), camera->username(), camera->password(),
                                       camera->httpsPort(), 12s, pin);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->HTTPSURL, camera->httpsDeviceUrl());
    EXPECT_EQ(got->Information.Model, "SIM-1000");

    const base::Bytes other = support::selfSigned({.subject = "CN=other"}).der;
    const auto mismatch = verifyPinnedONVIF(ctx, camera->deviceUrl(), camera->username(), camera->password(),
                                            camera->httpsPort(), 12s, other);
    ASSERT_FALSE(mismatch);
    EXPECT_THAT(mismatch.error().text(), StartsWith("verify GetDeviceInformation over pinned HTTPS: "));
    EXPECT_THAT(mismatch.error().text(),
                HasSubstr("TLS certificate pin mismatch: presented " + trust::Fingerprint(pin)));

    camera->setFault("GetServices", camsim::OperationFault{});
    const auto noServices = verifyPinnedONVIF(ctx, camera->deviceUrl(), camera->username(), camera->password(),
                                              camera->httpsPort(), 12s, pin);
    ASSERT_FALSE(noServices);
    EXPECT_EQ(noServices.error().text(), "verify GetServices over pinned HTTPS: Simulated failure");

    const auto badPort =
        verifyPinnedONVIF(ctx, camera->deviceUrl(), camera->username(), camera->password(), 0, 12s, pin);
    ASSERT_FALSE(badPort);
    EXPECT_EQ(badPort.error().text(), "invalid endpoint rewrite");
}

}  // namespace
}  // namespace workflow
