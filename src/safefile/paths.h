// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

namespace safefile {

// Lexical path helpers for "/"-separated paths; none of them touches the file system.

// The shortest equivalent path: repeated separators, "." elements and "name/.." pairs removed; "."
// for an empty result, and ".." directly under the root dropped.
[[nodiscard]] std::string cleanPath(std::string_view path);
// Everything before the final element, cleaned: "." for a bare name, "/" for a name under the root.
[[nodiscard]] std::string dirName(std::string_view path);
// The final element, trailing separators ignored: "." for an empty path, "/" for the root.
[[nodiscard]] std::string baseName(std::string_view path);
// `dir` and `name` joined by one separator and cleaned; an empty side is left out.
[[nodiscard]] std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace safefile
