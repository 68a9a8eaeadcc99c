// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace cli {

[[nodiscard]] bool stdinIsTerminal();

// Writes the prompt to standard error and reads one line from standard input with echo switched
// off; the terminal's settings are restored before it returns, also when `ctx` ends the wait.
[[nodiscard]] base::Result<std::string> promptWithoutEcho(const base::Context& ctx, std::string_view prompt);

// The same with echo on, for questions.
[[nodiscard]] base::Result<std::string> askOnTerminal(const base::Context& ctx, std::string_view prompt);

// Camera-supplied text (names, aliases, fault reasons) must not drive the operator's terminal:
// control characters other than line feed and tab, and invalid UTF-8, become U+FFFD.
[[nodiscard]] std::string terminalSafe(std::string_view text);

// terminalSafe, with line breaks turned into "; " so an error stays on one line.
[[nodiscard]] std::string oneLine(std::string_view text);

}  // namespace cli
