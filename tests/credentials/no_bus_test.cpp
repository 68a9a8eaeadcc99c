// SPDX-License-Identifier: Apache-2.0
// Without a session bus the vault must answer at once, and distinguishably, so the desktop and the
// command line can treat it as "nothing stored" instead of waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "credentials/credentials.h"

namespace credentials {
namespace {

using namespace std::chrono_literals;

TEST(VaultWithoutSessionBus, FailsAtOnceAsUnavailable) {
    // No bus address, no display to autolaunch one with, and a runtime folder without a bus socket.
    const auto runtime = std::filesystem::temp_directory_path() / ("ov-no-bus-" + std::to_string(::getpid()));
    std::filesystem::create_directories(runtime);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");

    const auto ctx = base::Context::background().withTimeout(60s);
    const std::string url = "https://cam.example/";
    const std::vector<std::pair<const char*, std::function<std::optional<base::Error>()>>> calls = {
        {"Load",
         [&] {
             auto r = Load(ctx, url, "admin");
             return r ? std::nullopt : std::optional(r.error());
         }},
        {"LoadPin",
         [&] {
             auto r = LoadPin(ctx, url, "admin");
             return r ? std::nullopt : std::optional(r.error());
         }},
        {"Save",
         [&] {
             auto r = Save(ctx, url, "admin", "pw");
             return r ? std::nullopt : std::optional(r.error());
         }},
        {"SavePin",
         [&] {
             auto r = SavePin(ctx, url, "admin", base::toBytes("pin"));
             return r ? std::nullopt : std::optional(r.error());
         }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        const auto start = std::chrono::steady_clock::now();
        const auto err = call();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        ASSERT_TRUE(err);
        EXPECT_TRUE(err->is(errVaultUnavailable())) << err->text();
        EXPECT_FALSE(err->is(base::ErrorKind::NotFound));
        EXPECT_TRUE(err->text().starts_with("OS credential vault unavailable: ")) << err->text();
    }
    std::filesystem::remove_all(runtime);
}

}  // namespace
}  // namespace credentials
