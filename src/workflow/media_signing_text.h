// SPDX-License-Identifier: Apache-2.0
// What the media-signing view shows of one inspection, shared by the desktop tab and the command
// line so both say the same thing and offer the same choices.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "onvif/media.h"
#include "onvif/security.h"
#include "workflow/media_signing.h"

namespace workflow {

// The status before any inspection.
inline constexpr std::string_view kMediaSigningInitialStatus =
    "Inspect media signing to read the factory identity, user assignment and encoder support.";
inline constexpr std::string_view kMediaSigningNotSupported = "Media signing is not supported by this camera.";
// Reported once a change or an inspection has been read back and shown.
inline constexpr std::string_view kMediaSigningReadBackMessage =
    "Media signing configuration read back from the camera.";

// "Factory path: F", "User path: U" (or "none (factory signing)") and "User assignment supported:
// true|false" on three lines, then an empty line and one warning a line when there are any; the
// not-supported text alone when the camera has no Media Signing. Camera text is left as it came:
// each front end makes it safe for its own display.
[[nodiscard]] std::string mediaSigningStatusText(const MediaSigningInspection& inspection);

// One entry of a select: what the operator sees and what the action is given.
struct MediaSigningChoice {
    std::string Label;
    std::string Value;  // a certification path ID or an encoder configuration token

    friend bool operator==(const MediaSigningChoice&, const MediaSigningChoice&) = default;
};

// The path ID, or "ID (alias)" when the alias is not empty.
[[nodiscard]] std::string mediaSigningPathLabel(const onvif::Path& path);

// Every inspected path except the factory one, in the inspection's order (by ID). Empty when the
// camera has no Media Signing.
[[nodiscard]] std::vector<MediaSigningChoice> assignableMediaSigningPaths(const MediaSigningInspection& inspection);

// "token (encoding, signed=true|false)".
[[nodiscard]] std::string signingEncoderLabel(const onvif::SigningConfiguration& configuration);

// The encoder configurations that can sign or already sign, in the inspection's order (by token).
// Empty when the camera has no Media Signing.
[[nodiscard]] std::vector<MediaSigningChoice> signingEncoders(const MediaSigningInspection& inspection);

// Which actions the inspection allows; the one place that decides the view's button states.
struct MediaSigningActions {
    bool Assign = false;    // user identity allowed and a path to offer
    bool Remove = false;    // user identity allowed and a user path assigned
    bool Enable = false;    // Media Signing and an encoder listed
    bool Disable = false;   // the same as Enable
    bool Begin = false;     // user identity allowed and a signing key algorithm the camera can make
    bool Complete = false;  // user identity allowed

    friend bool operator==(const MediaSigningActions&, const MediaSigningActions&) = default;
};

[[nodiscard]] MediaSigningActions mediaSigningActions(const MediaSigningInspection& inspection);

}  // namespace workflow
