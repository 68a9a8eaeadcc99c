// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

namespace net::detail {

// Empties the thread's OpenSSL error queue into one text ("lib: reason; lib: reason (detail)"), or
// returns `fallback` when the queue holds nothing. The one reader of the queue for net and trust.
[[nodiscard]] std::string drainOpenSslErrors(std::string_view fallback = {});

}  // namespace net::detail
