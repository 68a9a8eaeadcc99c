// SPDX-License-Identifier: Apache-2.0
// The overview page of one inspection as Markdown, shared by the desktop and the command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "onvif/device.h"
#include "trust/verification.h"
#include "workflow/inspection.h"

namespace workflow {

// "Disabled", "Enabled" or "Enabled on 80, 8080" for the first protocol of that name (letter case
// ignored).
[[nodiscard]] std::string protocolDescription(const std::vector<onvif::NetworkProtocol>& protocols,
                                              std::string_view name);

// The plain-language trust verdict of the live HTTPS certificate; "Not evaluated" without one.
[[nodiscard]] std::string trustText(const std::optional<trust::Verification>& verdict);

// Camera text as inert Markdown on one line: line breaks and other control characters become
// spaces, and every character that could start emphasis, code, a link, an autolink, HTML, an entity,
// a heading, a list or a table is backslash-escaped. Ordinary words, numbers and dots stay as they are.
[[nodiscard]] std::string markdownText(std::string_view text);
// The text as one Markdown code span, fenced so that backticks inside cannot end it.
[[nodiscard]] std::string markdownCode(std::string_view text);

// The whole overview page. Every text the camera supplied goes through markdownText.
[[nodiscard]] std::string overviewPage(const Inspection& inspection);

}  // namespace workflow
