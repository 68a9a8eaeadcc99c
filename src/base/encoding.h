// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace base {

[[nodiscard]] std::string hexLower(ByteView data);
[[nodiscard]] std::string hexUpper(ByteView data);
// Accepts either letter case; fails on an odd length or a non-hex digit.
[[nodiscard]] Result<Bytes> hexDecode(std::string_view text);

// Standard alphabet with padding.
[[nodiscard]] std::string base64Encode(ByteView data);
// Standard alphabet, padding required; carriage returns and line feeds anywhere are skipped.
[[nodiscard]] Result<Bytes> base64Decode(std::string_view text);
// Like base64Decode, but keeps every whole quantum decoded before the first error instead of failing,
// so damaged data still shows what it was.
[[nodiscard]] Bytes base64DecodePrefix(std::string_view text);

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;
[[nodiscard]] Sha1Digest sha1(ByteView data);
[[nodiscard]] Sha256Digest sha256(ByteView data);
// SHA-256 as 64 lower-case hexadecimal digits, the form digests take as evidence.
[[nodiscard]] std::string sha256Hex(ByteView data);

// Bytes from the operating system's cryptographically secure generator; a failure is an error.
[[nodiscard]] Result<Bytes> randomBytes(std::size_t n);

}  // namespace base
