// SPDX-License-Identifier: Apache-2.0
#include "net/tls_config.h"

namespace net {

base::Result<TlsConfig> TlsConfig::ReplacingVerification(PeerCheck check) {
    // An empty std::function is refused, so a Replaced configuration always holds a callable
    // check.
    if (!check) return base::fail("TLS configuration turns off certificate verification without a replacement check");
    TlsConfig cfg;
    cfg.m_mode = Mode::Replaced;
    cfg.m_check = std::move(check);
    return cfg;
}

// m_check stays empty; only the mode marks this configuration.
TlsConfig TlsConfig::FetchWithoutVerification() {
    TlsConfig cfg;
    cfg.m_mode = Mode::FetchOnly;
    return cfg;
}

}  // namespace net
