// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "support/test_ca.h"
#include "trust/certificate.h"
#include "workflow/camera_fixture.h"
#include "workflow/manager.h"

namespace workflow {
namespace {

using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using workflowtest::operationNames;

// The exact progress line for a failed clock read; the clock-failure test compares it verbatim.
constexpr const char* kClockLine = "Camera clock could not be synchronized; continuing with the workstation clock.";

// A negative Timeout becomes the 12-second default, an unset KeyTimeout becomes 180 seconds, and a
// no-op Progress callback is installed.
TEST(Manager, NewAppliesDefaults) {
    const Manager m = New(Options{.DeviceURL = "cam", .Timeout = -std::chrono::seconds(1)});
    EXPECT_EQ(m.options().Timeout, std::chrono::seconds(12));
    EXPECT_EQ(m.options().KeyTimeout, std::chrono::seconds(180));
    ASSERT_TRUE(m.options().Progress);
    m.progress("ignored");  // must not crash without a caller-supplied callback

    // Positive durations given by the caller are kept unchanged.
    const Manager kept = New(Options{.Timeout = std::chrono::seconds(3), .KeyTimeout = std::chrono::seconds(9)});
    EXPECT_EQ(kept.options().Timeout, std::chrono::seconds(3));
    EXPECT_EQ(kept.options().KeyTimeout, std::chrono::seconds(9));
}

TEST(Connect, HostWithoutSchemeUsesPlainHTTPAndSynchronisesTheClock) {
    auto camera = workflowtest::startCamera(workflowtest::plainScenario());
    auto options = workflowtest::optionsFor(*camera, "127.0.0.1:" + std::to_string(camera->httpPort()));
    const auto conn = New(options).connect(base::Context::background());
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_EQ(conn->deviceURL, camera->deviceUrl());
    EXPECT_EQ(conn->security.endpoint(), conn->securityURL);
    EXPECT_THAT(conn->securityURL, EndsWith("/onvif/security_service"));
    EXPECT_EQ(operationNames(*camera), (std::vector<std::string>{"GetSystemDateAndTime", "GetServices"}));
}

// A failed clock read is reported once through Progress, and the client keeps a zero time offset.
TEST(Connect, ClockReadFailureOverHTTPIsReportedAndTheConnectionContinues) {
    auto scenario = workflowtest::plainScenario();
    scenario.faults["GetSystemDateAndTime"] = camsim::OperationFault{};
    auto camera = workflowtest::startCamera(scenario);
    workflowtest::ProgressLog log;
    auto options = workflowtest::optionsFor(*camera, camera->deviceUrl());
    options.Progress = log.callback();
    const auto conn = New(options).connect(base::Context::background());
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_EQ(log.lines(), std::vector<std::string>{kClockLine});
    EXPECT_EQ(conn->client->timeOffset(), base::Duration::zero());
}

// Under HTTPS with a matching pin the camera clock is never read, and the security URL stays on
// HTTPS.
TEST(Connect, HTTPSWithThePinNeverReadsTheCameraClock) {
    auto camera = workflowtest::startCamera(workflowtest::httpsScenario());
    auto options = workflowtest::optionsFor(*camera, camera->httpsDeviceUrl());
    options.PinDER = workflowtest::presentedLeaf(*camera);
    const auto conn = New(options).connect(base::Context::background());
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_THAT(operationNames(*camera), Not(Contains("GetSystemDateAndTime")));
    EXPECT_THAT(conn->securityURL, ::testing::StartsWith("https://"));
}

// A wrong pin fails the connection with the fingerprint of the certificate the camera presented.
TEST(Connect, HTTPSWithAnotherPinFailsWithThePresentedFingerprint) {
    auto camera = workflowtest::startCamera(workflowtest::httpsScenario());
    auto options = workflowtest::optionsFor(*camera, camera->httpsDeviceUrl());
    options.PinDER = support::selfSigned({.subject = "CN=someone else"}).der;
    const auto conn = New(options).connect(base::Context::background());
    ASSERT_FALSE(conn);
    EXPECT_THAT(conn.error().text(), EndsWith("TLS certificate pin mismatch: presented " +
                                              trust::Fingerprint(workflowtest::presentedLeaf(*camera))));
}

// The pin set for the camera also guards an Advanced Security address advertised over HTTPS when
// the device URL itself is plain HTTP.
TEST(Connect, PinAppliesToAnHTTPSSecurityAddressOfAnHTTPDevice) {
    auto scenario = workflowtest::httpsScenario();
    scenario.services.advancedSecurity.xaddr = "https://{host}:{https_port}/onvif/security_service";
    auto camera = workflowtest::startCamera(scenario);
    auto options = workflowtest::optionsFor(*camera, camera->deviceUrl());

    options.PinDER = support::selfSigned({.subject = "CN=someone else"}).der;
    // Connecting succeeds despite the wrong pin, because the device URL is plain HTTP; the pin is
    // enforced once the HTTPS security address is used.
    auto conn = New(options).connect(base::Context::background());
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_THAT(conn->securityURL, ::testing::StartsWith("https://"));
    const auto refused = conn->security.GetKeys(base::Context::background());
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().text(), HasSubstr("TLS certificate pin mismatch: presented"));

    options.PinDER = workflowtest::presentedLeaf(*camera);
    conn = New(options).connect(base::Context::background());
    ASSERT_TRUE(conn) << conn.error().text();
    const auto keys = conn->security.GetKeys(base::Context::background());
    ASSERT_TRUE(keys) << keys.error().text();
}

// A camera reached over HTTPS that advertises its keystore service over plain HTTP.
camsim::Scenario plainSecurityAddress(std::string path = "/onvif/security_service") {
    // An HTTPS-capable camera whose Advanced Security address is advertised on the plain HTTP
    // port.
    auto scenario = workflowtest::httpsScenario();
    scenario.services.advancedSecurity.xaddr = "http://{host}:{http_port}" + path;
    return scenario;
}

std::string securityAddress(std::string_view scheme, int port, std::string_view path = "/onvif/security_service") {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, port, path);
}

// Reached over HTTPS, the plain-HTTP advertisement is moved to the HTTPS port with the same path
// and a warning naming both addresses; no request then goes over plain HTTP.
TEST(Connect, AnHTTPSDeviceKeepsAdvancedSecurityOnHTTPS) {
    auto camera = workflowtest::startCamera(plainSecurityAddress());
    auto options = workflowtest::optionsFor(*camera, camera->httpsDeviceUrl());
    options.PinDER = workflowtest::presentedLeaf(*camera);
    const auto inspection = New(options).Inspect(base::Context::background());
    ASSERT_TRUE(inspection) << inspection.error().text();

    const std::string moved = securityAddress("https", camera->httpsPort());
    EXPECT_EQ(inspection->SecurityURL, moved);
    EXPECT_THAT(inspection->Warnings,
                Contains(fmt::format("the camera advertises Advanced Security over plain HTTP at \"{}\"; its "
                                     "requests go over HTTPS to \"{}\" instead",
                                     securityAddress("http", camera->httpPort()), moved)));
    int overHTTPS = 0;
    for (const auto& op : camera->operations()) {
        SCOPED_TRACE(op.operation);
        EXPECT_TRUE(op.https);
        overHTTPS += op.service == "advanced_security";
    }
    EXPECT_GE(overHTTPS, 6);  // capabilities, keys, certificates, paths and their reads, assignments

    // Over a plain-HTTP device URL the advertised address is used as it stands.
    const auto plain = New(workflowtest::optionsFor(*camera, camera->deviceUrl())).Inspect(base::Context::background());
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(plain->SecurityURL, securityAddress("http", camera->httpPort()));
    EXPECT_THAT(plain->Warnings, Not(Contains(HasSubstr("plain HTTP"))));
}

// If the moved HTTPS address does not answer (path not served or connection dropped), Inspect
// refuses and names both addresses. A SOAP fault counts as an answer, so the plain fault text is
// returned instead.
TEST(Connect, AMovedAdvancedSecurityAddressThatHTTPSDoesNotServeNamesTheDowngrade) {
    struct Case {
        const char* name;
        std::string path;
        std::optional<camsim::OperationFault> fault;  // on GetServiceCapabilities
        bool wantDowngrade;
    };
    const Case cases[] = {
        {"path not served", "/cgi-bin/security", std::nullopt, true},
        {"connection dropped", "/onvif/security_service", camsim::OperationFault{.action = camsim::FaultAction::Drop},
         true},
        // A fault is an answer from the service: nothing to say about HTTPS.
        {"SOAP fault", "/onvif/security_service", camsim::OperationFault{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scenario = plainSecurityAddress(c.path);
        if (c.fault) scenario.faults["GetServiceCapabilities"] = *c.fault;
        auto camera = workflowtest::startCamera(scenario);
        auto options = workflowtest::optionsFor(*camera, camera->httpsDeviceUrl());
        options.PinDER = workflowtest::presentedLeaf(*camera);
        const auto got = New(options).Inspect(base::Context::background());
        ASSERT_FALSE(got);
        if (c.wantDowngrade) {
            EXPECT_THAT(got.error().text(),
                        StartsWith(fmt::format("read Advanced Security capabilities: refusing to downgrade Advanced "
                                               "Security to plain HTTP at \"{}\": the camera does not answer over "
                                               "HTTPS at \"{}\": ",
                                               securityAddress("http", camera->httpPort(), c.path),
                                               securityAddress("https", camera->httpsPort(), c.path))));
        } else {
            EXPECT_EQ(got.error().text(), "read Advanced Security capabilities: Simulated failure");
        }
        // Even a failing attempt never falls back to plain HTTP.
        for (const auto& op : camera->operations()) EXPECT_TRUE(op.https) << op.operation;
    }
}

// A missing or blank Advanced Security address, one on another host, or one with user credentials
// each stops the connection with the message shown.
TEST(Connect, RefusesAMissingOrForeignAdvancedSecurityService) {
    struct Case {
        const char* name;
        camsim::ServiceEntry advancedSecurity;
        std::string want;
    };
    const Case cases[] = {
        {"not advertised", {.advertised = false}, "camera does not advertise the ONVIF Advanced Security service"},
        {"blank address", {.xaddr = "  "}, "camera does not advertise the ONVIF Advanced Security service"},
        {"another host",
         {.xaddr = "http://192.0.2.7/onvif/security_service"},
         "advertised ONVIF service points to a different host \"192.0.2.7\""},
        {"credentials",
         {.xaddr = "http://user:pw@{host}:{http_port}/onvif/security_service"},
         "advertised ONVIF service URL contains unsafe components"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scenario = workflowtest::plainScenario();
        scenario.services.advancedSecurity = c.advancedSecurity;
        auto camera = workflowtest::startCamera(scenario);
        const auto conn =
            New(workflowtest::optionsFor(*camera, camera->deviceUrl())).connect(base::Context::background());
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().text(), c.want);
    }
}

// A GetServices fault is wrapped as a services read error; a device URL with any scheme other than
// HTTP or HTTPS is refused.
TEST(Connect, ReportsDeviceURLAndServiceReadFailures) {
    auto scenario = workflowtest::plainScenario();
    scenario.faults["GetServices"] = camsim::OperationFault{};
    auto camera = workflowtest::startCamera(scenario);

    auto conn = New(workflowtest::optionsFor(*camera, camera->deviceUrl())).connect(base::Context::background());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), "read ONVIF services: Simulated failure");

    conn = New(workflowtest::optionsFor(*camera, "ftp://127.0.0.1/")).connect(base::Context::background());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), "device URL must use HTTP or HTTPS");
}

}  // namespace
}  // namespace workflow
