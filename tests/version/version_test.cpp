// SPDX-License-Identifier: Apache-2.0
#include "version/version.h"

#include <array>

#include <gtest/gtest.h>

namespace version {
namespace {

// Each case varies only the commit and build time. An empty value or "unknown" drops that detail
// from the parentheses, and when both are dropped the parentheses go too, so "unknown" for the
// commit leaves only the built part.
TEST(Version, FullLine) {
    struct Case {
        const char* name;
        const char* commit;
        const char* built;
        const char* want;
    };
    const Case cases[] = {
        {"release", "0123456789ab", "2026-12-15T11:34:11Z",
         "Orbelin Vestrel 0.3.1 (commit 0123456789ab, built 2026-12-15T11:34:11Z)"},
        {"no details", "", "", "Orbelin Vestrel 0.3.1"},
        {"unknown commit", "unknown", "2026-12-15T11:34:11Z", "Orbelin Vestrel 0.3.1 (built 2026-12-15T11:34:11Z)"},
        {"unknown time", "0123456789ab", "unknown", "Orbelin Vestrel 0.3.1 (commit 0123456789ab)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fullLine(kProductName, "0.3.1", c.commit, c.built), c.want);
    }
}

TEST(Version, DevelopmentBuildUsesReleaseNumber) {
    // With no configured version the release file's text is used, its trailing newline trimmed and
    // "-dev" appended; a configured version is used unchanged.
    EXPECT_EQ(resolveVersion("", "0.3.1\n"), "0.3.1-dev");
    EXPECT_EQ(resolveVersion("0.3.1", "0.3.1\n"), "0.3.1");
    // rfind at position 0 succeeds only when Full() starts with the product name followed by
    // Version().
    EXPECT_EQ(Full().rfind("Orbelin Vestrel " + Version(), 0), 0u);
}

TEST(Version, SwitchNeedsExactlyOneArgument) {
    using Args = std::vector<const char*>;
    // Exactly one argument, spelled with one or two dashes, counts as the switch; an extra
    // argument, no argument or the short "-v" does not.
    EXPECT_TRUE(isVersionSwitch(Args{"--version"}));
    EXPECT_TRUE(isVersionSwitch(Args{"-version"}));
    EXPECT_FALSE(isVersionSwitch(Args{"--version", "x"}));
    EXPECT_FALSE(isVersionSwitch(Args{}));
    EXPECT_FALSE(isVersionSwitch(Args{"-v"}));
}

}  // namespace
}  // namespace version
