// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace cli {

[[nodiscard]] bool stdinIsTerminal();

// Writes the prompt to standard error and reads one line from standard input with echo switched
// off; the terminal's settings are restored before it returns.
[[nodiscard]] base::Result<std::string> promptWithoutEcho(std::string_view prompt);

// Camera-supplied text (names, aliases, fault reasons) must not drive the operator's terminal:
// control characters other than line feed and tab, and invalid UTF-8, become U+FFFD.
[[nodiscard]] std::string terminalSafe(std::string_view text);

// terminalSafe, with line breaks turned into "; " so an error stays on one line.
[[nodiscard]] std::string oneLine(std::string_view text);

}  // namespace cli
