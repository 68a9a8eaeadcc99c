// SPDX-License-Identifier: Apache-2.0
// Password and pin sources of orbelin-vestrel-cli against a real Secret Service (run inside
// tests/credentials/with_keyring.sh).
#include <gtest/gtest.h>

#include "base/json.h"
#include "camsim/camera.h"
#include "cli/process.h"
#include "credentials/credentials.h"
#include "trust/fetch_peer.h"

namespace {

const std::string kProgram = OV_CLI_PROGRAM;
constexpr const char* kRight = "right password";
constexpr const char* kWrong = "wrong password";

class CliVault : public ::testing::Test {
  protected:
    void SetUp() override {
        camsim::Scenario s;
        s.credentials.password = kRight;
        s.protocols.https = {true, 0};
        s.inventory.keys.push_back({.id = "k1"});
        s.inventory.certificates.push_back({.id = "c1", .alias = "cam", .keyId = "k1", .commonName = "127.0.0.1"});
        s.inventory.paths.push_back({.id = "p1", .alias = "cam", .certificateIds = {"c1"}});
        s.inventory.tlsServerAssignments = {"p1"};
        auto camera = camsim::Camera::start(std::move(s));
        ASSERT_TRUE(camera) << camera.error().text();
        m_camera = std::move(*camera);
    }

    std::unique_ptr<camsim::Camera> m_camera;
};

TEST_F(CliVault, PasswordSourcesInOrderFileEnvironmentVault) {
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
        std::optional<clitest::TempFile> file;
        if (c.file) {
            file.emplace(c.file);
            args.insert(args.end(), {"--password-file", file->path()});
        }
        std::map<std::string, std::string> env;
        if (c.env) env["ORBELIN_VESTREL_PASSWORD"] = c.env;
        const auto run = clitest::runProgram(kProgram, args, clitest::isolatedEnvironment(env, true));
        EXPECT_EQ(run.status, c.want) << run.err;
    }
}

TEST_F(CliVault, PinFromTheVaultGuardsHTTPS) {
    const auto chain = trust::FetchPeer(base::Context::background(), m_camera->host(), m_camera->httpsPort());
    ASSERT_TRUE(chain) << chain.error().text();
    const std::string url = m_camera->httpsDeviceUrl();
    const auto ctx = base::Context::background();
    ASSERT_TRUE(credentials::Save(ctx, url, "admin", kRight));
    ASSERT_TRUE(credentials::SavePin(ctx, url, "admin", chain->front()));

    const auto run = clitest::runProgram(kProgram, {"inspect", "--device-url", url, "--username", "admin", "--json"},
                                         clitest::isolatedEnvironment({}, true));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(base::Json::parse(run.out)["https"]["pinned"], true);
}

}  // namespace
