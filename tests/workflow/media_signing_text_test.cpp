// SPDX-License-Identifier: Apache-2.0
// The media-signing view texts: status, the paths and encoders offered, and the actions allowed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "workflow/media_signing_text.h"

namespace workflow {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Factory "fp", a user path "up", an unassigned "np" with an alias; encoders that sign, can sign,
// sign although the options deny it, and neither.
MediaSigningInspection inspection() {
    // enc-jpeg leaves Signed and Supported at their defaults, and the choices test shows that this
    // keeps it out of signingEncoders. enc-legacy is signed while its Supported flag is false.
    return {
        .DeviceURL = "http://127.0.0.1/onvif/device_service",
        .Supported = true,
        .UserKeySupported = true,
        .KeyAlgorithms = {"ecc-p256", "rsa-2048"},
        .FactoryPathID = "fp",
        .UserPathID = "up",
        .Paths = {{.ID = "fp", .Alias = "Factory"}, {.ID = "np", .Alias = "ops"}, {.ID = "up"}},
        .Configurations =
            {
                {.Token = "enc-h264", .Encoding = "H264", .Signed = true, .Supported = true},
                {.Token = "enc-h265", .Encoding = "H265", .Signed = false, .Supported = true},
                {.Token = "enc-jpeg", .Encoding = "JPEG"},
                {.Token = "enc-legacy", .Encoding = "H264", .Signed = true, .Supported = false},
            },
    };
}

// Each case gives the exact status text. Lines are joined by "\n" with no trailing newline, and
// the boolean prints as "true" or "false".
TEST(MediaSigningText, Status) {
    struct Case {
        const char* name;
        MediaSigningInspection inspection;
        const char* want;
    };
    // With UserPathID cleared, the user line reads "none (factory signing)" instead of an ID.
    auto factoryOnly = inspection();
    factoryOnly.UserPathID.clear();
    factoryOnly.UserKeySupported = false;
    // Warnings follow the status lines after one empty line, one warning per line, in the given
    // order.
    auto warned = inspection();
    warned.Warnings = {
        "factory Media Signing certificate expired at 2030-01-31T12:00:00Z; verifiers evaluate the "
        "claimed recording time",
        "second"};
    // The "not supported" case sets only DeviceURL, so Supported keeps its default. The whole text
    // is then the single sentence, with no path lines.
    const Case cases[] = {
        {"user identity", inspection(), "Factory path: fp\nUser path: up\nUser assignment supported: true"},
        {"factory signing", factoryOnly,
         "Factory path: fp\nUser path: none (factory signing)\nUser assignment supported: false"},
        {"warnings after an empty line", warned,
         "Factory path: fp\nUser path: up\nUser assignment supported: true\n\nfactory Media Signing certificate "
         "expired at 2030-01-31T12:00:00Z; verifiers evaluate the claimed recording time\nsecond"},
        {"not supported", {.DeviceURL = "http://cam/"}, "Media signing is not supported by this camera."},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE adds the case name to any failure reported inside this iteration.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mediaSigningStatusText(c.inspection), c.want);
    }
}

// The paths keep the order of Paths but drop FactoryPathID "fp". A path's label is "id (alias)"
// when it has an alias, else just the id. Encoders are kept when they are signed or supported, so
// enc-h265 (supported, unsigned) and enc-legacy (signed, unsupported) both appear. Each encoder
// label reads "token (encoding, signed=bool)".
TEST(MediaSigningText, ChoicesLeaveOutFactoryAndEncodersThatCannotSign) {
    EXPECT_THAT(assignableMediaSigningPaths(inspection()),
                ElementsAre(MediaSigningChoice{"np (ops)", "np"}, MediaSigningChoice{"up", "up"}));
    EXPECT_THAT(signingEncoders(inspection()),
                ElementsAre(MediaSigningChoice{"enc-h264 (H264, signed=true)", "enc-h264"},
                            MediaSigningChoice{"enc-h265 (H265, signed=false)", "enc-h265"},
                            MediaSigningChoice{"enc-legacy (H264, signed=true)", "enc-legacy"}));

    // With Supported false, both lists are empty even though paths and encoders are still present.
    auto unsupported = inspection();
    unsupported.Supported = false;
    EXPECT_THAT(assignableMediaSigningPaths(unsupported), IsEmpty());
    EXPECT_THAT(signingEncoders(unsupported), IsEmpty());
}

// Each case changes one thing in a fresh fixture and expects the six action flags. The positional
// cases show which flag each change clears: a lone factory path clears the first, no user path the
// second, no signing encoder the third and fourth, and no key algorithm the fifth.
TEST(MediaSigningText, Actions) {
    struct Case {
        const char* name;
        std::function<void(MediaSigningInspection&)> change;
        MediaSigningActions want;
    };
    // "no Media Signing" expects {}, every flag false. Without user keys, only Enable and Disable
    // stay true.
    const Case cases[] = {
        {"everything", [](auto&) {}, {true, true, true, true, true, true}},
        {"no Media Signing", [](auto& i) { i.Supported = false; }, {}},
        {"no user keys: only the encoder switch",
         [](auto& i) { i.UserKeySupported = false; },
         {.Enable = true, .Disable = true}},
        {"factory signing: nothing to remove",
         [](auto& i) { i.UserPathID.clear(); },
         {true, false, true, true, true, true}},
        {"only the factory path", [](auto& i) { i.Paths = {{.ID = "fp"}}; }, {false, true, true, true, true, true}},
        {"no encoder that can sign",
         [](auto& i) { i.Configurations = {{.Token = "enc-jpeg", .Encoding = "JPEG"}}; },
         {true, true, false, false, true, true}},
        {"no signing key algorithm", [](auto& i) { i.KeyAlgorithms.clear(); }, {true, true, true, true, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh inspection per case keeps one case's change from reaching the next.
        auto i = inspection();
        c.change(i);
        EXPECT_EQ(mediaSigningActions(i), c.want);
    }
}

}  // namespace
}  // namespace workflow
