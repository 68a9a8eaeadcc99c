// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace trust {

// Opens a TLS connection to host:port only to copy the certificates the server presents, leaf
// first, as DER. Nothing is verified: the caller judges the chain (Verify). Connecting and the
// handshake together get at most 5 seconds, less when the context ends sooner. An IP address is
// never sent as the server name. Fails with "open TLS connection: <cause>".
[[nodiscard]] base::Result<std::vector<base::Bytes>> FetchPeer(const base::Context& ctx, std::string_view host,
                                                               std::uint16_t port);

}  // namespace trust
