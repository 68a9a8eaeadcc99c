// SPDX-License-Identifier: Apache-2.0
// The one host-name rule for TLS peers, shared by connections and by trust's verdict so that the two
// cannot disagree: subject alternative names only (never the common name), a wildcard only as the
// whole left-most label, and an IP address only against IP address SANs.
#pragma once

#include <string_view>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/error.h"

namespace net::detail {

// Makes chain verification with `param` also require that the leaf names `host` (a DNS name or an
// IP address without brackets); an empty host is refused.
[[nodiscard]] base::Result<void> requireHost(X509_VERIFY_PARAM& param, std::string_view host);

// True when `cert` names `host` by the same rule; false for an empty host.
[[nodiscard]] bool certificateNamesHost(X509& cert, std::string_view host);

}  // namespace net::detail
