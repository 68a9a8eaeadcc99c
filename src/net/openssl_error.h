// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace net::detail {

// Empties the thread's OpenSSL error queue and returns its reasons joined by "; " (empty when none).
[[nodiscard]] std::string drainOpenSslErrors();

}  // namespace net::detail
