// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "trust/certificate.h"

namespace trust {

// The trust verdict on a presented chain.
struct Verification {
    trust::Certificate Certificate;  // the presented leaf
    bool NameMatches = false;        // the leaf is valid for the dialled host (DNS name or IP address)
    bool TimeValid = false;          // NotBefore <= check time <= NotAfter
    bool SystemTrusted = false;      // the chain builds to a trusted root for server authentication
    bool Pinned = false;             // never set here: callers compare with their saved pin
    std::string TrustError;          // why SystemTrusted is false; empty when it is true
};

// Judges a leaf-first DER chain for `host` (a DNS name or an IP address, no port) at `checkTime`.
// `roots` absent means the workstation's trust store. Fails only for an empty chain or a leaf that
// does not parse; every other problem is reported inside the verdict.
[[nodiscard]] base::Result<Verification> Verify(std::string_view host, const std::vector<base::Bytes>& chain,
                                                const std::optional<std::vector<base::Bytes>>& roots,
                                                base::Time checkTime);

}  // namespace trust
