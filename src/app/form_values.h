// SPDX-License-Identifier: Apache-2.0
// Small form values of the desktop, kept free of Qt so they can be tested (and reused) on their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace app {

inline constexpr std::int64_t kDefaultKeyWaitSeconds = 180;
inline constexpr std::int64_t kMinKeyWaitSeconds = 1;
inline constexpr std::int64_t kMaxKeyWaitSeconds = 3600;

// The trimmed text as a decimal integer (a leading sign is accepted); `fallback` for a blank text.
// Fails with "must be a whole number".
[[nodiscard]] base::Result<std::int64_t> optionalInteger(std::string_view text, std::int64_t fallback);

// The key wait field in seconds: blank gives 180; anything but a whole number from 1 to 3600 fails
// with "key wait must be a whole number from 1 to 3600 seconds".
[[nodiscard]] base::Result<std::int64_t> keyWaitSeconds(std::string_view text);

// The non-blank comma-separated pieces, trimmed, in order, repeats kept.
[[nodiscard]] std::vector<std::string> splitCSV(std::string_view text);

// The select labels of the key algorithm choices.
inline constexpr std::string_view kKeyAlgorithmAutomatic = "Automatic (prefer P-256)";
inline constexpr std::string_view kKeyAlgorithmRSA2048 = "RSA-2048 (compatible default)";
inline constexpr std::string_view kKeyAlgorithmRSA3072 = "RSA-3072";
inline constexpr std::string_view kKeyAlgorithmP256 = "P-256 ECC";
inline constexpr std::string_view kKeyAlgorithmP384 = "P-384 ECC";

// Maps a select label to a key algorithm value ("auto", "rsa-2048", "rsa-3072", "ecc-p256",
// "ecc-p384"). The automatic label counts only when `allowAutomatic`; anything else fails with
// "select a camera key algorithm".
[[nodiscard]] base::Result<std::string> selectedKeyAlgorithm(std::string_view label, bool allowAutomatic);

}  // namespace app
