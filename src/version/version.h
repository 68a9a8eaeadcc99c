// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace version {

inline constexpr std::string_view kProductName = "Orbelin Vestrel";

[[nodiscard]] std::string Version();
[[nodiscard]] std::string Commit();
[[nodiscard]] std::string BuildTime();

// "Orbelin Vestrel 0.3.1 (commit 0123456789ab, built 2026-01-02T03:04:05Z)", details left out
// when empty or "unknown".
[[nodiscard]] std::string Full();

// The pieces behind Version() and Full(), for builds other than this one.
[[nodiscard]] std::string resolveVersion(std::string_view buildVersion, std::string_view releaseText);
[[nodiscard]] std::string fullLine(std::string_view product, std::string_view version, std::string_view commit,
                                   std::string_view buildTime);

// True when the arguments after the program name are exactly one "--version" or "-version".
[[nodiscard]] bool isVersionSwitch(std::span<const char* const> argsAfterProgram);

namespace detail {
extern const std::string_view kBuildVersion;
extern const std::string_view kReleaseText;
extern const std::string_view kCommit;
extern const std::string_view kBuildTime;
}  // namespace detail

}  // namespace version
