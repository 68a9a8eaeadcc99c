// SPDX-License-Identifier: Apache-2.0
// Password and pin sources of orbelin-vestrel-cli against a real Secret Service (run inside
// tests/credentials/with_keyring.sh).
#include <gtest/gtest.h>

#include "base/json.h"
#include "camsim/camera.h"
#include "cli/process.h"
#include "credentials/credentials.h"
#include "workflow/camera_fixture.h"

namespace {

// The CLI binary path comes from the build as OV_CLI_PROGRAM, and every run here launches it as a
// separate process.
const std::string kProgram = OV_CLI_PROGRAM;
constexpr const char* kRight = "right password";
constexpr const char* kWrong = "wrong password";

class CliVault : public ::testing::Test {
  protected:
    // Each test gets a fresh HTTPS camera whose only accepted password is kRight, so a run exits 0
    // only when the password source the CLI chose held kRight.
    void SetUp() override {
        auto scenario = workflowtest::httpsScenario();
        scenario.credentials.password = kRight;
        m_camera = workflowtest::startCamera(std::move(scenario));
    }

    std::unique_ptr<camsim::Camera> m_camera;
};

TEST_F(CliVault, PasswordSourcesInOrderFileEnvironmentVault) {
    // Each row is one combination of sources; want is the expected exit status, 0 when the winning
    // source holds kRight and 1 when it holds kWrong.
    struct Case {
        const char* name;
        const char* file;  // nullptr: no --password-file
        const char* env;   // nullptr: variable unset
        const char* vault;
        int want;
    };
    const Case cases[] = {
        {"file before environment and vault", kRight, kWrong, kWrong, 0},
        {"file wins even when wrong", kWrong, kRight, kRight, 1},
        {"environment before vault", nullptr, kRight, kWrong, 0},
        {"empty environment falls through to the vault", nullptr, "", kRight, 0},
        {"vault alone", nullptr, nullptr, kRight, 0},
    };
    const std::string url = m_camera->deviceUrl();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored under the URL exactly as the operator typed it (trimmed).
        ASSERT_TRUE(credentials::Save(base::Context::background(), url, "admin", c.vault));
        std::vector<std::string> args = {"inspect", "--device-url", "  " + url + " ", "--username", "admin"};
        // The optional keeps the temporary file alive until the end of this iteration, so it
        // exists for the whole run.
        std::optional<clitest::TempFile> file;
        if (c.file) {
            file.emplace(c.file);
            args.insert(args.end(), {"--password-file", file->path()});
        }
        std::map<std::string, std::string> env;
        // The variable is set only when the case gives a value, and isolatedEnvironment drops any
        // inherited ORBELIN_VESTREL_PASSWORD, so nullptr means truly unset while "" means set but
        // empty.
        if (c.env) env["ORBELIN_VESTREL_PASSWORD"] = c.env;
        // Passing true keeps the session bus variables, so the CLI can reach the Secret Service
        // that holds the saved password.
        const auto run = clitest::runProgram(kProgram, args, clitest::isolatedEnvironment(env, true));
        EXPECT_EQ(run.status, c.want) << run.err;
    }
}

TEST_F(CliVault, PinFromTheVaultGuardsHTTPS) {
    const std::string url = m_camera->httpsDeviceUrl();
    const auto ctx = base::Context::background();
    ASSERT_TRUE(credentials::Save(ctx, url, "admin", kRight));
    // The stored pin is the leaf certificate the camera actually presents, so the pinned HTTPS
    // connection succeeds and the JSON output reports https.pinned as true.
    ASSERT_TRUE(credentials::SavePin(ctx, url, "admin", workflowtest::presentedLeaf(*m_camera)));

    const auto run = clitest::runProgram(kProgram, {"inspect", "--device-url", url, "--username", "admin", "--json"},
                                         clitest::isolatedEnvironment({}, true));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(base::Json::parse(run.out)["https"]["pinned"], true);
}

}  // namespace
