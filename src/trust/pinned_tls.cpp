// SPDX-License-Identifier: Apache-2.0
#include "trust/pinned_tls.h"

#include <algorithm>
#include <memory>

#include "trust/certificate.h"

namespace trust {

net::TlsConfig PinnedTLSConfig(std::string_view serverName, base::ByteView pinDER) {
    // Shared between copies of the configuration; never changed after this point.
    auto pin = std::make_shared<const base::Bytes>(pinDER.begin(), pinDER.end());
    auto cfg =
        net::TlsConfig::ReplacingVerification([pin](const std::vector<base::Bytes>& chain) -> base::Result<void> {
            if (chain.empty()) return base::fail("TLS peer returned no certificate");
            if (std::ranges::equal(chain.front(), *pin)) return {};
            return base::fail("TLS certificate pin mismatch: presented " + Fingerprint(chain.front()));
        });
    // Note: only an empty check is refused, and this one is never empty.
    cfg->minVersion = net::TlsVersion::Tls12;
    cfg->serverName = std::string(serverName);
    return *std::move(cfg);
}

}  // namespace trust
