// SPDX-License-Identifier: Apache-2.0
// The vault layer under the credential operations: one secret per (service, account). Its limits
// are enforced here, before the platform's store is asked, so they are the same on every platform.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace credentials {

// A stored value may hold at most this many bytes.
inline constexpr std::size_t kMaxValueBytes = 2560;
// A service name must be shorter than this many bytes.
inline constexpr std::size_t kMaxServiceBytes = 512;

// Stores (or replaces) the value. A value or service name over the limits fails with
// "data passed to Set was too big".
[[nodiscard]] base::Result<void> Set(const base::Context& ctx, std::string_view service, std::string_view account,
                                     base::ByteView value);
// The stored value, or an error of kind NotFound when there is none.
[[nodiscard]] base::Result<base::Bytes> Get(const base::Context& ctx, std::string_view service,
                                            std::string_view account);

}  // namespace credentials
