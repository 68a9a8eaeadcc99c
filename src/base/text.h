// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// A double-quoted literal: \" \\ \a \b \f \n \r \t \v, \xNN for other ASCII controls and for bytes
// that are not valid UTF-8, \uNNNN / \UNNNNNNNN for non-printable code points; printable text as is.
[[nodiscard]] std::string quote(std::string_view s);

// Unicode white space (the ASCII blanks plus U+0085, U+00A0 and the Zs/Zl/Zp separators).
[[nodiscard]] bool isSpace(char32_t c) noexcept;
[[nodiscard]] std::string_view trimSpace(std::string_view s) noexcept;
// Pieces between runs of white space; none for a blank text.
[[nodiscard]] std::vector<std::string> fields(std::string_view s);
// Pieces between every separator (a text without one gives itself; an empty text gives one empty piece).
[[nodiscard]] std::vector<std::string> split(std::string_view s, std::string_view sep);
[[nodiscard]] std::string join(const std::vector<std::string>& parts, std::string_view sep);

[[nodiscard]] std::string toLowerASCII(std::string_view s);
[[nodiscard]] std::string toUpperASCII(std::string_view s);
[[nodiscard]] bool equalFoldASCII(std::string_view a, std::string_view b) noexcept;
// Case-insensitive under Unicode simple case folding (one code point to one code point).
[[nodiscard]] bool equalFold(std::string_view a, std::string_view b) noexcept;

[[nodiscard]] bool validUTF8(std::string_view s) noexcept;
// Replaces every invalid byte sequence with U+FFFD.
[[nodiscard]] std::string toValidUTF8(std::string_view s);

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and its length; an invalid
// sequence yields U+FFFD with length 1 (0 for an empty input).
struct DecodedRune {
    char32_t rune;
    std::size_t size;
    bool valid;
};
[[nodiscard]] DecodedRune decodeRune(std::string_view s) noexcept;
void appendRune(std::string& out, char32_t c);

}  // namespace base
