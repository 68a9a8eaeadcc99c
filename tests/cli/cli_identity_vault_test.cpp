// SPDX-License-Identifier: Apache-2.0
// Where self-signed and adopt store the accepted pin, against a real Secret Service (run inside
// tests/credentials/with_keyring.sh).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "camsim/camera.h"
#include "cli/process.h"
#include "credentials/credentials.h"
#include "trust/certificate.h"
#include "workflow/camera_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The program under test, run as a child process.
const std::string kProgram = OV_CLI_PROGRAM;

// A plain camera gets a new self-signed identity, and its leaf must be pinned under both the plain
// and the HTTPS URL.
TEST(CliIdentityVault, NewIdentityIsPinnedForBothURLsThenTrustedOverHTTPS) {
    auto camera = workflowtest::startCamera(workflowtest::plainScenario());
    // The true argument gives this environment the vault, unlike the no-vault tests.
    const auto env = clitest::isolatedEnvironment({{"ORBELIN_VESTREL_PASSWORD", camera->password()}}, true);
    auto run = clitest::runProgram(
        kProgram,
        {"self-signed", "--device-url", camera->deviceUrl(), "--username", "admin", "--accept-new-certificate"}, env);
    ASSERT_EQ(run.status, 0) << run.err;
    // The pin saves succeeded, so the warning printed without a vault does not appear.
    EXPECT_THAT(run.err, Not(HasSubstr("could not be saved")));

    const base::Bytes leaf = workflowtest::presentedLeaf(*camera);
    const auto ctx = base::Context::background();
    // The same leaf DER is expected under each URL; SCOPED_TRACE names the URL that fails.
    for (const auto& url : {camera->deviceUrl(), camera->httpsDeviceUrl()}) {
        SCOPED_TRACE(url);
        const auto pin = credentials::LoadPin(ctx, url, "admin");
        ASSERT_TRUE(pin) << pin.error().text();
        EXPECT_EQ(*pin, leaf);
    }

    // The stored pin is what the next command over HTTPS trusts.
    run = clitest::runProgram(
        kProgram, {"inspect", "--device-url", camera->httpsDeviceUrl(), "--username", "admin", "--json"}, env);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(base::Json::parse(run.out)["https"]["pinned"], true);
}

// The HTTPS scenario camera already serves a leaf. Adopt with that leaf's fingerprint pins it for
// both URLs and changes nothing on the camera.
TEST(CliIdentityVault, AdoptPinsTheServedCertificateForBothURLs) {
    auto camera = workflowtest::startCamera(workflowtest::httpsScenario());
    const auto env = clitest::isolatedEnvironment({{"ORBELIN_VESTREL_PASSWORD", camera->password()}}, true);
    const base::Bytes leaf = workflowtest::presentedLeaf(*camera);
    const auto run = clitest::runProgram(kProgram,
                                         {"adopt", "--device-url", camera->deviceUrl(), "--username", "admin",
                                          "--accept-fingerprint", trust::Fingerprint(leaf)},
                                         env);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "The current certificate is verified and adopted without changing the camera.\n");
    const auto ctx = base::Context::background();
    for (const auto& url : {camera->deviceUrl(), camera->httpsDeviceUrl()}) {
        const auto pin = credentials::LoadPin(ctx, url, "admin");
        // The URL is printed with the load error, since this loop has no SCOPED_TRACE.
        ASSERT_TRUE(pin) << url << ": " << pin.error().text();
        EXPECT_EQ(*pin, leaf);
    }
}

}  // namespace
