// SPDX-License-Identifier: Apache-2.0
// Where the desktop proposes to keep its files. Free of Qt.
#pragma once

#include <string>
#include <string_view>

namespace app {

inline constexpr std::string_view kJournalFileName = "camera.enrollment.json";

// The user's configuration folder: $XDG_CONFIG_HOME when set, else $HOME/.config; empty when
// neither gives an absolute path.
[[nodiscard]] std::string userConfigDir();
// The user's home folder ($HOME), empty when unknown.
[[nodiscard]] std::string userHomeDir();

// <configDir>/Orbelin/Vestrel, created private (0700) with its parents. Empty when `configDir` is
// empty or the folder cannot be made.
[[nodiscard]] std::string applicationDataDir(std::string_view configDir);
[[nodiscard]] std::string applicationDataDir();

// The data folder's camera.enrollment.json, or just the file name (working folder) without one.
[[nodiscard]] std::string defaultJournalPath(std::string_view dataDir);
[[nodiscard]] std::string defaultJournalPath();

// The file name in the home folder, or just the file name without one.
[[nodiscard]] std::string defaultPublicOutputPath(std::string_view fileName, std::string_view homeDir);
[[nodiscard]] std::string defaultPublicOutputPath(std::string_view fileName);

}  // namespace app
