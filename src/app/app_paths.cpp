// SPDX-License-Identifier: Apache-2.0
#include "app/app_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace app {

namespace {

// An unset variable and an empty one both give an empty string, so callers cannot tell them apart.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// mkdir -p with mode 0700 for every folder it creates.
bool makePrivateDirs(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    // Builds the path one component at a time: for /home/u/.config/Orbelin/Vestrel it tries /home,
    // /home/u and so on, skipping the bare root; an existing entry (EEXIST) is passed over.
    for (const auto& part : dir) {
        partial /= part;
        if (partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return false;
    }
    std::error_code ec;
    // EEXIST is also reported for an existing plain file, so the final check confirms the target
    // really is a folder.
    return std::filesystem::is_directory(dir, ec);
}

}  // namespace

std::string userConfigDir() {
    std::string dir = environment("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME gives an empty result; it does not fall back to HOME.
    if (!dir.empty()) return std::filesystem::path(dir).is_absolute() ? dir : std::string();
    const std::string home = environment("HOME");
    if (home.empty()) return {};
    return (std::filesystem::path(home) / ".config").string();
}

std::string userHomeDir() {
    return environment("HOME");
}

std::string applicationDataDir(std::string_view configDir) {
    if (configDir.empty()) return {};
    const std::filesystem::path dir = std::filesystem::path(configDir) / "Orbelin" / "Vestrel";
    if (!makePrivateDirs(dir)) return {};
    // An existing folder keeps whatever mode it had unless we tighten it; failing to is harmless.
    (void)::chmod(dir.c_str(), 0700);
    return dir.string();
}

std::string applicationDataDir() {
    return applicationDataDir(userConfigDir());
}

std::string defaultJournalPath(std::string_view dataDir) {
    // Without a data folder the bare file name resolves against the working folder.
    if (dataDir.empty()) return std::string(kJournalFileName);
    return (std::filesystem::path(dataDir) / kJournalFileName).string();
}

std::string defaultJournalPath() {
    return defaultJournalPath(applicationDataDir());
}

std::string defaultPublicOutputPath(std::string_view fileName, std::string_view homeDir) {
    if (homeDir.empty()) return std::string(fileName);
    return (std::filesystem::path(homeDir) / fileName).string();
}

std::string defaultPublicOutputPath(std::string_view fileName) {
    return defaultPublicOutputPath(fileName, userHomeDir());
}

}  // namespace app
