// SPDX-License-Identifier: Apache-2.0
#include "version/version.h"

#include <vector>

#include "base/text.h"

namespace version {

// Builds the version strings the program reports. A non-empty build version is used as is;
// otherwise the trimmed release text gets a "-dev" suffix. Full() joins the product name, that
// version and whichever commit and build-time details are neither empty nor "unknown".
// isVersionSwitch recognises a lone version flag.
std::string resolveVersion(std::string_view buildVersion, std::string_view releaseText) {
    if (!buildVersion.empty()) return std::string(buildVersion);
    return std::string(base::trimSpace(releaseText)) + "-dev";
}

std::string fullLine(std::string_view product, std::string_view version, std::string_view commit,
                     std::string_view buildTime) {
    std::vector<std::string> details;
    // Example: commit "abc" with build time "unknown" gives "P 1.0 (commit abc)"; when both
    // details are dropped there are no parentheses at all.
    if (!commit.empty() && commit != "unknown") details.push_back("commit " + std::string(commit));
    if (!buildTime.empty() && buildTime != "unknown") details.push_back("built " + std::string(buildTime));
    std::string line = std::string(product) + " " + std::string(version);
    if (!details.empty()) line += " (" + base::join(details, ", ") + ")";
    return line;
}

std::string Version() {
    return resolveVersion(detail::kBuildVersion, detail::kReleaseText);
}
std::string Commit() {
    return std::string(detail::kCommit);
}
std::string BuildTime() {
    return std::string(detail::kBuildTime);
}

std::string Full() {
    return fullLine(kProductName, Version(), Commit(), BuildTime());
}

bool isVersionSwitch(std::span<const char* const> argsAfterProgram) {
    // A null pointer or any extra argument means this is not a bare version request, so "--version
    // x" is rejected.
    if (argsAfterProgram.size() != 1 || argsAfterProgram[0] == nullptr) return false;
    const std::string_view arg = argsAfterProgram[0];
    return arg == "--version" || arg == "-version";
}

}  // namespace version
