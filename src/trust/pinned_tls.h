// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "net/tls_config.h"

namespace trust {

// A TLS client configuration that trusts exactly one certificate: the presented leaf must equal
// `pinDER` byte for byte, and nothing else is checked (an expired or misnamed pinned certificate is
// accepted). The configuration keeps its own copy of the pin. A refused peer fails with
// "TLS peer returned no certificate" or "TLS certificate pin mismatch: presented <fingerprint>".
[[nodiscard]] net::TlsConfig PinnedTLSConfig(std::string_view serverName, base::ByteView pinDER);

}  // namespace trust
