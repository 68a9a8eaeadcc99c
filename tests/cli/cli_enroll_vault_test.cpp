// SPDX-License-Identifier: Apache-2.0
// enroll over the HTTPS URL with the old certificate pinned in a real Secret Service (run inside
// tests/credentials/with_keyring.sh): completion trusts the new leaf and replaces the pin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "camsim/camera.h"
#include "cli/process.h"
#include "credentials/credentials.h"
#include "support/test_ca.h"
#include "trust/certificate.h"
#include "workflow/camera_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The program under test, taken from the OV_CLI_PROGRAM build definition; each runProgram call
// below starts it as a separate child process.
const std::string kProgram = OV_CLI_PROGRAM;

// Reads the whole file as raw bytes. If the file cannot be opened, the stream yields nothing and
// the result is an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(CliEnrollVault, RotationOverPinnedHTTPSReplacesThePin) {
    auto camera = workflowtest::startCamera(workflowtest::httpsScenario());
    // The password reaches the program only through this environment. The extra true argument is
    // passed by the vault tests and omitted by the no-vault tests in cli_identity_test.
    const auto env = clitest::isolatedEnvironment({{"ORBELIN_VESTREL_PASSWORD", camera->password()}}, true);
    const auto ctx = base::Context::background();
    // The leaf the camera serves before enrollment is pinned under both the plain and the HTTPS
    // URL, so that prepare and complete can connect over HTTPS through that pin.
    const base::Bytes oldLeaf = workflowtest::presentedLeaf(*camera);
    ASSERT_TRUE(credentials::SavePinForEndpoints(ctx, camera->deviceUrl(), camera->httpsDeviceUrl(), "admin", oldLeaf));

    // mkdtemp rewrites the trailing XXXXXX in place, which is why dir is a mutable string passed
    // by data(). A null result means no folder was made.
    std::string dir = (std::filesystem::temp_directory_path() / "ov-enroll-vault.XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string journal = dir + "/journal.json", csr = dir + "/csr.pem", chain = dir + "/chain.pem";
    // Both prepare and complete get the same HTTPS URL and user, appended after their own words.
    const std::vector<std::string> connection = {"--device-url", camera->httpsDeviceUrl(), "--username", "admin"};
    auto words = std::vector<std::string>{"enroll",    "prepare", "--journal",       journal,
                                          "--csr-out", csr,       "--key-algorithm", "ecc-p256"};
    words.insert(words.end(), connection.begin(), connection.end());
    auto run = clitest::runProgram(kProgram, words, env);
    ASSERT_EQ(run.status, 0) << run.err;

    // A fresh self-signed CA root; the leaf below is issued from it for the CSR that prepare
    // wrote.
    const auto root = support::selfSigned({.subject = "CN=Vault Test Root", .ca = true});
    const auto leaf = support::issueForRequest(
        root, {.subject = "CN=127.0.0.1", .ipAddresses = {"127.0.0.1"}, .extKeyUsage = "serverAuth"},
        base::asBytes(readFile(csr)));
    // The chain file lists the issued leaf first and then the root.
    std::ofstream(chain) << support::pemBundle({leaf, root});
    // The fingerprint flag names the new leaf, so completion accepts a certificate that differs
    // from the pinned one.
    words = {"enroll",
             "complete",
             "--journal",
             journal,
             "--chain",
             chain,
             "--accept-fingerprint",
             trust::Fingerprint(leaf.der)};
    words.insert(words.end(), connection.begin(), connection.end());
    run = clitest::runProgram(kProgram, words, env);
    ASSERT_EQ(run.status, 0) << run.err;
    // With the vault reachable, the pin save must not produce the warning that the no-vault tests
    // expect.
    EXPECT_THAT(run.err, Not(HasSubstr("could not be saved")));
    EXPECT_EQ(workflowtest::presentedLeaf(*camera), leaf.der);
    // The HTTPS pin now holds the new leaf, not oldLeaf.
    const auto pin = credentials::LoadPin(ctx, camera->httpsDeviceUrl(), "admin");
    ASSERT_TRUE(pin) << pin.error().text();
    EXPECT_EQ(*pin, leaf.der);

    // The next command over HTTPS trusts the new certificate through the stored pin.
    run = clitest::runProgram(
        kProgram, {"inspect", "--device-url", camera->httpsDeviceUrl(), "--username", "admin", "--json"}, env);
    ASSERT_EQ(run.status, 0) << run.err;
    // The JSON from inspect reports that HTTPS was trusted through the stored pin.
    EXPECT_EQ(base::Json::parse(run.out)["https"]["pinned"], true);
    std::filesystem::remove_all(dir);
}

}  // namespace
