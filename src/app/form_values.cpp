// SPDX-License-Identifier: Apache-2.0
#include "app/form_values.h"

#include <charconv>

#include "base/text.h"

namespace app {

// The text is trimmed first, so "  " returns `fallback`. One leading '+' is stripped by hand and
// the rest must parse in full as base 10. For example, " +42 " becomes "+42", then "42", then 42.
base::Result<std::int64_t> optionalInteger(std::string_view text, std::int64_t fallback) {
    std::string_view trimmed = base::trimSpace(text);
    if (trimmed.empty()) return fallback;
    // from_chars takes a minus sign but not a plus sign; "+-5" stays refused.
    std::string_view number = trimmed;
    // After the '+' is removed, a following '-' would otherwise parse as a negative number. The
    // check refuses it here.
    if (number.front() == '+') {
        number.remove_prefix(1);
        if (number.starts_with('-')) return base::fail("must be a whole number");
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value, 10);
    // A non-zero `ec` covers text with no digits and values outside int64. The end check refuses
    // trailing text: "12abc" stops at 'a' and fails.
    if (ec != std::errc{} || end != number.data() + number.size()) return base::fail("must be a whole number");
    return value;
}

// A blank field gives the default of 180. Any parse failure or out-of-range value, such as "0",
// "3601" or "abc", is reported with the single range message and the InvalidArgument kind.
base::Result<std::int64_t> keyWaitSeconds(std::string_view text) {
    auto seconds = optionalInteger(text, kDefaultKeyWaitSeconds);
    if (!seconds || *seconds < kMinKeyWaitSeconds || *seconds > kMaxKeyWaitSeconds)
        return base::fail("key wait must be a whole number from 1 to 3600 seconds", base::ErrorKind::InvalidArgument);
    return *seconds;
}

std::vector<std::string> splitCSV(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& piece : base::split(text, ",")) {
        std::string_view trimmed = base::trimSpace(piece);
        // Empty and all-space pieces are skipped, so "a, ,b,," yields {"a", "b"}.
        if (!trimmed.empty()) out.emplace_back(trimmed);
    }
    return out;
}

// Labels must match exactly. The automatic label with `allowAutomatic` false matches nothing and
// falls through to the failure.
base::Result<std::string> selectedKeyAlgorithm(std::string_view label, bool allowAutomatic) {
    if (label == kKeyAlgorithmAutomatic && allowAutomatic) return std::string("auto");
    if (label == kKeyAlgorithmRSA2048) return std::string("rsa-2048");
    if (label == kKeyAlgorithmRSA3072) return std::string("rsa-3072");
    if (label == kKeyAlgorithmP256) return std::string("ecc-p256");
    if (label == kKeyAlgorithmP384) return std::string("ecc-p384");
    return base::fail("select a camera key algorithm", base::ErrorKind::InvalidArgument);
}

}  // namespace app
