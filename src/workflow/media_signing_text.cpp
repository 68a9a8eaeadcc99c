// SPDX-License-Identifier: Apache-2.0
#include "workflow/media_signing_text.h"

#include <algorithm>

#include <fmt/format.h>

namespace workflow {

// Without Media Signing support only the not-supported sentence is returned. Otherwise there are
// three status lines, and any warnings follow after one empty line.
std::string mediaSigningStatusText(const MediaSigningInspection& inspection) {
    if (!inspection.Supported) return std::string(kMediaSigningNotSupported);
    std::string text =
        fmt::format("Factory path: {}\nUser path: {}\nUser assignment supported: {}", inspection.FactoryPathID,
                    inspection.UserPathID.empty() ? std::string("none (factory signing)") : inspection.UserPathID,
                    inspection.UserKeySupported);
    if (!inspection.Warnings.empty()) {
        // This break, plus each warning's own leading break, produces the empty line between the
        // status lines and the first warning.
        text += "\n";
        for (const auto& warning : inspection.Warnings) text += "\n" + warning;
    }
    return text;
}

std::string mediaSigningPathLabel(const onvif::Path& path) {
    if (path.Alias.empty()) return path.ID;
    return path.ID + " (" + path.Alias + ")";
}

std::vector<MediaSigningChoice> assignableMediaSigningPaths(const MediaSigningInspection& inspection) {
    std::vector<MediaSigningChoice> choices;
    if (!inspection.Supported) return choices;
    for (const auto& path : inspection.Paths) {
        // The factory path is never offered. Every other path is offered, including the one
        // already assigned as the user path.
        if (path.ID == inspection.FactoryPathID) continue;
        choices.push_back({.Label = mediaSigningPathLabel(path), .Value = path.ID});
    }
    return choices;
}

std::string signingEncoderLabel(const onvif::SigningConfiguration& configuration) {
    return fmt::format("{} ({}, signed={})", configuration.Token, configuration.Encoding, configuration.Signed);
}

std::vector<MediaSigningChoice> signingEncoders(const MediaSigningInspection& inspection) {
    std::vector<MediaSigningChoice> choices;
    if (!inspection.Supported) return choices;
    for (const auto& configuration : inspection.Configurations) {
        // A configuration is kept when it is supported or already signed, so an encoder that signs
        // without being reported as supported is still listed.
        if (!configuration.Supported && !configuration.Signed) continue;
        choices.push_back({.Label = signingEncoderLabel(configuration), .Value = configuration.Token});
    }
    return choices;
}

MediaSigningActions mediaSigningActions(const MediaSigningInspection& inspection) {
    // Assign, Remove, Begin and Complete need both Media Signing and user-key support. Enable and
    // Disable need only Media Signing and at least one listed encoder.
    const bool userIdentity = inspection.Supported && inspection.UserKeySupported;
    const bool encoders = inspection.Supported && !signingEncoders(inspection).empty();
    return {
        .Assign = userIdentity && !assignableMediaSigningPaths(inspection).empty(),
        .Remove = userIdentity && !inspection.UserPathID.empty(),
        .Enable = encoders,
        .Disable = encoders,
        .Begin = userIdentity && !inspection.KeyAlgorithms.empty(),
        .Complete = userIdentity,
    };
}

}  // namespace workflow
