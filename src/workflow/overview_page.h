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

// The whole overview page.
[[nodiscard]] std::string overviewPage(const Inspection& inspection);

}  // namespace workflow
