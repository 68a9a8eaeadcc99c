// SPDX-License-Identifier: Apache-2.0
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_paths.h"
#include "app/form_values.h"
#include "app/vault.h"

namespace app {
namespace {

// With default 42, blank input gives the default, surrounding blanks are trimmed, one sign is
// allowed and only decimal digits are accepted; every refusal shares one error text.
TEST(FormValues, OptionalInteger) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::int64_t> want;  // nothing: refused
    };
    // The overflow case has 20 digits, more than the 19 of the int64 maximum 9223372036854775807.
    const Case cases[] = {
        {"blank gives the default", "  \t", 42},
        {"trimmed", " 17 ", 17},
        {"plus sign", "+5", 5},
        {"minus sign", "-5", -5},
        {"leading zeros", "007", 7},
        {"fraction", "2.5", std::nullopt},
        {"two signs", "+-5", std::nullopt},
        {"sign alone", "-", std::nullopt},
        {"inner blank", "1 0", std::nullopt},
        {"hex", "0x10", std::nullopt},
        {"overflow", "99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = optionalInteger(c.text, 42);
        if (c.want) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), "must be a whole number");
        }
    }
}

// Pieces are trimmed, and empty or blank ones are dropped, while duplicates and the original order
// are kept.
TEST(FormValues, SplitCSVKeepsNonBlankPiecesInOrder) {
    EXPECT_EQ(splitCSV(" cam1.example , ,cam2,,cam1.example ,"),
              (std::vector<std::string>{"cam1.example", "cam2", "cam1.example"}));
    EXPECT_TRUE(splitCSV("").empty());
    EXPECT_TRUE(splitCSV("  ,  , ").empty());
    EXPECT_EQ(splitCSV("10.0.0.7"), std::vector<std::string>{"10.0.0.7"});
}

// Only the display label constants are accepted; the automatic label counts only when it is
// allowed, and an empty label, a placeholder or a bare algorithm id is refused.
TEST(FormValues, SelectedKeyAlgorithm) {
    struct Case {
        std::string_view label;
        bool allowAutomatic;
        const char* want;  // nullptr: refused
    };
    const Case cases[] = {
        {kKeyAlgorithmAutomatic, true, "auto"},
        {kKeyAlgorithmAutomatic, false, nullptr},
        {kKeyAlgorithmRSA2048, false, "rsa-2048"},
        {kKeyAlgorithmRSA3072, true, "rsa-3072"},
        {kKeyAlgorithmP256, false, "ecc-p256"},
        {kKeyAlgorithmP384, true, "ecc-p384"},
        {"", true, nullptr},
        {"(Select one)", true, nullptr},
        {"rsa-2048", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + (c.allowAutomatic ? " (automatic allowed)" : ""));
        auto got = selectedKeyAlgorithm(c.label, c.allowAutomatic);
        if (c.want) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), "select a camera key algorithm");
        }
    }
}

// Records one savePin call; the defaulted == lets EXPECT_EQ compare whole call vectors in order.
struct PinCall {
    std::string deviceURL;
    std::string username;
    base::Bytes pin;
    bool operator==(const PinCall&) const = default;
};

// Each call is recorded before the failure check, so a failing call still shows up; failAtCall
// counts from 1, and -1 never matches. The lambda holds calls by reference, so the vector must
// outlive the vault's use.
Vault recordingVault(std::vector<PinCall>& calls, int failAtCall = -1) {
    Vault v;
    v.savePin = [&calls, failAtCall](const base::Context&, std::string_view url, std::string_view user,
                                     base::ByteView pin) -> base::Result<void> {
        calls.push_back({std::string(url), std::string(user), base::Bytes(pin.begin(), pin.end())});
        if (static_cast<int>(calls.size()) == failAtCall) return base::fail("vault is locked");
        return {};
    };
    return v;
}

// The pin is saved under the device URL first and then under the HTTPS URL, which is skipped when
// it is empty or equals the device URL.
TEST(SavePinForEndpoints, StoresUnderEachDistinctEndpoint) {
    const base::Bytes pin{0x30, 0x82, 0x01};
    const auto ctx = base::Context::background();
    struct Case {
        const char* name;
        const char* httpsURL;
        std::vector<std::string> wantURLs;
    };
    const Case cases[] = {
        {"same URL stores once", "http://cam/onvif/device_service", {"http://cam/onvif/device_service"}},
        {"no HTTPS URL", "", {"http://cam/onvif/device_service"}},
        {"distinct HTTPS URL",
         "https://cam/onvif/device_service",
         {"http://cam/onvif/device_service", "https://cam/onvif/device_service"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PinCall> calls;
        auto saved = savePinForEndpoints(ctx, recordingVault(calls), "http://cam/onvif/device_service", c.httpsURL,
                                         "admin", pin);
        ASSERT_TRUE(saved) << saved.error().text();
        std::vector<PinCall> want;
        for (const auto& url : c.wantURLs) want.push_back({url, "admin", pin});
        EXPECT_EQ(calls, want);
    }
}

// failAtCall 1 fails the first save; the HTTPS save is never attempted, and the vault's error text
// is passed through.
TEST(SavePinForEndpoints, FirstFailureStopsTheSequence) {
    std::vector<PinCall> calls;
    auto saved = savePinForEndpoints(base::Context::background(), recordingVault(calls, 1), "http://cam", "https://cam",
                                     "admin", base::Bytes{1});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "vault is locked");
    EXPECT_EQ(calls.size(), 1u);
}

// Each test gets a folder named after the process id and the test name, removed both before and
// after, so neither leftovers nor concurrent runs collide.
class AppPaths : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir =
            std::filesystem::temp_directory_path() / ("ov-app-paths-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::filesystem::path m_dir;
};

// Returns the permission bits, or 0 when stat fails, so a missing path can never pass as 0700.
mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Two nested folders are created under the config folder, both private to the owner, and the inner
// one is returned.
TEST_F(AppPaths, DataFolderIsCreatedPrivate) {
    const auto config = m_dir / "config";
    const std::string dir = applicationDataDir(config.string());
    EXPECT_EQ(dir, (config / "Orbelin" / "Vestrel").string());
    EXPECT_EQ(modeOf(config / "Orbelin"), 0700u);
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(defaultJournalPath(dir), dir + "/camera.enrollment.json");

    // An existing folder left open by someone else is tightened.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    // A second call on an existing 0755 folder returns the same path and sets the mode back to
    // 0700.
    EXPECT_EQ(applicationDataDir(config.string()), dir);
    EXPECT_EQ(modeOf(dir), 0700u);
}

// An empty config folder, or a file in its place, gives an empty data folder; an empty folder then
// yields bare file names, while a home folder is joined in front.
TEST_F(AppPaths, FallBackToTheWorkingFolder) {
    EXPECT_EQ(applicationDataDir(""), "");
    // A file where the folder should be: nothing can be made there.
    std::ofstream(m_dir / "blocked") << "x";
    EXPECT_EQ(applicationDataDir((m_dir / "blocked").string()), "");
    EXPECT_EQ(defaultJournalPath(""), "camera.enrollment.json");
    EXPECT_EQ(defaultPublicOutputPath("camera.csr.pem", ""), "camera.csr.pem");
    EXPECT_EQ(defaultPublicOutputPath("camera.csr.pem", "/home/op"), "/home/op/camera.csr.pem");
}

TEST_F(AppPaths, ConfigFolderFromTheEnvironment) {
    const char* savedXdg = std::getenv("XDG_CONFIG_HOME");
    const char* savedHome = std::getenv("HOME");
    // The values are copied because setenv and unsetenv may invalidate the pointers that getenv
    // returned.
    const std::string xdg = savedXdg ? savedXdg : "", home = savedHome ? savedHome : "";
    ::setenv("HOME", "/home/op", 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // With XDG_CONFIG_HOME unset, the config folder is HOME plus "/.config".
    EXPECT_EQ(userConfigDir(), "/home/op/.config");
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
    // A relative XDG_CONFIG_HOME gives an empty result rather than falling back to HOME.
    EXPECT_EQ(userConfigDir(), "");
    ::setenv("XDG_CONFIG_HOME", m_dir.c_str(), 1);
    EXPECT_EQ(userConfigDir(), m_dir.string());
    EXPECT_EQ(defaultJournalPath(), (m_dir / "Orbelin" / "Vestrel" / "camera.enrollment.json").string());
    // EXPECT failures do not return early, so the environment is always restored here for the
    // tests that follow.
    if (savedXdg)
        ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    if (savedHome)
        ::setenv("HOME", home.c_str(), 1);
    else
        ::unsetenv("HOME");
}

}  // namespace
}  // namespace app
